/*
 * Keeps the signed-in accounts and the active e-mail in one shared State and mirrors them to a
 * key-value store: the roster as a JSON array, the active address as an entry beside it. hydrate()
 * fills the State from the store; the changing methods edit the State first and then hand it to
 * persist(), so a failed write throws while the change stays in memory. The public coroutines pass
 * the shared State by value to static Impl coroutines, so an operation in flight keeps its data
 * when the AccountStore goes away. Accounts are looked up by the form normaliseEmail() gives.
 */
#include "auth/account_store.h"

#include <QHashFunctions>

#include "async/errors.h"
#include "auth/auth_log.h"
#include "utils/key_value_store.h"

namespace quorvale {

using kiv::proto::Json;
using kiv::messenger::KeyValueStore;

namespace {

// An exception_ptr shows its content by being rethrown. A null pointer and a thrown type outside
// std::exception both fall through to the fixed text.
std::string causeText(const std::exception_ptr& cause) {
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Absent becomes JSON null instead of a missing key; optionalTextOf reads either form back as
// absent.
Json optionalText(const std::optional<QString>& v) {
  return v ? Json(v->toStdString()) : Json();
}

// The error names the key but not the value, which may be a session token.
QString requiredText(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string())
    throw std::invalid_argument(std::string("StoredAccount: \"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

// A missing key and null both mean absent. Any other type throws, which makes hydrateImpl drop
// that one record.
std::optional<QString> optionalTextOf(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw std::invalid_argument(std::string("StoredAccount: \"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// The base class is initialised before cause_, so causeText still sees the pointer before it is
// moved from.
SessionStorageUnavailableException::SessionStorageUnavailableException(std::exception_ptr cause)
    : std::runtime_error("SessionStorageUnavailableException(" + causeText(cause) + ")"),
      cause_(std::move(cause)) {}

// This is the form State::indexOf needs, as it compares exactly. White space inside the text
// stays: "  A b " becomes "a b".
QString normaliseEmail(const QString& email) {
  return email.trimmed().toLower();
}

// ---- StoredAccount

Json StoredAccount::toJson() const {
  Json out = Json::object();
  out["email"] = email.toStdString();
  out["sessionToken"] = sessionToken.toStdString();
  out["accountId"] = accountId.toStdString();
  out["verified"] = verified;
  out["displayName"] = optionalText(displayName);
  out["avatarUrl"] = optionalText(avatarUrl);
  return out;
}

StoredAccount StoredAccount::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("StoredAccount: not a JSON object");
  StoredAccount a;
  // The address is taken as stored, relying on addOrUpdateImpl having normalised it before it was
  // written.
  a.email = requiredText(json, "email");
  a.sessionToken = requiredText(json, "sessionToken");
  a.accountId = requiredText(json, "accountId");
  // A missing or null flag leaves the default false; a value of another type rejects the whole
  // record.
  if (auto it = json.find("verified"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) throw std::invalid_argument("StoredAccount: \"verified\" is not a bool");
    a.verified = it->get<bool>();
  }
  a.displayName = optionalTextOf(json, "displayName");
  a.avatarUrl = optionalTextOf(json, "avatarUrl");
  return a;
}

StoredAccount StoredAccount::copyWith(std::optional<QString> newAvatarUrl,
                                      std::optional<QString> newDisplayName,
                                      std::optional<bool> newVerified) const {
  StoredAccount copy = *this;
  if (newAvatarUrl) copy.avatarUrl = std::move(newAvatarUrl);
  if (newDisplayName) copy.displayName = std::move(newDisplayName);
  if (newVerified) copy.verified = *newVerified;
  return copy;
}

size_t qHash(const StoredAccount& a, size_t seed) {
  // Absent and empty texts compare unequal, so has_value() is hashed beside the text that stands
  // in for an absent one. A field added to StoredAccount enters operator== by itself but has to be
  // added here by hand.
  return qHashMulti(seed, a.email, a.sessionToken, a.accountId, a.verified,
                    a.displayName.value_or(QString()), a.displayName.has_value(),
                    a.avatarUrl.value_or(QString()), a.avatarUrl.has_value());
}

// ---- AccountStore

struct AccountStore::State {
  std::shared_ptr<KeyValueStore> storage;
  // Not owned; it has to outlive the reads that wait on it.
  kiv::async::Scheduler* scheduler = nullptr;
  AccountStorageReporter reporter;
  bool migratedThisRun = false;
  // An unreadable roster was kept aside this run; it holds session tokens, so it goes once a
  // roster has been written back.
  bool keptAside = false;
  // Kept in the order of adding. The first entry is the fallback when the active account is
  // missing or removed.
  QList<StoredAccount> accounts;
  // Normalised like the addresses in the list, or absent while no account is active.
  std::optional<QString> activeEmail;

  // A linear scan with exact comparison, so callers pass a normalised address. -1 means not found.
  int indexOf(const QString& email) const {
    for (int i = 0; i < accounts.size(); ++i) {
      if (accounts[i].email == email) return i;
    }
    return -1;
  }
  void report(std::exception_ptr error, const std::string& phase) const {
    // An empty reporter is allowed and drops the report.
    if (reporter) reporter(std::move(error), {{"phase", phase}});
  }
};

AccountStore::AccountStore(std::shared_ptr<KeyValueStore> storage,
                           kiv::async::Scheduler* scheduler, AccountStorageReporter reporter)
    : state_(std::make_shared<State>()) {
  state_->storage = std::move(storage);
  state_->scheduler = scheduler != nullptr ? scheduler : &kiv::async::Scheduler::real();
  state_->reporter = std::move(reporter);
}

QList<StoredAccount> AccountStore::accounts() const {
  return state_->accounts;
}

std::optional<StoredAccount> AccountStore::active() const {
  if (!state_->activeEmail) return std::nullopt;
  // Returns a copy, so a later change of the roster does not reach the caller's value.
  const int i = state_->indexOf(*state_->activeEmail);
  if (i < 0) return std::nullopt;
  return state_->accounts[i];
}

bool AccountStore::isEmpty() const {
  return state_->accounts.isEmpty();
}

bool AccountStore::migratedThisRun() const {
  return state_->migratedThisRun;
}

void AccountStore::reportCredentialStorageFailure(std::exception_ptr error) {
  // The phase tag sets this apart from the roster write failures that persist reports itself.
  state_->report(std::move(error), "email_auth.migrate_envelope");
}

// The parameters are taken by value because the coroutine frame has to own them across its
// suspensions.
QCoro::Task<std::optional<QString>> AccountStore::readWithRetry(
    std::shared_ptr<KeyValueStore> storage, kiv::async::Scheduler* scheduler, QString key) {
  std::exception_ptr last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      auto reading = storage->read(key);
      auto value = co_await reading;
      co_return value;
    } catch (const kiv::messenger::KeyValueStoreError& e) {
      // A store nobody serves, or one that let 15 s pass, is not asked twice more.
      if (e.lasting) throw;
      // Kept for the rethrow after the loop. The wait cannot happen here, since a catch block
      // allows no co_await.
      last = std::current_exception();
    } catch (...) {
      last = std::current_exception();
    }
    // The waits are 150, 300 and 450 ms. The last one also runs, so a read that fails three times
    // raises its error after at least 900 ms of waiting.
    co_await kiv::async::delay(*scheduler, kRetryStep * attempt);
  }
  std::rethrow_exception(last);
}

QCoro::Task<void> AccountStore::hydrate() {
  return hydrateImpl(state_);
}

QCoro::Task<void> AccountStore::hydrateImpl(std::shared_ptr<State> st) {
  // The three entries are asked for at once: the keyring answers one request at a time, and a
  // read asked for only once the one before is back also waits for the application's thread
  // in between. The marker matters only for a roster that is not empty.
  auto readingRoster = readWithRetry(st->storage, st->scheduler, QString::fromLatin1(kAccountsKey));
  auto readingActive = readWithRetry(st->storage, st->scheduler, QString::fromLatin1(kActiveKey));
  auto readingMarker = readMarker(st->storage);
  std::optional<QString> roster;
  std::optional<QString> activeValue;
  // The first failure is kept while the remaining reads are still awaited, so none is abandoned
  // halfway when the exception leaves.
  std::exception_ptr failure;
  try {
    auto rosterValue = co_await readingRoster;
    roster = std::move(rosterValue);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto activeRead = co_await readingActive;
    activeValue = std::move(activeRead);
  } catch (...) {
    // The roster's error wins over the one for the active address.
    if (!failure) failure = std::current_exception();
  }
  // readMarker catches its own errors, so a failed marker read does not fail the start.
  const MarkerRead marker = co_await readingMarker;
  if (failure) {
    qCWarning(lcAuth).noquote() << "[AccountStore] the protected store could not be read:"
                                << errorTypeName(failure);
    throw SessionStorageUnavailableException(failure);
  }

  // A missing or empty entry is a normal first start, not an error; a stored active address is
  // ignored then.
  if (!roster || roster->isEmpty()) {
    st->accounts = {};
    st->activeEmail.reset();
    co_return;
  }

  // Record by record: one bad record must not cost the others (the next write would erase
  // every stored account with it).
  QList<StoredAccount> accounts;
  // With exceptions turned off, broken text yields a value that is no array either, so it takes
  // the same path as valid JSON of the wrong kind.
  Json parsed = Json::parse(roster->toStdString(), nullptr, false);
  if (!parsed.is_array()) {
    qCWarning(lcAuth).noquote()
        << "[AccountStore] the stored roster is no JSON array; kept aside, read as empty";
    try {
      // The copy is made now because the next persist overwrites the roster entry. Until then the
      // original entry stays as it was.
      auto keeping = st->storage->write(QString::fromLatin1(kUnreadableRosterKey), *roster);
      co_await keeping;
      // Set after the write has succeeded, so a failed copy is not taken for one that has to be
      // removed.
      st->keptAside = true;
    } catch (...) {
      qCWarning(lcAuth).noquote() << "[AccountStore] keeping the unreadable roster aside failed:"
                                  << errorTypeName(std::current_exception());
    }
    st->accounts = {};
    st->activeEmail.reset();
    co_return;
  }
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    try {
      accounts.append(StoredAccount::fromJson(parsed[i]));
    } catch (const std::exception&) {
      const Json& record = parsed[i];
      // The order of the tests matters: the key is known to exist before it is read from the const
      // record.
      const bool hasEmail = record.is_object() && record.contains("email") &&
                            record["email"].is_string();
      // The line names the address or a position counted from 1, so index 0 reads "position 1";
      // the record's token is left out.
      qCWarning(lcAuth).noquote()
          << "[AccountStore] dropped an unreadable roster record"
          << (hasEmail ? QStringLiteral("of ") + QString::fromStdString(record["email"].get<std::string>())
                       : QStringLiteral("at position %1").arg(i + 1));
    }
  }

  st->accounts = accounts;
  st->activeEmail.reset();
  if (activeValue) {
    const QString wanted = normaliseEmail(*activeValue);
    if (st->indexOf(wanted) >= 0) st->activeEmail = wanted;
  }
  // With a roster of a, b and a stored active " B ", b was chosen above; with a stored c, or none,
  // a becomes active. The choice lives in memory until the next persist writes it.
  if (!st->activeEmail && !accounts.isEmpty()) st->activeEmail = accounts.first().email;

  if (!st->accounts.isEmpty()) {
    auto migrating = migrateToThisDeviceIfNeeded(st, marker);
    co_await migrating;
  }
}

QCoro::Task<AccountStore::MarkerRead> AccountStore::readMarker(
    std::shared_ptr<kiv::messenger::KeyValueStore> storage) {
  // A single try without the retry schedule. The read flag separates a failed read from a marker
  // that is simply absent, because the two lead to different steps.
  MarkerRead out;
  try {
    auto reading = storage->read(QString::fromLatin1(kDeviceMarkerKey));
    auto value = co_await reading;
    out.value = std::move(value);
    out.read = true;
  } catch (...) {
  }
  co_return out;
}

QCoro::Task<void> AccountStore::migrateToThisDeviceIfNeeded(std::shared_ptr<State> st,
                                                            MarkerRead marker) {
  // A failed read, like any stored value, ends the step.
  if (!marker.read || marker.value) co_return;
  try {
    auto writing = persist(st, "account_store.migrate_this_device");
    co_await writing;
    // The marker follows the roster, so when the first write fails it stays absent.
    auto marking = st->storage->write(QString::fromLatin1(kDeviceMarkerKey), QStringLiteral("1"));
    co_await marking;
    // Tells the controller to rewrite its session envelope as well.
    st->migratedThisRun = true;
  } catch (...) {
    // The roster write reported itself; the step runs again at the next start.
  }
}

QCoro::Task<void> AccountStore::persist(std::shared_ptr<State> st, std::string phase) {
  // The roster text and the active address are both captured before the first co_await, so the two
  // entries describe the same moment even if the State changes during the writes.
  Json array = Json::array();
  for (const auto& a : st->accounts) array.push_back(a.toJson());
  const std::optional<QString> active = st->activeEmail;
  std::exception_ptr failure;
  try {
    auto writingRoster =
        st->storage->write(QString::fromLatin1(kAccountsKey), QString::fromStdString(array.dump()));
    co_await writingRoster;
    if (active) {
      auto writingActive = st->storage->write(QString::fromLatin1(kActiveKey), *active);
      co_await writingActive;
    } else {
      // Without an active account the old entry has to go, or it would outlive the account it
      // names.
      auto removingActive = st->storage->remove(QString::fromLatin1(kActiveKey));
      co_await removingActive;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    qCWarning(lcAuth).noquote() << "[AccountStore] write failed (" << QString::fromStdString(phase)
                                << "):" << errorTypeName(failure);
    // The error is reported here and also thrown, so callers need not report it again.
    st->report(failure, phase);
    std::rethrow_exception(failure);
  }
  // The copy of an unreadable roster keeps tokens in the keyring: it goes once a roster has
  // been written back, and with the last account. A failure leaves it for the next write.
  if (st->keptAside || st->accounts.isEmpty()) {
    // The roster is already written at this point, so a failure here is logged and not thrown.
    try {
      auto dropping = st->storage->remove(QString::fromLatin1(kUnreadableRosterKey));
      co_await dropping;
      st->keptAside = false;
    } catch (...) {
      qCWarning(lcAuth).noquote() << "[AccountStore] dropping the unreadable roster's copy failed:"
                                  << errorTypeName(std::current_exception());
    }
  }
}

QCoro::Task<QString> AccountStore::addOrUpdate(StoredAccount account) {
  return addOrUpdateImpl(state_, std::move(account));
}

QCoro::Task<QString> AccountStore::addOrUpdateImpl(std::shared_ptr<State> st,
                                                   StoredAccount account) {
  const QString e = normaliseEmail(account.email);
  account.email = e;
  const int at = st->indexOf(e);
  // Signing in again with identical data costs no write. The address was normalised first, so a
  // different spelling does not count as a change.
  if (at >= 0 && st->activeEmail == e && st->accounts[at] == account) co_return e;
  QList<StoredAccount> next = st->accounts;
  if (at >= 0) {
    // Replacing in place keeps the account's position, which decides the fallback for the active
    // account.
    next[at] = account;
  } else {
    next.append(account);
  }
  st->accounts = next;
  st->activeEmail = e;
  auto writing = persist(st, "account_store.persist");
  co_await writing;
  co_return e;
}

QCoro::Task<void> AccountStore::setActive(QString email) {
  return setActiveImpl(state_, std::move(email));
}

QCoro::Task<void> AccountStore::setActiveImpl(std::shared_ptr<State> st, QString email) {
  const QString e = normaliseEmail(email);
  if (st->indexOf(e) < 0)
    // No address in the text: state errors end up in error reports.
    throw kiv::async::StateError("setActive: account not in roster");
  // Already active, so nothing is written.
  if (st->activeEmail == e) co_return;
  st->activeEmail = e;
  auto writing = persist(st, "account_store.persist");
  co_await writing;
}

QCoro::Task<std::optional<QString>> AccountStore::remove(QString email) {
  return removeImpl(state_, std::move(email));
}

QCoro::Task<std::optional<QString>> AccountStore::removeImpl(std::shared_ptr<State> st,
                                                              QString email) {
  const QString e = normaliseEmail(email);
  // An unknown address leaves the list as it is, but the roster is still written.
  QList<StoredAccount> next;
  for (const auto& a : st->accounts) {
    if (a.email != e) next.append(a);
  }
  st->accounts = next;
  if (st->activeEmail == e) {
    // With a, b, c and b active, removing b makes a active; removing c would leave b active.
    st->activeEmail = next.isEmpty() ? std::nullopt : std::optional<QString>(next.first().email);
  }
  auto writing = persist(st, "account_store.persist");
  co_await writing;
  // Read after the write, so a change made meanwhile is reflected in the result.
  std::optional<QString> active = st->activeEmail;
  co_return active;
}

QCoro::Task<void> AccountStore::updateProfile(QString email, std::optional<QString> displayName,
                                              std::optional<QString> avatarUrl,
                                              std::optional<bool> verified) {
  return updateProfileImpl(state_, std::move(email), std::move(displayName), std::move(avatarUrl),
                           verified);
}

QCoro::Task<void> AccountStore::updateProfileImpl(std::shared_ptr<State> st, QString email,
                                                  std::optional<QString> displayName,
                                                  std::optional<QString> avatarUrl,
                                                  std::optional<bool> verified) {
  const QString e = normaliseEmail(email);
  const int at = st->indexOf(e);
  // An unknown address is ignored here, whereas setActive throws for it.
  if (at < 0) co_return;
  // copyWith takes the avatar before the name, the reverse of this method's order. Both have the
  // same type, so the compiler would not notice a swap.
  StoredAccount updated = st->accounts[at].copyWith(avatarUrl, displayName, verified);
  if (updated == st->accounts[at]) co_return;
  QList<StoredAccount> next = st->accounts;
  next[at] = updated;
  st->accounts = next;
  auto writing = persist(st, "account_store.persist");
  co_await writing;
}

}  // namespace quorvale
