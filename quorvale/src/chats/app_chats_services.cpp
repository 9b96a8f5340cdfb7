/*
 * Builds the chat list's services from the messenger runtime and adds the parts that belong to the
 * application: error capture, the unread badge, missed calls and two optional widgets.
 */
#include "calls/missed_calls_badge.h"
#include "chats/chats_screen_model.h"
#include "errors/error_report_client.h"
#include "root/app_badge.h"
#include "settings/quick_replies.h"
#include "update/update_controller.h"

namespace quorvale {

ChatsScreenServices appChatsServices(kiv::messenger::MessengerRuntime& runtime) {
  ChatsScreenServices services = ChatsScreenServices::fromRuntime(runtime);
  services.capture = [](std::exception_ptr error, CaptureScope scope) {
    // Without a current client the error is dropped.
    if (auto* client = ErrorReportClient::current()) {
      client->captureException(std::move(error), std::move(scope));
    }
  };
  services.setBadge = [](int count) { AppUnreadBadge::instance().set(count); };
  services.missedCalls = MissedCallsBadge::instance();
  services.headerAction = [](QWidget* parent, std::shared_ptr<const QuorvaleL10n> strings) -> QWidget* {
    auto& updates = UpdateController::instance();
    // The caller must accept a null widget here.
    if (!updates.available()) return nullptr;  // off in this build: nothing, not even space
    return new UpdateAppBarAction(&updates, std::move(strings), parent);
  };
  services.aboveList = [](QWidget* parent, std::shared_ptr<const QuorvaleL10n> strings) -> QWidget* {
    // Both objects get the given parent, which deletes them.
    auto* model = new QuickReplyBannerModel({}, parent);
    auto* banner = new QuickReplyUnsentBanner(model, *strings, parent);
    // Started only once the banner exists, so the banner is built on the model before any work of
    // the model begins.
    model->start();
    return banner;
  };
  return services;
}

}  // namespace quorvale
