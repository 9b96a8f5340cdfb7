#pragma once
// Call signalling through the server's messenger endpoint, and the ICE server list of every
// peer connection (STUN, plus TURN when the server hands out credentials).
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "calls/webrtc_adapter.h"
#include "protocol/call_ice_candidate.h"
#include "protocol/enums/call_event_type.h"
#include "protocol/messenger_event.h"
#include "protocol/turn_credentials.h"
#include "runtime/messenger_calls_feature.h"

namespace kiv::messenger {

// The optional parameters of one call event; absent ones travel as null.
struct CallEventExtras {
  std::optional<std::string> sdp;
  std::optional<std::vector<proto::CallIceCandidate>> candidates;
  std::optional<std::string> hangupReason;
  std::optional<std::string> selectedPartyId;
  std::optional<std::string> sdpType;
};

class CallRpc {
 public:
  virtual ~CallRpc() = default;
  virtual QCoro::Task<> sendCallEvent(std::string callId, proto::CallEventType eventType,
                                      std::string partyId, std::int64_t roomId,
                                      CallEventExtras extras) = 0;
  virtual QCoro::Task<proto::TurnCredentials> getTurnCredentials() = 0;
};

// Over the session's client, each call under the session's auth-retry rule.
class ClientCallRpc : public CallRpc {
 public:
  explicit ClientCallRpc(MessengerCallsContext context);
  QCoro::Task<> sendCallEvent(std::string callId, proto::CallEventType eventType,
                              std::string partyId, std::int64_t roomId,
                              CallEventExtras extras) override;
  QCoro::Task<proto::TurnCredentials> getTurnCredentials() override;

 private:
  MessengerCallsContext context_;
};

// The lifetime of an invite that names none.
inline constexpr std::int64_t kDefaultCallLifetimeMs = 60000;

// An invite older than its lifetime (60 s when it names none) plus 30 s, measured from the
// server's timestamp to `nowUtcMillis`.
bool isStaleInvite(const proto::MessengerEvent& invite, std::int64_t nowUtcMillis);

// Reported when a peer connection goes ahead on STUN alone.
class CallTurnUnavailableReport : public std::runtime_error {
 public:
  CallTurnUnavailableReport()
      : std::runtime_error("CallTurn: TURN-креды не получены — звонок пойдёт STUN-only") {}
};

// The STUN server of the build (CMake setting QV_CALLS_STUN_URL), unless the environment
// variable QV_CALLS_STUN_URL names another.
std::string stunServerUrl();

// STUN first, then TURN when the server gives credentials with URLs. Never fails: without
// TURN one report goes to `reporter` and the list stays STUN-only.
QCoro::Task<IceServerList> resolveIceServers(std::shared_ptr<CallRpc> rpc,
                                             std::shared_ptr<ErrorReporter> reporter);

}  // namespace kiv::messenger
