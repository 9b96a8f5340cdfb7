/*
 * Carries out single signalling steps for a call leg, as coroutines that hold their own arguments
 * and the shared connection or RPC while they wait. Event sends and candidate adds swallow
 * failures; making the local description passes them on.
 */
#include "calls/call_signalling.h"

#include <QUuid>

namespace kiv::messenger {

std::string newUuidV4() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string drawPartyId(std::function<std::string()>& idGen) {
  // `idGen` is the caller's own object, so the default stays in place for its later draws.
  if (!idGen) idGen = newUuidV4;
  return idGen();
}

async::Subscription listenToChanges(async::Broadcast<bool>& changes,
                                    std::function<void()> listener) {
  return changes.listen([l = std::move(listener)](const bool&) { l(); });
}

QCoro::Task<> sendCallEventQuietly(std::shared_ptr<CallRpc> rpc, std::string callId,
                                   proto::CallEventType type, std::string partyId,
                                   std::int64_t roomId, CallEventExtras extras) {
  try {
    auto sending =
        rpc->sendCallEvent(std::move(callId), type, std::move(partyId), roomId, std::move(extras));
    co_await sending;
  } catch (...) {
  }
}

QCoro::Task<std::optional<RtcSdp>> setLocalDescriptionOf(std::shared_ptr<RtcPeerConnection> pc,
                                                         LocalDescription kind,
                                                         std::function<bool()> live) {
  auto making = kind == LocalDescription::answer
                    ? pc->createAnswer()
                    : pc->createOffer(kind == LocalDescription::iceRestartOffer);
  auto made = co_await making;
  // The leg may end during either wait: this check keeps a stale description from being set, the
  // next from being returned to the caller.
  if (!live()) co_return std::nullopt;
  auto setting = pc->setLocalDescription(made);
  co_await setting;
  if (!live()) co_return std::nullopt;
  co_return made;
}

QCoro::Task<> addIceCandidatesQuietly(std::shared_ptr<RtcPeerConnection> pc,
                                      std::vector<RtcIce> candidates) {
  for (auto& ice : candidates) {
    // The try sits inside the loop so that one refused candidate does not drop those after it.
    try {
      auto adding = pc->addIceCandidate(std::move(ice));
      co_await adding;
    } catch (...) {
    }
  }
}

std::vector<RtcIce> remoteIceOf(const proto::MessengerEvent& event) {
  std::vector<RtcIce> ice;
  if (!event.callCandidates) return ice;
  for (const auto& c : *event.callCandidates) {
    // A missing index stays missing; 0 would name the first media section.
    ice.push_back(RtcIce{
        c.candidate, c.sdpMid,
        c.sdpMLineIndex ? std::optional<int>(static_cast<int>(*c.sdpMLineIndex)) : std::nullopt});
  }
  return ice;
}

}  // namespace kiv::messenger
