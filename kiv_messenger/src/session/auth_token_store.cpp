/*
 * Keeps one messenger session as JSON text under a fixed key, with a copy in memory for the times
 * when the store gives nothing usable. Writing and clearing change the copy first and then await
 * the store; reading asks the store first and falls back to the copy. The public methods hand the
 * shared state to static coroutines, so an operation under way keeps its state alive even after
 * the store object is destroyed.
 */
#include "session/auth_token_store.h"

#include <stdexcept>

#include <QByteArray>
#include <QCryptographicHash>

#include "session/session_log.h"

namespace kiv::messenger {

std::string authContextFingerprint(const proto::MessengerAuthContext& context) {
  // The separators stay even when a field is empty: tenant t1, no product key, provider name P and
  // user u7 give t1||P|u7. Changing the order or the format makes stored sessions look like those
  // of another identity.
  std::string text = context.tenantExternalKey;
  text += '|';
  text += context.productExternalKey.value_or(std::string());
  text += '|';
  text += proto::enumName(context.identityProvider);
  text += '|';
  text += context.externalUserId;
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

proto::Json StoredMessengerSession::toJson() const {
  proto::Json json = proto::Json::object();
  json["fingerprint"] = fingerprint;
  json["storedAt"] = storedAt.toUtc().toIso8601();
  json["session"] = session.toJson();
  return json;
}

StoredMessengerSession StoredMessengerSession::fromJson(const proto::Json& json) {
  if (!json.is_object()) throw std::invalid_argument("stored session is not a JSON object");
  const auto fingerprint = json.find("fingerprint");
  const auto storedAt = json.find("storedAt");
  const auto session = json.find("session");
  // Only the presence of `session` is tested here; its shape is left to
  // MessengerSession::fromJson.
  if (fingerprint == json.end() || !fingerprint->is_string() || storedAt == json.end() ||
      !storedAt->is_string() || session == json.end()) {
    throw std::invalid_argument("stored session lacks fingerprint, storedAt or session");
  }
  StoredMessengerSession out;
  out.fingerprint = fingerprint->get<std::string>();
  out.storedAt = proto::Timestamp::parse(storedAt->get_ref<const std::string&>()).toUtc();
  out.session = proto::MessengerSession::fromJson(*session);
  return out;
}

SecureAuthTokenStore::SecureAuthTokenStore(std::shared_ptr<KeyValueStore> store)
    : state_(std::make_shared<State>(State{std::move(store), std::nullopt})) {}

QCoro::Task<std::optional<StoredMessengerSession>> SecureAuthTokenStore::read() {
  return readImpl(state_);
}

QCoro::Task<void> SecureAuthTokenStore::write(StoredMessengerSession stored) {
  return writeImpl(state_, std::move(stored));
}

QCoro::Task<void> SecureAuthTokenStore::clear() {
  return clearImpl(state_);
}

namespace {
QString storeKey() {
  return QString::fromLatin1(SecureAuthTokenStore::kKey);
}
}  // namespace

QCoro::Task<std::optional<StoredMessengerSession>> SecureAuthTokenStore::readImpl(
    std::shared_ptr<State> st) {
  std::optional<QString> raw;
  bool readFailed = false;
  try {
    auto reading = st->store->read(storeKey());
    auto awaited = co_await reading;
    raw = std::move(awaited);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "stored session could not be read:" << e.what();
    readFailed = true;
  }
  if (!readFailed && raw) {
    try {
      StoredMessengerSession decoded =
          StoredMessengerSession::fromJson(proto::parseJson(raw->toStdString()));
      // The value in the store wins over the copy, which is brought up to date for later reads
      // that fail.
      st->cachedSession = decoded;
      co_return decoded;
    } catch (const std::exception&) {
      // The decoder's text may quote the stored value, which holds the token.
      qCWarning(lcSession) << "stored session is unreadable; treated as absent";
    }
  }
  // Reached after a failed read, an absent value or one that could not be decoded. The result is
  // empty if this process holds no copy.
  std::optional<StoredMessengerSession> cached = st->cachedSession;
  co_return cached;
}

QCoro::Task<void> SecureAuthTokenStore::writeImpl(std::shared_ptr<State> st,
                                                  StoredMessengerSession stored) {
  // Set before the first await, so the new session survives in memory if the store write fails.
  st->cachedSession = stored;
  const QString text = QString::fromStdString(proto::dumpJson(stored.toJson()));
  try {
    auto writing = st->store->write(storeKey(), text);
    co_await writing;
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "stored session could not be written:" << e.what();
  }
}

QCoro::Task<void> SecureAuthTokenStore::clearImpl(std::shared_ptr<State> st) {
  // Dropped first, so that a read finding the store empty has no old session to fall back on.
  st->cachedSession.reset();
  try {
    auto removing = st->store->remove(storeKey());
    co_await removing;
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "stored session could not be removed:" << e.what();
  }
}

}  // namespace kiv::messenger
