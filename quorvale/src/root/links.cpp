/*
 * Interprets notification taps and links, and closes notifications of rooms that have been read.
 * The readers are plain functions over a string map that answer none for whatever they do not
 * accept. LinkSource and the chat opener's slot are process-wide, so their state outlives the
 * views that use them. The dismisser runs its cancellers either for a room whose event reports no
 * unread messages or, through reconcile, for the read rooms of a whole list.
 */
#include "root/links.h"

#include <QMetaMethod>
#include <QPointer>

#include "async/detach.h"

#ifndef QV_PRODUCT_SITE_URL
#define QV_PRODUCT_SITE_URL "https://quorvale.example/"
#endif

namespace quorvale {

namespace {

// A missing key and a value of blanks only give the same answer, none.
std::optional<QString> trimmedValue(const TapData& data, const char* key) {
  const auto it = data.find(QString::fromLatin1(key));
  if (it == data.end()) return std::nullopt;
  const QString v = it->second.trimmed();
  if (v.isEmpty()) return std::nullopt;
  return v;
}

// Zero and negative numbers pass; range checks are left to the caller.
std::optional<std::int64_t> anyInteger(const QString& text) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Token 0 marks the empty slot. Counting starts at 1, so no registration is ever handed 0.
struct OpenerSlot {
  ExternalChatOpener::Callback callback;
  std::uint64_t token = 0;
  std::uint64_t nextToken = 1;
};

OpenerSlot& openerSlot() {
  static OpenerSlot slot;
  return slot;
}

}  // namespace

std::optional<std::int64_t> positiveId(const QString& text) {
  // Any 18-digit number fits into 64 signed bits, whose maximum has 19 digits, so the conversion
  // below cannot overflow. "007" gives 7, while "+7" fails the digit check and "0" the test above
  // zero.
  if (text.isEmpty() || text.size() > 18) return std::nullopt;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const auto v = anyInteger(text);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> roomIdFromPushData(const TapData& data) {
  const auto type = data.find(QStringLiteral("type"));
  // Data without a type is still read as a message; only a different type rules it out.
  if (type != data.end() && type->second != QStringLiteral("message")) return std::nullopt;
  const auto room = trimmedValue(data, "roomId");
  if (!room) return std::nullopt;
  return anyInteger(*room);
}

std::optional<QString> eventIdFromPushData(const TapData& data) {
  return trimmedValue(data, "matrixEventId");
}

std::optional<QString> threadRootFromPushData(const TapData& data) {
  return trimmedValue(data, "threadRootEventId");
}

// Calls and read syncs are ruled out first, whatever else they carry. A usable deep link then
// comes before the dealId field, which is consulted only for the overdue type.
std::optional<std::int64_t> dealIdFromPushData(const TapData& data) {
  const auto typeIt = data.find(QStringLiteral("type"));
  const QString type = typeIt == data.end() ? QString() : typeIt->second;
  if (type == QStringLiteral("call") || type == QStringLiteral("read_sync")) return std::nullopt;
  if (const auto link = data.find(QStringLiteral("deepLink")); link != data.end()) {
    // Strict parsing makes a malformed link invalid instead of repairing it.
    const QUrl url(link->second, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QStringLiteral("quorvale") || scheme == QStringLiteral("orvenna")) &&
        url.host().toLower() == QStringLiteral("crm")) {
      QString path = url.path();
      // Without this, "/deal/42" would split into three parts, the first empty. With it the parts
      // are "deal" and "42", giving 42; "/deal/42/" still has an empty third part and is refused.
      if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
      const QStringList segments = path.split(QLatin1Char('/'));
      if (segments.size() == 2 && segments[0] == QStringLiteral("deal")) {
        if (auto id = positiveId(segments[1])) return id;
      }
    }
  }
  if (type == QStringLiteral("crm.next_step.overdue")) {
    if (const auto deal = data.find(QStringLiteral("dealId")); deal != data.end()) {
      const auto v = anyInteger(deal->second);
      if (v && *v > 0) return v;
    }
  }
  return std::nullopt;
}

// Allocated once and never deleted, so the reference stays valid even while other statics are
// being destroyed at exit.
LinkSource& LinkSource::instance() {
  static auto* source = new LinkSource();
  return *source;
}

// A link is either emitted or parked, not both. Connecting does not replay a parked link, so a new
// listener has to call takeParked itself.
void LinkSource::deliver(const QUrl& link) {
  if (isSignalConnected(QMetaMethod::fromSignal(&LinkSource::linkArrived))) {
    Q_EMIT linkArrived(link);
  } else {
    parked_ = link;
  }
}

std::uint64_t ExternalChatOpener::registerOpener(Callback callback) {
  auto& slot = openerSlot();
  slot.callback = std::move(callback);
  slot.token = slot.nextToken++;
  return slot.token;
}

// A late call from a replaced owner changes nothing: if one view got token 1 and a second then got
// 2, unregister(1) leaves the second view's opener in place.
void ExternalChatOpener::unregister(std::uint64_t token) {
  auto& slot = openerSlot();
  if (slot.token != token || token == 0) return;
  slot.callback = nullptr;
  slot.token = 0;
}

bool ExternalChatOpener::open(std::int64_t roomId, std::optional<QString> eventId) {
  auto callback = openerSlot().callback;  // a copy: the callback may unregister itself
  if (!callback) return false;
  return callback(roomId, std::move(eventId));
}

QCoro::Task<> MobileNotificationCanceller::cancelRoom(std::int64_t) {
  co_return;
}

RoomNotificationDismisser::RoomNotificationDismisser(
    std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers, QObject* parent)
    : QObject(parent), cancellers_(std::move(cancellers)) {}

void RoomNotificationDismisser::attach(const EventListen& listen) {
  // The old subscription ends before the new one starts, so events of two sessions are not
  // followed at once.
  subscription_.cancel();
  QPointer<RoomNotificationDismisser> self(this);
  subscription_ = listen([self](const kiv::proto::MessengerEvent& event) {
    if (!self) return;
    if (event.eventType != kiv::proto::MessengerEventType::roomUnreadChanged) return;
    // An event without a count does not equal an optional holding 0, so an unknown count closes
    // nothing.
    if (!event.roomId || event.unreadCount != std::optional<std::int64_t>(0)) return;
    kiv::async::detach(self->dismiss(*event.roomId));
  });
}

QCoro::Task<> RoomNotificationDismisser::dismiss(std::int64_t roomId) {
  // The pass works on a copy: the list cannot change under it.
  auto running = run(cancellers_, roomId);
  co_await running;
}

// Static, with the list taken by value: the coroutine owns what it works on and can finish after
// the dismisser is destroyed.
QCoro::Task<> RoomNotificationDismisser::run(
    std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers, std::int64_t roomId) {
  for (const auto& canceller : cancellers) {
    std::exception_ptr failure;
    try {
      auto cancelling = canceller->cancelRoom(roomId);
      co_await cancelling;
    } catch (...) {
      failure = std::current_exception();  // one failing canceller does not stop the rest
    }
    (void)failure;
  }
}

std::vector<std::int64_t> RoomNotificationDismisser::readRoomIds(
    const std::vector<kiv::proto::RoomSummary>& rooms) {
  std::vector<std::int64_t> ids;
  for (const auto& room : rooms) {
    if (room.unreadCount == 0) ids.push_back(room.id);
  }
  return ids;
}

QCoro::Task<> RoomNotificationDismisser::reconcile(std::vector<kiv::proto::RoomSummary> rooms) {
  auto running = runAll(cancellers_, readRoomIds(rooms));
  co_await running;
}

// Strictly one after another: two rooms and three cancellers make six awaited calls, with the
// first room finished before the second begins.
QCoro::Task<> RoomNotificationDismisser::runAll(
    std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers,
    std::vector<std::int64_t> roomIds) {
  for (std::int64_t id : roomIds) {
    auto running = run(cancellers, id);
    co_await running;
  }
}

// Only stops listening; passes already started run to their end, and attach can subscribe again.
void RoomNotificationDismisser::dispose() {
  subscription_.cancel();
}

// Just the host is kept, so a scheme, port or path in the build setting does not reach the invite
// address.
QString AppConfig::webDomain() {
  return QUrl(QStringLiteral(QV_PRODUCT_SITE_URL)).host();
}

QString AppConfig::inviteUrl(const QString& code) {
  // Percent-encoding also covers the slash, so a code "a/b" becomes "a%2Fb" and cannot add a path
  // level. The encoded bytes are plain ASCII, so reading them as Latin-1 loses nothing.
  return QStringLiteral("https://") + webDomain() + QStringLiteral("/i/") +
         QString::fromLatin1(QUrl::toPercentEncoding(code));
}

}  // namespace quorvale
