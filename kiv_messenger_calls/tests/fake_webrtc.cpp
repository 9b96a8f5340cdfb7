/*
 * Simulates WebRTC and the call RPCs in memory, so controllers can run without real media. Each
 * fake peer connection writes its id into the SDP it creates; the network reads these ids back
 * from the exchanged descriptions, links two connections once each names the other, and reports
 * both as connected in a later turn of the loop. The adapter hands out connections, streams and
 * renderers and keeps them for inspection. The RPC fakes record calls, can be held at gates and
 * can be told to fail.
 */
#include "kiv_messenger_calls/tests/fake_webrtc.h"

#include <stdexcept>

#include "async/loop.h"

namespace kiv::messenger::testing {

// The a=fake-pc line is what peerIdIn looks for; connection 7 writes a=fake-pc:7. The kind appears
// only in the s= line, so offers, restarts and answers differ in text but link alike.
std::string FakePeerConnection::sdpFor(const char* kind) const {
  return std::string("v=0\r\no=- ") + std::to_string(id) + " 2 IN IP4 127.0.0.1\r\ns=" + kind +
         "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=fake-pc:" +
         std::to_string(id) + "\r\na=ice-pwd:secretpwd" + std::to_string(id) +
         "\r\na=sendrecv\r\na=rtpmap:111 opus/48000/2\r\n";
}

QCoro::Task<RtcSdp> FakePeerConnection::createOffer(bool iceRestart) {
  if (iceRestart) ++restartOffers;
  co_return RtcSdp{SdpType::offer, sdpFor(iceRestart ? "restart" : "offer")};
}

QCoro::Task<RtcSdp> FakePeerConnection::createAnswer() {
  co_return RtcSdp{SdpType::answer, sdpFor("answer")};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(RtcSdp d) {
  localDescriptions.push_back(std::move(d));
  // Either setter may supply the last description a pair was waiting for, so both try to link, and
  // only after storing, since tryLink reads the stored lists.
  if (network_) network_->tryLink(shared_from_this());
  co_return;
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(RtcSdp d) {
  // Throws before storing, so a refused description is neither recorded nor able to link the pair.
  if (failSetRemote) throw std::runtime_error("remote description refused");
  remoteDescriptions.push_back(std::move(d));
  if (network_) network_->tryLink(shared_from_this());
  co_return;
}

QCoro::Task<> FakePeerConnection::addIceCandidate(RtcIce c) {
  addedCandidates.push_back(std::move(c));
  co_return;
}

QCoro::Task<> FakePeerConnection::addLocalStream(std::shared_ptr<RtcMediaStream> s) {
  streams.push_back(std::move(s));
  co_return;
}

QCoro::Task<std::shared_ptr<RtcVideoSender>> FakePeerConnection::addVideoTrack(
    std::shared_ptr<RtcMediaStream> stream) {
  if (!stream || stream->videoTracks().empty()) co_return std::shared_ptr<RtcVideoSender>();
  auto sender = std::make_shared<FakeVideoSender>();
  videoSenders.push_back(sender);
  if (network_) {
    // The peer's handler runs before this method returns and gets a fresh fake stream, not the one
    // passed in. Only an already linked peer is told.
    if (auto peer = network_->peerOf(*this); peer && peer->onRemoteVideoStream)
      peer->onRemoteVideoStream(std::make_shared<FakeMediaStream>(true));
  }
  co_return sender;
}

QCoro::Task<> FakePeerConnection::close() {
  // Leaves the linked flag alone and tells neither side; the closed flag just stops later linking
  // and a queued connected report.
  closed = true;
  co_return;
}

void FakePeerConnection::emitCandidate(std::string line) {
  if (onIceCandidate) onIceCandidate(RtcIce{std::move(line), "0", 0});
}

void FakePeerConnection::setState(RtcConnState s) {
  if (onConnectionState) onConnectionState(s);
}

namespace {

std::optional<int> peerIdIn(const std::vector<RtcSdp>& descriptions) {
  if (descriptions.empty()) return std::nullopt;
  const std::string& sdp = descriptions.back().sdp;
  const auto at = sdp.find("a=fake-pc:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the ten characters of the marker, and stoi stops at the carriage return: a=fake-pc:12
  // yields 12. The newest description is used, so a renegotiation counts.
  return std::stoi(sdp.substr(at + 10));
}

}  // namespace

// Links on the last step of an exchange. If 1 offers to 2, then 2 storing the offer fails for want
// of its own description, 2 storing its answer fails because 1 has no remote one yet, and 1
// storing that answer links both.
void FakeMediaNetwork::tryLink(const std::shared_ptr<FakePeerConnection>& pc) {
  if (pc->linked || pc->closed || pc->localDescriptions.empty()) return;
  const auto peerId = peerIdIn(pc->remoteDescriptions);
  if (!peerId) return;
  auto it = pcs_.find(*peerId);
  if (it == pcs_.end()) return;
  auto peer = it->second.lock();
  if (!peer || peer->linked || peer->closed || peer->localDescriptions.empty()) return;
  if (peerIdIn(peer->remoteDescriptions) != pc->id) return;
  // Both flags are set before posting, so a later description cannot queue a second report.
  pc->linked = true;
  peer->linked = true;
  std::weak_ptr<FakePeerConnection> a = pc;
  std::weak_ptr<FakePeerConnection> b = peer;
  // Posted so that the description setter finishes before handlers run. The weak pointers do not
  // keep a dropped connection alive, and closed is checked again because either side may close in
  // the meantime.
  async::post([a, b] {
    for (const auto& w : {a, b}) {
      if (auto p = w.lock(); p && !p->closed) p->setState(RtcConnState::connected);
    }
  });
}

std::shared_ptr<FakePeerConnection> FakeMediaNetwork::peerOf(const FakePeerConnection& pc) const {
  if (!pc.linked) return nullptr;
  const auto peerId = peerIdIn(pc.remoteDescriptions);
  if (!peerId) return nullptr;
  auto it = pcs_.find(*peerId);
  return it == pcs_.end() ? nullptr : it->second.lock();
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> FakeWebRtcAdapter::getDisplayMedia(
    ScreenShareCaps caps, std::optional<std::string>) {
  // Recorded before the permission check, so denied requests are visible too.
  displayCaps.push_back(caps);
  if (!screenAllowed) throw ScreenSharePermissionDeniedException("fake");
  auto stream = std::make_shared<FakeMediaStream>(true);
  captures.push_back(stream);
  co_return stream;
}

QCoro::Task<std::shared_ptr<RtcVideoRenderer>> FakeWebRtcAdapter::createVideoRenderer() {
  ++rendererRequests;
  if (rendererGate) {
    // The gate is copied so the wait does not depend on the member staying set. Failures are
    // checked after it, so a test can still arrange one while the request is held.
    auto gate = *rendererGate;
    co_await gate;
  }
  if (rendererFailures > 0) {
    --rendererFailures;
    throw std::runtime_error("renderer failed");
  }
  auto renderer = std::make_shared<FakeVideoRenderer>();
  renderers.push_back(renderer);
  co_return renderer;
}

QCoro::Task<std::shared_ptr<RtcPeerConnection>> FakeWebRtcAdapter::createPeerConnection(
    IceServerList servers) {
  auto pc = std::make_shared<FakePeerConnection>(network_->nextId(), std::move(servers), network_);
  // Registered before it is handed out, because tryLink finds the other side by id in the network.
  network_->add(pc);
  peerConnections.push_back(pc);
  co_return pc;
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> FakeWebRtcAdapter::getUserMediaAudio() {
  if (micGate) {
    auto gate = *micGate;
    co_await gate;
  }
  if (micDenied) throw MicPermissionDeniedException("NotAllowedError");
  auto stream = std::make_shared<FakeMediaStream>();
  streams.push_back(stream);
  co_return stream;
}

QCoro::Task<> FakeCallRpc::sendCallEvent(std::string callId, proto::CallEventType type,
                                         std::string partyId, std::int64_t roomId,
                                         CallEventExtras extras) {
  if (auto it = holds.find(type); it != holds.end()) {
    auto gate = it->second;
    co_await gate;
  }
  // The counter is per event type: with 2, two sends throw and the third is recorded. The sent
  // list therefore holds successful sends only.
  if (auto it = failures.find(type); it != failures.end() && it->second > 0) {
    --it->second;
    if (failWith) std::rethrow_exception(failWith);
    throw std::runtime_error("send failed");
  }
  sent.push_back(Sent{std::move(callId), type, std::move(partyId), roomId, std::move(extras)});
}

QCoro::Task<proto::TurnCredentials> FakeCallRpc::getTurnCredentials() {
  ++turnRequests;
  if (!turn) {
    if (turnFailure) std::rethrow_exception(turnFailure);
    throw std::runtime_error("turn unavailable");
  }
  proto::TurnCredentials copy = *turn;
  co_return copy;
}

QCoro::Task<proto::ConferenceState> FakeConferenceRpc::joinConference(std::int64_t roomId,
                                                                      std::string) {
  calls.push_back("join:" + std::to_string(roomId));
  if (joinGate) {
    auto gate = *joinGate;
    co_await gate;
  }
  // Each join uses up one queued entry, in order; a null entry gives the generic error.
  if (!joinFailures.empty()) {
    auto failure = joinFailures.front();
    joinFailures.pop_front();
    if (failure) std::rethrow_exception(failure);
    throw std::runtime_error("join failed");
  }
  // Copied after the gate, so a roster changed while the join is held is the one returned, unlike
  // in getConference.
  proto::ConferenceState copy = joined;
  co_return copy;
}

QCoro::Task<> FakeConferenceRpc::leaveConference(std::int64_t roomId) {
  calls.push_back("leave:" + std::to_string(roomId));
  co_return;
}

QCoro::Task<std::optional<proto::ConferenceState>> FakeConferenceRpc::getConference(
    std::int64_t roomId) {
  calls.push_back("get:" + std::to_string(roomId));
  // The answer is taken when the question is asked, as a server would.
  std::optional<proto::ConferenceState> copy = current;
  if (getGate) {
    auto gate = *getGate;
    co_await gate;
  }
  if (getFails) throw std::runtime_error("get failed");
  co_return copy;
}

QCoro::Task<proto::ConferenceState> FakeConferenceRpc::startScreenShare(std::int64_t roomId,
                                                                        std::string partyId) {
  calls.push_back("share:" + std::to_string(roomId));
  if (shareGate) {
    auto gate = *shareGate;
    co_await gate;
  }
  if (shareFailure) std::rethrow_exception(shareFailure);
  proto::ConferenceState copy = joined;
  copy.screenSharingPartyId = partyId;
  // The presenter's user id comes from the member row with this party id. Only the copy is
  // changed, so a later join does not show the share.
  for (const auto& m : copy.members) {
    if (m.partyId == partyId) copy.screenSharingMessengerUserId = m.messengerUserId;
  }
  co_return copy;
}

QCoro::Task<> FakeConferenceRpc::stopScreenShare(std::int64_t roomId) {
  calls.push_back("unshare:" + std::to_string(roomId));
  co_return;
}

}  // namespace kiv::messenger::testing
