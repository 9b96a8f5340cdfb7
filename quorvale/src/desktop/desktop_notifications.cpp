/*
 * Turns message-created events into desktop pop-ups. attachStream subscribes, and each such event
 * starts a detached handleMessage, which drops what must not be shown, builds title and text and
 * passes them to showNotification for the pop-up, the tap callback and the sound. Handlers can be
 * suspended while the user signs out or another stream is attached; the generation number,
 * attached_ and the lifetime watch tell them to stop. debugTestToast calls showNotification
 * directly and so passes by the filters.
 */
#include "desktop/desktop_notifications.h"

#include <exception>

#include <QDebug>
#include <QGuiApplication>

#include "async/detach.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_popup.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"

namespace quorvale {

namespace {

// Built on first use and kept until the program ends, so references to it can be handed out
// freely.
const QuorvaleL10nEn& english() {
  static const QuorvaleL10nEn strings;
  return strings;
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::shared_ptr<SessionRuntime> runtime,
                                           DesktopPopup& popup, DesktopNotificationPrefs& prefs,
                                           DesktopNotificationsSeams seams)
    : runtime_(std::move(runtime)), popup_(popup), prefs_(prefs), seams_(std::move(seams)) {
  if (!seams_.log) seams_.log = [](const QString& line) { qDebug().noquote() << line; };
}

DesktopNotifications::~DesktopNotifications() = default;

// The reference may belong to strings_, which setStrings can replace, so ask again after a
// co_await instead of keeping it.
const QuorvaleL10n& DesktopNotifications::strings() const {
  return strings_ ? *strings_ : english();
}

void DesktopNotifications::setupEarly() {
  // Later calls change nothing, so attaching a stream after a test pop-up keeps the status the
  // test left.
  if (setUp_) return;
  setUp_ = true;
  lastStatus_ = QStringLiteral("setup OK (Linux, own pop-up)");
}

void DesktopNotifications::attachStream(SessionRuntime& runtime) {
  setupEarly();
  // Cancelling stops new events of the old stream; raising the generation stops handlers of it
  // that are already suspended.
  subscription_.cancel();
  const std::uint64_t generation = ++generation_;
  attached_ = true;
  try {
    subscription_ = runtime.listenEvents([this, generation](const kiv::proto::MessengerEvent& e) {
      if (e.eventType != kiv::proto::MessengerEventType::messageCreated || !e.message) return;
      // handleMessage takes the message by value: the coroutine may run on long after this
      // callback's reference to the event has ended.
      kiv::async::detach(handleMessage(*e.message, generation));
    });
  } catch (...) {
    seams_.log(QStringLiteral("[DesktopNotifications] attachStream failed: ") +
               errorText(std::current_exception()));
  }
}

void DesktopNotifications::signedOut() {
  // Nobody is left to be told: the old stream's messages must not pop up over the sign-in
  // screen, and what is open goes too.
  subscription_.cancel();
  attached_ = false;
  ++generation_;
  kiv::async::detach(popup_.closeAll());
}

void DesktopNotifications::setRoomOpenAction(
    std::function<void(std::int64_t, std::optional<QString>)> action) {
  tapHandler_ = std::move(action);
}

QCoro::Task<> DesktopNotifications::cancelRoom(std::int64_t roomId) {
  return popup_.closeByRoom(roomId);
}

bool DesktopNotifications::isSnoozed() const { return prefs_.isSnoozed(); }

// alive comes first, so that no member is read once the object is gone.
bool DesktopNotifications::current(const kiv::async::Alive& alive, std::uint64_t generation) const {
  return alive && attached_ && generation == generation_;
}

bool programIsActive() {
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// Without a probe, or when it throws, the answer is no: a pop-up too many is preferred to a lost
// message.
bool DesktopNotifications::focused() const {
  if (!seams_.isFocused) return false;
  try {
    return seams_.isFocused();
  } catch (...) {
    return false;
  }
}

// 180 units pass unchanged; 181 become 177 plus the ellipsis, 178 in all. If the 177th unit is the
// first half of a surrogate pair, the cut moves back to 176.
QString DesktopNotifications::cutBody(const QString& body) {
  if (body.size() <= kMaxBodyUnits) return body;
  qsizetype cut = kCutBodyUnits;
  if (body.at(cut - 1).isHighSurrogate()) --cut;
  return body.left(cut) + QChar(0x2026);
}

QCoro::Task<> DesktopNotifications::handleMessage(kiv::proto::MessengerMessage message,
                                                  std::uint64_t generation) {
  auto alive = lifetime_.watch();
  if (!current(alive, generation) || focused()) co_return;
  // This share keeps the runtime alive during listRooms even if the object itself is destroyed
  // meanwhile.
  std::shared_ptr<SessionRuntime> runtime = runtime_;
  if (!runtime->isInitialized()) co_return;
  const auto session = runtime->sessionOrNull();
  if (!session || session->messengerUserId == message.senderMessengerUserId) co_return;

  // Stays empty when the listing fails or lacks the room. The message is then still shown, under
  // the general title and without a mute check.
  std::optional<kiv::proto::RoomSummary> room;
  try {
    auto listing = runtime->listRooms();
    std::vector<kiv::proto::RoomSummary> rooms = co_await listing;
    for (auto& r : rooms) {
      if (r.id == message.roomId) {
        room = std::move(r);
        break;
      }
    }
  } catch (...) {
  }
  if (!current(alive, generation)) co_return;
  if (room && room->muted) co_return;
  // Asked after the listing, so a snooze begun during that wait already counts.
  if (prefs_.isSnoozed()) co_return;

  QString body = QString::fromStdString(message.body);
  bool preview = true;
  if (seams_.showMessagePreview) {
    try {
      auto reading = seams_.showMessagePreview();
      auto awaited = co_await reading;
      preview = std::move(awaited);
    } catch (...) {
      preview = true;
    }
    if (!current(alive, generation)) co_return;
  }
  // Must precede the blank test: with the preview off, a message without text reads as a new
  // message and does not reveal that it is an attachment.
  if (!preview) body = strings().desktopNotifNewMessage();
  if (body.trimmed().isEmpty()) body = strings().desktopNotifAttachment();
  body = cutBody(body);
  // A room without a name (or with a blank one) is titled like a message of an unknown room.
  QString title = room && room->name ? QString::fromStdString(*room->name).trimmed() : QString();
  if (title.isEmpty()) title = strings().desktopNotifTitle();
  std::optional<QString> eventId;
  // An empty id becomes no id, so the tap opens the room without naming an event.
  if (!message.matrixEventId.empty()) eventId = QString::fromStdString(message.matrixEventId);
  auto showing = showNotification(body, prefs_.soundEnabled(), title, message.roomId, eventId);
  co_await showing;
}

QCoro::Task<> DesktopNotifications::showNotification(QString body, bool sound, QString title,
                                                     std::optional<std::int64_t> roomId,
                                                     std::optional<QString> eventId) {
  auto alive = lifetime_.watch();
  // This watch is copied into the tap callback, which DesktopPopup may run long after this
  // coroutine has ended; alive serves the coroutine itself.
  auto watch = lifetime_.watch();
  auto onTap = [this, watch, roomId, eventId] {
    if (!watch) return;
    if (seams_.showWindow) seams_.showWindow();
    // tapHandler_ is read at the time of the tap, so an action set after the pop-up appeared is
    // used too.
    if (roomId && tapHandler_) tapHandler_(*roomId, eventId);
  };
  DesktopPopup& popup = popup_;
  auto showing = popup.show(title, body, roomId, std::move(onTap));
  co_await showing;
  if (!alive) co_return;
  if (!sound) co_return;
  kiv::async::Scheduler& clock = seams_.scheduler ? *seams_.scheduler : kiv::async::Scheduler::real();
  const auto now = clock.now();
  // For messages at 0, 0.4 and 1.0 seconds the first and third sound. A suppressed one does not
  // move lastSound_, so a steady stream cannot silence itself.
  if (lastSound_ && now - *lastSound_ < kMinSoundGap) co_return;
  lastSound_ = now;
  kiv::async::detach(popup_.playSound());
}

QCoro::Task<QString> DesktopNotifications::debugTestToast(
    std::shared_ptr<const QuorvaleL10n> strings) {
  setupEarly();
  auto alive = lifetime_.watch();
  // The strings parameter lives in the coroutine's frame and keeps s valid across the co_await.
  const QuorvaleL10n& s = strings ? *strings : english();
  const QString sent = s.desktopNotifTestSent();
  const QString failed = s.desktopNotifTestFailed();
  try {
    auto showing = showNotification(s.desktopNotifTestBody(), prefs_.soundEnabled(),
                                    s.desktopNotifTitle(), std::nullopt, std::nullopt);
    co_await showing;
    // The object is gone, so the answer uses only local copies.
    if (!alive) co_return sent;
    // What the developer reads goes to the log; the user reads the sentence alone.
    lastStatus_ = QStringLiteral("shown without errors; window focused=") +
                  (focused() ? QStringLiteral("true") : QStringLiteral("false"));
    seams_.log(QStringLiteral("[DesktopNotifications][DIAG] ") + lastStatus_);
    co_return sent;
  } catch (...) {
    const QString error = errorText(std::current_exception());
    if (alive) lastStatus_ = QStringLiteral("show FAILED: ") + error;
    co_return failed + error;
  }
}

}  // namespace quorvale
