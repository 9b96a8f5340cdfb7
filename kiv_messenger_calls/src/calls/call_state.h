#pragma once
// The published state of a one-to-one call: a closed family of immutable values with value
// equality. Group calls have a family of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kiv::messenger::call {

enum class CallEndReason {
  localHangup,
  remoteHangup,
  declined,
  micDenied,
  failed,
  peerUnavailable,
  timeout,
  glareLost,
  answeredElsewhere,
};

// The hang-up code sent for a reason.
const char* hangupCode(CallEndReason reason);
const char* toString(CallEndReason reason);

// No call since the controller was created.
struct CallIdle {
  friend bool operator==(const CallIdle&, const CallIdle&) = default;
};

struct CallOutgoingRinging {
  std::string callId;
  std::int64_t roomId = 0;
  std::optional<std::int64_t> peerMessengerUserId;
  std::optional<std::string> peerDisplayName;
  bool inviteSent = false;
  friend bool operator==(const CallOutgoingRinging&, const CallOutgoingRinging&) = default;
};

struct CallIncomingRinging {
  std::string callId;
  std::int64_t roomId = 0;
  std::optional<std::string> callerMatrixUserId;
  friend bool operator==(const CallIncomingRinging&, const CallIncomingRinging&) = default;
};

struct CallConnecting {
  std::string callId;
  std::int64_t roomId = 0;
  friend bool operator==(const CallConnecting&, const CallConnecting&) = default;
};

struct CallConnected {
  std::string callId;
  std::int64_t roomId = 0;
  std::int64_t connectedAt = 0;  // wall clock of the first connect, ms since the epoch
  bool muted = false;
  bool speakerOn = false;
  CallConnected copyWith(std::optional<bool> muted, std::optional<bool> speakerOn) const {
    CallConnected c = *this;
    if (muted) c.muted = *muted;
    if (speakerOn) c.speakerOn = *speakerOn;
    return c;
  }
  friend bool operator==(const CallConnected&, const CallConnected&) = default;
};

struct CallEnded {
  CallEndReason reason = CallEndReason::localHangup;
  std::string callId;
  friend bool operator==(const CallEnded&, const CallEnded&) = default;
};

using CallState = std::variant<CallIdle, CallOutgoingRinging, CallIncomingRinging,
                               CallConnecting, CallConnected, CallEnded>;

// For test failure messages.
std::string describe(const CallState& state);

}  // namespace kiv::messenger::call
