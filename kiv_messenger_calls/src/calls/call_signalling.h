#pragma once
// The signalling steps the one-to-one and the group-call controllers share: drawing the own
// party id, the best-effort sends, the local description and the remote candidates of one leg
// (a call, or one pair of a group call).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/detach.h"
#include "async/stream.h"
#include "calls/call_rpc.h"
#include "calls/webrtc_adapter.h"
#include "protocol/messenger_event.h"

namespace kiv::messenger {

// A random version-4 UUID in its 36-character text form.
std::string newUuidV4();

// A controller's own party id, drawn from `idGen`; an empty one becomes the random UUID source
// first, for the other ids the controller draws.
std::string drawPartyId(std::function<std::string()>& idGen);

// A listener of a controller's change pulses.
[[nodiscard]] async::Subscription listenToChanges(async::Broadcast<bool>& changes,
                                                  std::function<void()> listener);

// Sends one call event, best effort: candidates, hang-ups, rejects, answer selections and
// renegotiation answers may be lost.
QCoro::Task<> sendCallEventQuietly(std::shared_ptr<CallRpc> rpc, std::string callId,
                                   proto::CallEventType type, std::string partyId,
                                   std::int64_t roomId, CallEventExtras extras);

enum class LocalDescription { offer, iceRestartOffer, answer };

// Makes the offer or answer and sets it as the local description; none when `live` says the
// leg went after a step (nothing more ran). Throws what a step throws.
QCoro::Task<std::optional<RtcSdp>> setLocalDescriptionOf(std::shared_ptr<RtcPeerConnection> pc,
                                                         LocalDescription kind,
                                                         std::function<bool()> live);

// Adds remote candidates one by one; one the engine refuses is no error of the call.
QCoro::Task<> addIceCandidatesQuietly(std::shared_ptr<RtcPeerConnection> pc,
                                      std::vector<RtcIce> candidates);

// The candidates a candidates event carries, for the engine.
std::vector<RtcIce> remoteIceOf(const proto::MessengerEvent& event);

// Adds the leg's queued remote candidates once it has its connection and remote description.
template <class Leg>
void addQueuedRemoteCandidates(Leg& leg) {
  if (!leg.peerConnection || !leg.remoteDescriptionSet || leg.pendingRemoteCandidates.empty())
    return;
  async::detach(
      addIceCandidatesQuietly(leg.peerConnection, std::exchange(leg.pendingRemoteCandidates, {})));
}

// Takes an event's remote candidates into the leg: added at once when it has its connection
// and remote description, queued before.
template <class Leg>
void takeRemoteCandidates(Leg& leg, const proto::MessengerEvent& event) {
  for (auto& ice : remoteIceOf(event)) {
    if (leg.peerConnection && leg.remoteDescriptionSet) {
      async::detach(addIceCandidatesQuietly(leg.peerConnection, {std::move(ice)}));
    } else {
      leg.pendingRemoteCandidates.push_back(std::move(ice));
    }
  }
  addQueuedRemoteCandidates(leg);
}

}  // namespace kiv::messenger
