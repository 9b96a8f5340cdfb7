#pragma once
// The calls feature of one messenger session and the static facade through which screens
// reach its controllers.
#include <functional>
#include <memory>

#include "async/scheduler.h"
#include "calls/webrtc_adapter.h"
#include "errors/error_reporter.h"
#include "runtime/messenger_calls_feature.h"

namespace kiv::messenger {

class CallController;
class ConferenceCallController;

// Makes the session's WebRTC adapter (the engine, or a fake in tests).
using WebRtcAdapterFactory = std::function<std::shared_ptr<WebRtcAdapter>(
    std::shared_ptr<ErrorReporter> reporter, async::Scheduler& scheduler)>;

inline constexpr const char* kFreshCallsFeatureText =
    "Use a fresh calls feature for each session.";
inline constexpr const char* kCallingNotInstalledText =
    "Calling is not installed or its session has ended.";

class KivMessengerCalls {
 public:
  // A new, unattached feature for one session.
  static std::shared_ptr<MessengerCallsFeature> feature(WebRtcAdapterFactory adapterFactory);

  // The call controller of the runtime's calls feature, when it is this library's and attached.
  static std::shared_ptr<CallController> callControllerOrNull();
  // Throws a StateError when calling is not installed or its session has ended.
  static std::shared_ptr<CallController> callController();
  static QCoro::Task<> startCall(std::int64_t roomId,
                                 std::optional<std::int64_t> peerMessengerUserId = std::nullopt);

  // The group-call controller of the runtime's calls feature, when it is this library's.
  static std::shared_ptr<ConferenceCallController> conferenceCallsOrNull();

  // The same for a given feature (the runtime's, in the functions above).
  static std::shared_ptr<CallController> callControllerOf(
      const std::shared_ptr<MessengerCallsFeature>& feature);
  static std::shared_ptr<ConferenceCallController> conferenceCallsOf(
      const std::shared_ptr<MessengerCallsFeature>& feature);
};

}  // namespace kiv::messenger
