#pragma once
// A scriptable WebRTC adapter and call RPC for tests. Linked fakes (one FakeMediaNetwork)
// connect two peer connections once each holds the other's description.
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/completion.h"
#include "calls/call_rpc.h"
#include "calls/conference_rpc.h"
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

class FakeVideoTrack : public MediaVideoTrack {
 public:
  std::string id() const override { return "screen"; }
};

class FakeMediaStream : public RtcMediaStream {
 public:
  // A screen capture carries one video track and no audio.
  explicit FakeMediaStream(bool video = false)
      : track_(std::make_shared<FakeAudioTrack>()),
        video_(video ? std::make_shared<FakeVideoTrack>() : nullptr) {}
  std::vector<std::shared_ptr<RtcAudioTrack>> audioTracks() override {
    if (video_) return {};
    return {track_};
  }
  std::vector<std::shared_ptr<MediaVideoTrack>> videoTracks() override {
    if (video_) return {video_};
    return {};
  }
  QCoro::Task<> dispose() override {
    ++disposeCount;
    co_return;
  }
  bool released() const { return disposeCount > 0; }
  bool trackEnabled() const { return track_->enabled(); }
  int disposeCount = 0;

 private:
  std::shared_ptr<FakeAudioTrack> track_;
  std::shared_ptr<FakeVideoTrack> video_;
};

class FakeVideoSender : public RtcVideoSender {
 public:
  QCoro::Task<> applyScreenShareCaps(ScreenShareCaps caps) override {
    appliedCaps.push_back(caps);
    co_return;
  }
  std::vector<ScreenShareCaps> appliedCaps;
};

class FakeVideoRenderer : public RtcVideoRenderer {
 public:
  void setSrcObject(std::shared_ptr<RtcMediaStream> stream) override { source = std::move(stream); }
  QCoro::Task<> initialize() override { co_return; }
  QCoro::Task<> dispose() override {
    disposed = true;
    co_return;
  }
  std::shared_ptr<RtcMediaStream> source;
  bool disposed = false;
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
  // A sender for a stream with video; the linked peer hears of the video at once.
  QCoro::Task<std::shared_ptr<RtcVideoSender>> addVideoTrack(
      std::shared_ptr<RtcMediaStream> stream) override;
  QCoro::Task<> removeVideoSender(std::shared_ptr<RtcVideoSender> sender) override {
    removedSenders.push_back(std::move(sender));
    co_return;
  }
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
  std::vector<std::shared_ptr<FakeVideoSender>> videoSenders;
  std::vector<std::shared_ptr<RtcVideoSender>> removedSenders;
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
  // The connection linked with `pc`, if any.
  std::shared_ptr<FakePeerConnection> peerOf(const FakePeerConnection& pc) const;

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
  // Refused unless screenAllowed.
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(
      ScreenShareCaps caps, std::optional<std::string> sourceId) override;
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() override { co_return {}; }
  QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() override;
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
  bool screenAllowed = false;
  std::vector<ScreenShareCaps> displayCaps;
  std::vector<std::shared_ptr<FakeMediaStream>> captures;
  // Renderer creation: waits for the gate while set, fails this many more times.
  std::optional<async::Completion<>> rendererGate;
  int rendererFailures = 0;
  int rendererRequests = 0;
  std::vector<std::shared_ptr<FakeVideoRenderer>> renderers;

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

// The server's group-call methods, scripted: each call is recorded as "<method>:<room>".
class FakeConferenceRpc : public ConferenceRpc {
 public:
  QCoro::Task<proto::ConferenceState> joinConference(std::int64_t roomId,
                                                     std::string partyId) override;
  QCoro::Task<> leaveConference(std::int64_t roomId) override;
  QCoro::Task<std::optional<proto::ConferenceState>> getConference(std::int64_t roomId) override;
  QCoro::Task<proto::ConferenceState> startScreenShare(std::int64_t roomId,
                                                       std::string partyId) override;
  QCoro::Task<> stopScreenShare(std::int64_t roomId) override;

  std::size_t count(const std::string& call) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;
  // The answer of joinConference (the caller's party is not added by itself).
  proto::ConferenceState joined{};
  // Joins fail with these first, in order (null: a runtime_error).
  std::deque<std::exception_ptr> joinFailures;
  std::optional<async::Completion<>> joinGate;
  std::optional<proto::ConferenceState> current;  // getConference
  std::optional<async::Completion<>> getGate;
  bool getFails = false;
  std::exception_ptr shareFailure;
  std::optional<async::Completion<>> shareGate;
};

}  // namespace kiv::messenger::testing
