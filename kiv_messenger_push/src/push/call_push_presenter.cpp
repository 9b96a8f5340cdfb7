/*
 * Carries a call push from raw map to incoming-call notification: the handler parses the map, then
 * the presenter drops a quick repeat of the id it last accepted, looks up the application's name,
 * builds the request and awaits the service. The guard's id and time and the cached name live in
 * the presenter, so they work only while pushes share one instance. A map that does not parse as a
 * call, a null presenter or a null service ends the path quietly.
 */
#include "push/call_push_presenter.h"

#include <utility>

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {

namespace {

using namespace std::chrono_literals;
constexpr async::Duration kDuplicateWindow = 60s;

// The notification is the platform's, outside the application's language setting: its texts
// are always the Russian ones.
const KivL10n& texts() {
  static const KivL10nRu ru;
  return ru;
}

}  // namespace

CallPushPresenter::CallPushPresenter(async::Scheduler& scheduler,
                                     std::shared_ptr<IncomingCallService> service,
                                     std::function<QString()> appName)
    : scheduler_(&scheduler), service_(std::move(service)), appName_(std::move(appName)) {}

IncomingCallRequest CallPushPresenter::requestFor(const CallPushData& data,
                                                  std::optional<QString> appName) {
  const KivL10n& t = texts();
  const bool conference = data.isConference();
  IncomingCallRequest r;
  r.id = data.callKitId();
  if (conference) {
    r.callerLine = t.callPushGroupCall();
    if (!data.roomName.isEmpty()) r.callerLine += QStringLiteral(" · ") + data.roomName;
    r.handle = data.roomName.isEmpty() ? t.callPushGroupCall() : data.roomName;
  } else {
    r.callerLine = data.callerName.isEmpty() ? t.callPushIncoming() : data.callerName;
    // Stays empty for an unnamed caller, though the caller line then falls back to a general text.
    r.handle = data.callerName;
  }
  r.appName = std::move(appName);
  r.acceptText = t.callPushAccept();
  r.declineText = t.callPushDecline();
  r.missedCallSubtitle = conference ? t.callPushMissedGroupCall() : t.callPushMissedCall();
  r.androidChannelName = t.callPushChannelName();
  QVariantMap extra;
  extra.insert(QStringLiteral("callId"), data.callId);
  extra.insert(QStringLiteral("roomId"), QString::number(data.roomId));
  extra.insert(QStringLiteral("callerId"), QString::number(data.callerId));
  extra.insert(QStringLiteral("matrixRoomId"), data.matrixRoomId);
  extra.insert(QStringLiteral("callerName"), data.callerName);
  if (!data.roomName.isEmpty()) extra.insert(QStringLiteral("roomName"), data.roomName);
  if (conference) {
    extra.insert(QStringLiteral("callKind"), QStringLiteral("conference"));
    extra.insert(QStringLiteral("confId"), *data.confId);
    extra.insert(QStringLiteral("callKitId"), r.id);
  }
  r.extra = std::move(extra);
  return r;
}

QCoro::Task<> CallPushPresenter::showIncoming(CallPushData data) {
  const QString id = data.callKitId();
  const async::Duration now = scheduler_->now();
  // Time counts from the last accepted push, as a dropped one returns before the fields change:
  // repeats at 30 s and 59 s are dropped, one at 60 s passes. Only one id is kept, so another call
  // in between lets the first through again.
  if (lastId_ == id && now - lastShownAt_ < kDuplicateWindow) co_return;
  // Recorded before the first co_await, so a repeat arriving while this call is suspended is
  // already dropped.
  lastId_ = id;
  lastShownAt_ = now;
  auto resolving = resolveAppName();
  auto appName = co_await resolving;
  if (!service_) co_return;
  try {
    auto showing = service_->showIncoming(requestFor(data, appName));
    co_await showing;
  } catch (...) {
    // The notification service failing leaves nothing to do.
  }
}

QCoro::Task<std::optional<QString>> CallPushPresenter::resolveAppName() {
  if (!storedAppName_) {
    try {
      storedAppName_ = appName_ ? appName_().trimmed() : QString();
    } catch (...) {
      // A failed lookup is kept as empty text, which counts as an answer: the function is not
      // called again.
      storedAppName_ = QString();
    }
  }
  std::optional<QString> out;
  if (!storedAppName_->isEmpty()) out = *storedAppName_;
  co_return out;
}

QCoro::Task<> kivMessengerBackgroundHandler(QVariantMap data,
                                            std::shared_ptr<CallPushPresenter> presenter) {
  auto call = CallPushData::tryParse(data);
  if (!call || !presenter) co_return;
  auto showing = presenter->showIncoming(*call);
  co_await showing;
}

}  // namespace kiv::messenger
