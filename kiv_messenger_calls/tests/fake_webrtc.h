#pragma once
// A scriptable WebRTC adapter and call RPC for tests. Linked fakes (one FakeMediaNetwork)
// connect two peer connections once each holds the other's description.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/completion.h"
#include "calls/call_rpc.h"
#include "calls/webrtc_adapter.h"

namespace kiv::messenger::testing {

class FakeMediaNetwork;

class FakeAudioTrack : public RtcAudioTrack {
 public:
  bool enabled() const override { return enabled_; }
  void setEnabled(bool e) override { enabled_ = e; }

 private:
  bool enabled_ = true;
};

class FakeMediaStream : public RtcMediaStream {
 public:
  FakeMediaStream() : track_(std::make_shared<FakeAudioTrack>()) {}
  std::vector<std::shared_ptr<RtcAudioTrack>> audioTracks() override { return {track_}; }
  std::vector<std::shared_ptr<MediaVideoTrack>> videoTracks() override { return {}; }
  QCoro::Task<> dispose() override {
    ++disposeCount;
    co_return;
  }
  bool released() const { return disposeCount > 0; }
  bool trackEnabled() const { return track_->enabled(); }
  int disposeCount = 0;

 private:
  std::shared_ptr<FakeAudioTrack> track_;
};

class FakePeerConnection : public RtcPeerConnection,
                           public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(int id, IceServerList servers, std::shared_ptr<FakeMediaNetwork> network)
      : id(id), iceServers(std::move(servers)), network_(std::move(network)) {}

  QCoro::Task<RtcSdp> createOffer(bool iceRestart) override;
  QCoro::Task<RtcSdp> createAnswer() override;
  QCoro::Task<> setLocalDescription(RtcSdp d) override;
  QCoro::Task<> setRemoteDescription(RtcSdp d) override;
  QCoro::Task<> addIceCandidate(RtcIce c) override;
  QCoro::Task<> addLocalStream(std::shared_ptr<RtcMediaStream> s) override;
  QCoro::Task<std::shared_ptr<RtcVideoSender>> addVideoTrack(
      std::shared_ptr<RtcMediaStream>) override {
    co_return std::shared_ptr<RtcVideoSender>();
  }
  QCoro::Task<> removeVideoSender(std::shared_ptr<RtcVideoSender>) override { co_return; }
  QCoro::Task<> close() override;

  // Scripted engine events.
  void emitCandidate(std::string line);
  void setState(RtcConnState s);

  const int id;
  IceServerList iceServers;
  std::vector<RtcSdp> localDescriptions;
  std::vector<RtcSdp> remoteDescriptions;
  std::vector<RtcIce> addedCandidates;
  std::vector<std::shared_ptr<RtcMediaStream>> streams;
  int restartOffers = 0;
  bool closed = false;
  bool failSetRemote = false;
  bool linked = false;

 private:
  std::string sdpFor(const char* kind) const;
  std::shared_ptr<FakeMediaNetwork> network_;
};

// The peer connections of linked fakes, by id.
class FakeMediaNetwork {
 public:
  int nextId() { return ++lastId_; }
  void add(const std::shared_ptr<FakePeerConnection>& pc) { pcs_[pc->id] = pc; }
  // Connects `pc` and its peer once each holds the other's description.
  void tryLink(const std::shared_ptr<FakePeerConnection>& pc);

 private:
  int lastId_ = 0;
  std::map<int, std::weak_ptr<FakePeerConnection>> pcs_;
};

class FakeWebRtcAdapter : public WebRtcAdapter {
 public:
  explicit FakeWebRtcAdapter(std::shared_ptr<FakeMediaNetwork> network = nullptr)
      : network_(network ? std::move(network) : std::make_shared<FakeMediaNetwork>()) {}

  QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      IceServerList servers) override;
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMediaAudio() override;
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(
      ScreenShareCaps, std::optional<std::string>) override {
    throw ScreenSharePermissionDeniedException("fake");
    co_return std::shared_ptr<RtcMediaStream>();
  }
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() override { co_return {}; }
  QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() override {
    co_return std::shared_ptr<RtcVideoRenderer>();
  }
  QCoro::Task<> setSpeakerphone(bool on) override {
    speakerCalls.push_back(on);
    co_return;
  }

  std::shared_ptr<FakePeerConnection> pc(std::size_t i = 0) const {
    return i < peerConnections.size() ? peerConnections[i] : nullptr;
  }
  std::shared_ptr<FakePeerConnection> lastPc() const {
    return peerConnections.empty() ? nullptr : peerConnections.back();
  }

  bool micDenied = false;
  // While set and not completed, the microphone request waits for it.
  std::optional<async::Completion<>> micGate;
  std::vector<std::shared_ptr<FakePeerConnection>> peerConnections;
  std::vector<std::shared_ptr<FakeMediaStream>> streams;
  std::vector<bool> speakerCalls;

 private:
  std::shared_ptr<FakeMediaNetwork> network_;
};

class FakeCallRpc : public CallRpc {
 public:
  struct Sent {
    std::string callId;
    proto::CallEventType type;
    std::string partyId;
    std::int64_t roomId;
    CallEventExtras extras;
  };

  QCoro::Task<> sendCallEvent(std::string callId, proto::CallEventType type,
                              std::string partyId, std::int64_t roomId,
                              CallEventExtras extras) override;
  QCoro::Task<proto::TurnCredentials> getTurnCredentials() override;

  std::vector<Sent> sent;
  // Sends of these types wait for the completion before they are recorded.
  std::map<proto::CallEventType, async::Completion<>> holds;
  // Sends of these types fail this many more times.
  std::map<proto::CallEventType, int> failures;
  std::exception_ptr failWith;  // the failure thrown (a runtime_error when null)
  std::optional<proto::TurnCredentials> turn;  // absent: the request fails
  std::exception_ptr turnFailure;
  int turnRequests = 0;

  std::vector<Sent> ofType(proto::CallEventType t) const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.type == t) out.push_back(s);
    return out;
  }
};

}  // namespace kiv::messenger::testing
