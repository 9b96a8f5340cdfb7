#pragma once
// Turns a call push into the operating system's incoming-call notification. Desktop Linux has
// neither a push service nor an incoming-call service: nothing registers the handler there and
// the presenter is built without a service, so nothing is shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "push/call_push_data.h"

namespace kiv::messenger {

// What the incoming-call service is asked to show.
struct IncomingCallRequest {
  QString id;
  QString callerLine;
  std::optional<QString> appName;
  QString handle;
  int type = 0;  // audio
  int durationMs = 60000;
  QString acceptText;
  QString declineText;
  QString missedCallSubtitle;
  QVariantMap extra;
  // Platform settings of the mobile services.
  QString androidChannelName;
  QString androidRingtone = QStringLiteral("system_ringtone_default");
  QString androidBackgroundColor = QStringLiteral("#0E0B08");
  QString androidActionColor = QStringLiteral("#4CAF50");
  QString androidTextColor = QStringLiteral("#ffffff");
  QString iosIcon = QStringLiteral("CallKitLogo");
  QString iosHandleType = QStringLiteral("generic");
};

class IncomingCallService {
 public:
  virtual ~IncomingCallService() = default;
  virtual QCoro::Task<> showIncoming(IncomingCallRequest request) = 0;
};

class CallPushPresenter {
 public:
  // `appName` asks the platform for the application's name (it may throw).
  CallPushPresenter(async::Scheduler& scheduler, std::shared_ptr<IncomingCallService> service,
                    std::function<QString()> appName);

  QCoro::Task<> showIncoming(CallPushData data);
  QCoro::Task<std::optional<QString>> resolveAppName();

  // The request for a push, without the duplicate guard.
  static IncomingCallRequest requestFor(const CallPushData& data, std::optional<QString> appName);

 private:
  async::Scheduler* scheduler_;
  std::shared_ptr<IncomingCallService> service_;
  std::function<QString()> appName_;
  std::optional<QString> storedAppName_;
  // The last notification shown, against the same call pushed twice.
  std::optional<QString> lastId_;
  async::Duration lastShownAt_{0};
};

// The background handler of push messages: a call push is shown, anything else ignored.
QCoro::Task<> kivMessengerBackgroundHandler(QVariantMap data,
                                            std::shared_ptr<CallPushPresenter> presenter);

}  // namespace kiv::messenger
