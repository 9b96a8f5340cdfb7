#pragma once
// Driving the GStreamer engine in tests: awaiting its tasks on real time, options that play a
// live tone into a synchronised fake sink with host candidates on loopback only, and peers
// signalled directly to each other.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "async/detach.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/gst/gst_webrtc_adapter.h"
#include "errors/error_reporter.h"

namespace kiv::messenger::gsttest {

// How long a wait for media that should come may take before the run counts as hung. Real
// media on a loaded machine (sanitizers, many tests beside) is many times slower than alone, so
// this only stops a run that would never end.
inline constexpr std::chrono::seconds kHangGuard{90};

template <class T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = kHangGuard) {
  auto out = async::testing::capture(std::move(task));
  if (!async::testing::runUntil([&] { return out->done; }, limit)) {
    throw std::runtime_error("timed out");
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Each peer a different pitch, so no canceller takes one for the other's echo.
inline GstMediaOptions toneOptions(double hz) {
  GstMediaOptions o;
  o.micElement = "audiotestsrc";
  o.toneHz = hz;
  o.sinkElement = "fakesink";
  o.localAddresses = {"127.0.0.1"};
  return o;
}

// One adapter with one connection and its microphone.
struct Side {
  explicit Side(double hz) : adapter(reporter, toneOptions(hz), scheduler) {}
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  RealWebRtcAdapter adapter;
  std::shared_ptr<RtcPeerConnection> pc;
  std::shared_ptr<RtcMediaStream> mic;
  std::optional<RtcConnState> state;
  bool everConnected = false;
  std::string firstOffer;  // the first offer this side made

  void watchState() {
    everConnected = false;
    pc->onConnectionState = [this](RtcConnState s) {
      state = s;
      everConnected = everConnected || s == RtcConnState::connected;
    };
  }
  void open() {
    pc = await(adapter.createPeerConnection({}));
    watchState();
    mic = await(adapter.getUserMediaAudio());
  }
  CallStatsSnapshot sample() { return sampleFromStats(await(RealWebRtcAdapter::stats(*pc))); }
};

inline void trickle(Side& from, Side& to) {
  from.pc->onIceCandidate = [&to](const RtcIce& ice) {
    async::detach(to.pc->addIceCandidate(ice));
  };
}

// One offer/answer round; `beforeAnswer` runs once the answerer holds the offer.
inline RtcSdp negotiate(Side& offerer, Side& answerer,
                        const std::function<void()>& beforeAnswer = {}) {
  RtcSdp offer = await(offerer.pc->createOffer(false));
  if (offerer.firstOffer.empty()) offerer.firstOffer = offer.sdp;
  await(offerer.pc->setLocalDescription(offer));
  await(answerer.pc->setRemoteDescription(offer));
  if (beforeAnswer) beforeAnswer();
  RtcSdp answer = await(answerer.pc->createAnswer());
  EXPECT_EQ(answer.type, SdpType::answer);
  await(answerer.pc->setLocalDescription(answer));
  await(offerer.pc->setRemoteDescription(answer));
  return offer;
}

// The caller offers its microphone, the callee answers with its own; candidates trickle both
// ways until both sides are connected.
inline void connect(Side& caller, Side& callee, const std::function<void()>& beforeAnswer = {}) {
  using namespace std::chrono_literals;
  trickle(caller, callee);
  trickle(callee, caller);
  await(caller.pc->addLocalStream(caller.mic));
  negotiate(caller, callee, [&] {
    if (beforeAnswer) beforeAnswer();
    await(callee.pc->addLocalStream(callee.mic));
  });
  ASSERT_TRUE(async::testing::runUntil(
      [&] { return caller.everConnected && callee.everConnected; }, kHangGuard));
}

// The side receives audio louder than `above` (linear).
inline bool hears(Side& side, double above) {
  using namespace std::chrono_literals;
  return async::testing::runUntil(
      [&] {
        const auto s = side.sample();
        return s.receivedPackets.value_or(0) > 0 && s.receivedLevel.value_or(0) > above;
      },
      kHangGuard);
}

// The real engine, remembering the connections it made so the test can read their statistics.
class WatchedAdapter final : public WebRtcAdapter {
 public:
  WatchedAdapter(std::shared_ptr<ErrorReporter> reporter, double hz, async::Scheduler& scheduler)
      : real_(std::move(reporter), toneOptions(hz), scheduler) {}

  QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      IceServerList servers) override {
    auto creating = real_.createPeerConnection(std::move(servers));
    auto pc = co_await creating;
    connections.push_back(pc);
    co_return pc;
  }
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMediaAudio() override {
    return real_.getUserMediaAudio();
  }
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(
      ScreenShareCaps caps, std::optional<std::string> sourceId) override {
    return real_.getDisplayMedia(caps, std::move(sourceId));
  }
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() override {
    return real_.listScreenShareSources();
  }
  QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() override {
    return real_.createVideoRenderer();
  }
  QCoro::Task<> setSpeakerphone(bool on) override { return real_.setSpeakerphone(on); }

  std::vector<std::weak_ptr<RtcPeerConnection>> connections;

 private:
  RealWebRtcAdapter real_;
};

}  // namespace kiv::messenger::gsttest
