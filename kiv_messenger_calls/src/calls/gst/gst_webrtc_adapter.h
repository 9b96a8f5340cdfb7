#pragma once
// The WebRTC adapter over GStreamer's webrtcbin. One adapter runs one pipeline: a single
// microphone capture shared by every peer connection through a tee, and one mixer that plays
// the remote audio of every connection through the echo canceller's probe into one sink.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "async/scheduler.h"
#include "calls/gst/engine_tables.h"
#include "calls/webrtc_adapter.h"
#include "errors/error_reporter.h"

class QWidget;

namespace kiv::messenger {

// Where the adapter's audio comes from and goes to. The program keeps the defaults (the
// system's source and sink); tests pass a live tone and a synchronised fake sink.
struct GstMediaOptions {
  // Factory of the microphone element; "audiotestsrc" plays a tone of `toneHz`.
  std::string micElement = "autoaudiosrc";
  double toneHz = 440.0;
  // Factory of the playback sink ("fakesink" is run synchronised to the clock).
  std::string sinkElement = "autoaudiosink";
  // Addresses ICE gathers host candidates on; empty: every interface.
  std::vector<std::string> localAddresses;
  // How long the microphone, or a screen capture, may take to deliver its first buffer.
  std::chrono::milliseconds micStartTimeout{4000};
  // How long starting or stopping elements may take; an audio server that does not answer
  // holds a state change for as long as it likes, off the UI thread.
  std::chrono::milliseconds stateChangeTimeout{5000};
};

class RealWebRtcAdapter final : public WebRtcAdapter {
 public:
  RealWebRtcAdapter(std::shared_ptr<ErrorReporter> reporter, GstMediaOptions options = {},
                    async::Scheduler& scheduler = async::Scheduler::real());
  ~RealWebRtcAdapter() override;

  QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      IceServerList iceServers) override;
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMediaAudio() override;
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(
      ScreenShareCaps caps, std::optional<std::string> sourceId) override;
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() override;
  QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() override;
  QCoro::Task<> setSpeakerphone(bool on) override;

  // The engine's statistics of a connection of this adapter, raw and as the diagnostics read
  // them; empty for a closed or foreign connection.
  static QCoro::Task<std::vector<gstengine::EngineStat>> engineStats(RtcPeerConnection& pc);
  static QCoro::Task<std::vector<RtcStatsReport>> stats(RtcPeerConnection& pc);
  // The diagnostics collector of a connection of this adapter, or null.
  static CallMediaCollector* collector(RtcPeerConnection& pc);
  // A renderer of this adapter: its view (the newest frame letterboxed, never mirrored; owned
  // by `parent`), the frame it shows and how many it has shown.
  static QWidget* buildView(RtcVideoRenderer& renderer, QWidget* parent = nullptr);
  static QImage lastFrame(RtcVideoRenderer& renderer);
  static int framesShown(RtcVideoRenderer& renderer);
  // Elements in the adapter's pipeline (0 before its first use), to see closing leaves none.
  int elementCount() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kiv::messenger
