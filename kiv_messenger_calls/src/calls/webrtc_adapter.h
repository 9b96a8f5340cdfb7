#pragma once
// The only way the call code reaches a WebRTC engine: peer connections, the microphone,
// screen capture and renderers behind small interfaces, with plain values for descriptions
// and candidates. The engine's implementation lives elsewhere; tests use a scriptable fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {

enum class SdpType { offer, answer };
// "offer" or "answer", as the engine writes the type.
const char* sdpTypeName(SdpType type);
// From the engine: "answer" gives answer, anything else offer.
SdpType sdpTypeFromName(const std::string& name);

struct RtcSdp {
  SdpType type = SdpType::offer;
  std::string sdp;
  friend bool operator==(const RtcSdp&, const RtcSdp&) = default;
};

struct RtcIce {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  friend bool operator==(const RtcIce&, const RtcIce&) = default;
};

enum class RtcConnState { connecting, connected, disconnected, failed, closed };

// One entry of the ICE server list: "urls" and, for TURN, "username" and "credential".
// The credential pair never reaches a log or a text form.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};
using IceServerList = std::vector<IceServer>;

// The fixed screen-share limits: captured at most 1280x720 at 15 frames per second, sent at
// most at 800000 bits per second.
struct ScreenShareCaps {
  int maxWidth = 1280;
  int maxHeight = 720;
  int maxFrameRate = 15;
  int maxBitrate = 800000;
};
inline constexpr ScreenShareCaps kScreenShareCaps{};

struct ScreenShareSource {
  std::string id;
  std::string name;
  bool isWindow = false;
};

// The microphone could not be opened (refused or missing).
class MicPermissionDeniedException : public std::runtime_error {
 public:
  explicit MicPermissionDeniedException(const std::string& cause)
      : std::runtime_error("MicPermissionDeniedException(доступ к микрофону запрещён: " + cause +
                           ")") {}
};

class ScreenSharePermissionDeniedException : public std::runtime_error {
 public:
  explicit ScreenSharePermissionDeniedException(const std::string& cause)
      : std::runtime_error(
            "ScreenSharePermissionDeniedException(захват экрана не начат: " + cause + ")") {}
};

class RtcAudioTrack {
 public:
  virtual ~RtcAudioTrack() = default;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
};

class MediaVideoTrack {
 public:
  virtual ~MediaVideoTrack() = default;
  virtual std::string id() const = 0;
};

class RtcMediaStream {
 public:
  virtual ~RtcMediaStream() = default;
  virtual std::vector<std::shared_ptr<RtcAudioTrack>> audioTracks() = 0;
  virtual std::vector<std::shared_ptr<MediaVideoTrack>> videoTracks() = 0;
  // Stops every track, then releases the stream.
  virtual QCoro::Task<> dispose() = 0;
};

class RtcVideoSender {
 public:
  virtual ~RtcVideoSender() = default;
  // Failures are swallowed; the sender then stays as it was.
  virtual QCoro::Task<> applyScreenShareCaps(ScreenShareCaps caps) = 0;
};

class RtcVideoRenderer {
 public:
  virtual ~RtcVideoRenderer() = default;
  virtual void setSrcObject(std::shared_ptr<RtcMediaStream> stream) = 0;
  virtual QCoro::Task<> initialize() = 0;
  virtual QCoro::Task<> dispose() = 0;
};

class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;

  // Descriptions come back tuned (Opus parameters, video bandwidth).
  virtual QCoro::Task<RtcSdp> createOffer(bool iceRestart = false) = 0;
  virtual QCoro::Task<RtcSdp> createAnswer() = 0;
  virtual QCoro::Task<> setLocalDescription(RtcSdp description) = 0;
  virtual QCoro::Task<> setRemoteDescription(RtcSdp description) = 0;
  virtual QCoro::Task<> addIceCandidate(RtcIce candidate) = 0;
  virtual QCoro::Task<> addLocalStream(std::shared_ptr<RtcMediaStream> stream) = 0;
  // Null when the stream has no video track.
  virtual QCoro::Task<std::shared_ptr<RtcVideoSender>> addVideoTrack(
      std::shared_ptr<RtcMediaStream> stream) = 0;
  virtual QCoro::Task<> removeVideoSender(std::shared_ptr<RtcVideoSender> sender) = 0;
  // Flushes the diagnostics, then ends the connection; failures are swallowed.
  virtual QCoro::Task<> close() = 0;

  // Callback slots, set by the controllers; empty at start.
  std::function<void(const RtcIce&)> onIceCandidate;
  std::function<void(RtcConnState)> onConnectionState;
  std::function<void()> onRemoteTrack;
  std::function<void(std::shared_ptr<RtcMediaStream>)> onRemoteVideoStream;
};

class WebRtcAdapter {
 public:
  virtual ~WebRtcAdapter() = default;
  virtual QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      IceServerList iceServers) = 0;
  // Throws MicPermissionDeniedException on any failure.
  virtual QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMediaAudio() = 0;
  // Throws ScreenSharePermissionDeniedException on any failure.
  virtual QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(
      ScreenShareCaps caps, std::optional<std::string> sourceId) = 0;
  virtual QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() = 0;
  virtual QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() = 0;
  // Desktop audio has no loudspeaker route: implementations may complete at once.
  virtual QCoro::Task<> setSpeakerphone(bool on) = 0;
};

}  // namespace kiv::messenger
