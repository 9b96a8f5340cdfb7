#include "calls/missed_calls_badge.h"
#include "chats/chats_screen_model.h"
#include "errors/error_report_client.h"
#include "root/app_badge.h"

namespace quorvale {

ChatsScreenServices appChatsServices(kiv::messenger::MessengerRuntime& runtime) {
  ChatsScreenServices services = ChatsScreenServices::fromRuntime(runtime);
  services.capture = [](std::exception_ptr error, CaptureScope scope) {
    if (auto* client = ErrorReportClient::current()) {
      client->captureException(std::move(error), std::move(scope));
    }
  };
  services.setBadge = [](int count) { AppUnreadBadge::instance().set(count); };
  services.missedCalls = MissedCallsBadge::instance();
  return services;
}

}  // namespace quorvale
