/*
 * Maps the call's enums and states to text, and an SDP type name back to its enum. Hang-up codes
 * are coarser than the end reasons, while toString() keeps every reason distinct and describe()
 * builds on it for ended calls.
 */
#include "calls/call_state.h"

#include "calls/webrtc_adapter.h"

namespace kiv::messenger {

const char* sdpTypeName(SdpType type) {
  return type == SdpType::answer ? "answer" : "offer";
}

SdpType sdpTypeFromName(const std::string& name) {
  // Any name other than "answer", the empty one included, reads as an offer.
  return name == "answer" ? SdpType::answer : SdpType::offer;
}

}  // namespace kiv::messenger

namespace kiv::messenger::call {

// Several reasons share a code, so it cannot be turned back into a reason: micDenied and failed
// both give "ice_failed".
const char* hangupCode(CallEndReason reason) {
  // There is no default case, so a compiler can warn when a new reason is left out; the return
  // after the switch serves only values outside the enum.
  switch (reason) {
    case CallEndReason::localHangup:
    case CallEndReason::remoteHangup:
      return "user_hangup";
    case CallEndReason::declined:
      return "user_reject";
    case CallEndReason::micDenied:
    case CallEndReason::failed:
      return "ice_failed";
    case CallEndReason::peerUnavailable:
      return "user_unavailable";
    case CallEndReason::timeout:
      return "invite_timeout";
    case CallEndReason::glareLost:
      return "glare";
    case CallEndReason::answeredElsewhere:
      return "answered_elsewhere";
  }
  return "user_hangup";
}

const char* toString(CallEndReason reason) {
  switch (reason) {
    case CallEndReason::localHangup: return "localHangup";
    case CallEndReason::remoteHangup: return "remoteHangup";
    case CallEndReason::declined: return "declined";
    case CallEndReason::micDenied: return "micDenied";
    case CallEndReason::failed: return "failed";
    case CallEndReason::peerUnavailable: return "peerUnavailable";
    case CallEndReason::timeout: return "timeout";
    case CallEndReason::glareLost: return "glareLost";
    case CallEndReason::answeredElsewhere: return "answeredElsewhere";
  }
  return "?";
}

std::string describe(const CallState& state) {
  // One overload per state: std::visit does not compile if an alternative has none, so a new state
  // must be added here. A connected call reads like "CallConnected(c1, 7, muted: false, speakerOn:
  // true)"; peer names and the connect time are left out.
  struct V {
    std::string operator()(const CallIdle&) const { return "CallIdle"; }
    std::string operator()(const CallOutgoingRinging& s) const {
      return "CallOutgoingRinging(" + s.callId + ", " + std::to_string(s.roomId) +
             ", inviteSent: " + (s.inviteSent ? "true" : "false") + ")";
    }
    std::string operator()(const CallIncomingRinging& s) const {
      return "CallIncomingRinging(" + s.callId + ", " + std::to_string(s.roomId) + ")";
    }
    std::string operator()(const CallConnecting& s) const {
      return "CallConnecting(" + s.callId + ", " + std::to_string(s.roomId) + ")";
    }
    std::string operator()(const CallConnected& s) const {
      return "CallConnected(" + s.callId + ", " + std::to_string(s.roomId) +
             ", muted: " + (s.muted ? "true" : "false") +
             ", speakerOn: " + (s.speakerOn ? "true" : "false") + ")";
    }
    std::string operator()(const CallEnded& s) const {
      return std::string("CallEnded(") + toString(s.reason) + ", " + s.callId + ")";
    }
  };
  return std::visit(V{}, state);
}

}  // namespace kiv::messenger::call
