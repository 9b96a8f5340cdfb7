// What the media engine costs the process: a full mesh of four adapters on loopback (twelve
// peer connections) carrying test tones, then the same with one adapter sharing its screen,
// each beside a floor of the same media chains without the WebRTC engine (capture, encode,
// decode, sink), run in the same process. Reported per run: process CPU time over the whole
// run and peak resident memory ("peak_rss_mb"). Screen sharing needs an X display
// (xvfb-run); without one only the audio runs.
#include <benchmark/benchmark.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "async/detach.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "calls/gst/gst_webrtc_adapter.h"
#include "errors/error_reporter.h"

// As in the engine's tests: GLib's plug-in loader and OpenSSL's per-thread state of the DTLS
// threads stay for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libcrypto.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace {

using namespace std::chrono_literals;
using namespace kiv::messenger;
namespace t = kiv::async::testing;

std::chrono::milliseconds runLength() {
  return qv::bench::smokeFlag() ? 1s : 20s;
}

bool haveDisplay() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Resets the kernel's peak-RSS mark, so each run reports its own.
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peakRssMb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    std::getline(in, key);
  }
  return 0;
}

// Runs the event loop for `length`, asleep between events (the tests' polling loop would add a
// busy core to every figure).
void idle(std::chrono::milliseconds length) {
  QEventLoop loop;
  QTimer::singleShot(length, &loop, &QEventLoop::quit);
  loop.exec();
}

template <class T>
T await(QCoro::Task<T> task) {
  auto out = t::capture(std::move(task));
  if (!t::runUntil([&] { return out->done; }, 20s)) throw std::runtime_error("timed out");
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

GstMediaOptions toneOptions(double hz) {
  GstMediaOptions o;
  o.micElement = "audiotestsrc";
  o.toneHz = hz;
  o.sinkElement = "fakesink";
  o.localAddresses = {"127.0.0.1"};
  return o;
}

struct Peer {
  explicit Peer(double hz)
      : adapter(std::make_shared<RecordingErrorReporter>(), toneOptions(hz)) {}
  RealWebRtcAdapter adapter;
  std::shared_ptr<RtcMediaStream> mic;
};

struct Link {
  std::shared_ptr<RtcPeerConnection> offerer;
  std::shared_ptr<RtcPeerConnection> answerer;
  bool connectedA = false;
  bool connectedB = false;
};

void negotiate(Link& l) {
  RtcSdp offer = await(l.offerer->createOffer(false));
  await(l.offerer->setLocalDescription(offer));
  await(l.answerer->setRemoteDescription(offer));
  RtcSdp answer = await(l.answerer->createAnswer());
  await(l.answerer->setLocalDescription(answer));
  await(l.offerer->setRemoteDescription(answer));
}

// Four adapters, each connected to the three others; with `share`, the first sends its screen
// to the others, who render it.
void runMesh(benchmark::State& state, bool share) {
  for (auto _ : state) {
    // Only the steady run counts: setting up and closing the mesh are left out.
    state.PauseTiming();
    resetPeakRss();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
      peers.push_back(std::make_unique<Peer>(330.0 + 110.0 * i));
      peers.back()->mic = await(peers.back()->adapter.getUserMediaAudio());
    }
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) {
        auto l = std::make_unique<Link>();
        l->offerer = await(peers[i]->adapter.createPeerConnection({}));
        l->answerer = await(peers[j]->adapter.createPeerConnection({}));
        Link* raw = l.get();
        l->offerer->onIceCandidate = [raw](const RtcIce& ice) {
          kiv::async::detach(raw->answerer->addIceCandidate(ice));
        };
        l->answerer->onIceCandidate = [raw](const RtcIce& ice) {
          kiv::async::detach(raw->offerer->addIceCandidate(ice));
        };
        l->offerer->onConnectionState = [raw](RtcConnState s) {
          raw->connectedA = raw->connectedA || s == RtcConnState::connected;
        };
        l->answerer->onConnectionState = [raw](RtcConnState s) {
          raw->connectedB = raw->connectedB || s == RtcConnState::connected;
        };
        await(l->offerer->addLocalStream(peers[i]->mic));
        RtcSdp offer = await(l->offerer->createOffer(false));
        await(l->offerer->setLocalDescription(offer));
        await(l->answerer->setRemoteDescription(offer));
        await(l->answerer->addLocalStream(peers[j]->mic));
        RtcSdp answer = await(l->answerer->createAnswer());
        await(l->answerer->setLocalDescription(answer));
        await(l->offerer->setRemoteDescription(answer));
        links.push_back(std::move(l));
      }
    }
    if (!t::runUntil(
            [&] {
              for (auto& l : links) {
                if (!l->connectedA || !l->connectedB) return false;
              }
              return true;
            },
            20s)) {
      state.SkipWithError("the mesh did not connect");
      return;
    }
    std::shared_ptr<RtcMediaStream> screen;
    std::vector<std::shared_ptr<RtcVideoRenderer>> renderers;
    if (share) {
      screen = await(peers[0]->adapter.getDisplayMedia(kScreenShareCaps, std::nullopt));
      // The first adapter offers in its three links (0-1, 0-2, 0-3).
      for (int k = 0; k < 3; ++k) {
        Link& l = *links[static_cast<std::size_t>(k)];
        auto renderer = await(peers[static_cast<std::size_t>(k + 1)]->adapter.createVideoRenderer());
        RtcVideoRenderer* r = renderer.get();
        l.answerer->onRemoteVideoStream = [r](std::shared_ptr<RtcMediaStream> s) {
          r->setSrcObject(std::move(s));
        };
        renderers.push_back(renderer);
        await(l.offerer->addVideoTrack(screen));
        negotiate(l);
      }
    }
    state.ResumeTiming();
    idle(runLength());
    state.PauseTiming();
    state.counters["peak_rss_mb"] = peakRssMb();
    for (auto& r : renderers) await(r->dispose());
    if (screen) await(screen->dispose());
    for (auto& l : links) {
      await(l->offerer->close());
      await(l->answerer->close());
    }
    for (auto& p : peers) await(p->mic->dispose());
    state.ResumeTiming();
  }
}

GstElement* element(GstElement* bin, const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr) throw std::runtime_error(std::string("missing element ") + factory);
  gst_bin_add(GST_BIN(bin), e);
  return e;
}

// The floor: per adapter its capture and encode, and for each of the three others a decode
// into a synchronised sink; with `share`, one screen capture encoded once and decoded three
// times. Every peer must hear and see the others, so no call carries the same media with less.
void runFloor(benchmark::State& state, bool share) {
  for (auto _ : state) {
    state.PauseTiming();
    resetPeakRss();
    GstElement* pipeline = gst_pipeline_new("floor");
    for (int i = 0; i < 4; ++i) {
      GstElement* src = element(pipeline, "audiotestsrc");
      g_object_set(src, "is-live", TRUE, "freq", 330.0 + 110.0 * i, "samplesperbuffer", 480,
                   nullptr);
      GstElement* convert = element(pipeline, "audioconvert");
      GstElement* resample = element(pipeline, "audioresample");
      GstElement* enc = element(pipeline, "opusenc");
      g_object_set(enc, "bitrate", 24000, "inband-fec", TRUE, "dtx", TRUE, nullptr);
      GstElement* tee = element(pipeline, "tee");
      gst_element_link_many(src, convert, resample, enc, tee, nullptr);
      for (int k = 0; k < 3; ++k) {
        GstElement* q = element(pipeline, "queue");
        GstElement* dec = element(pipeline, "opusdec");
        GstElement* conv = element(pipeline, "audioconvert");
        GstElement* sink = element(pipeline, "fakesink");
        g_object_set(sink, "sync", TRUE, nullptr);
        gst_element_link_many(tee, q, dec, conv, sink, nullptr);
      }
    }
    if (share) {
      GstElement* src = element(pipeline, "ximagesrc");
      g_object_set(src, "use-damage", FALSE, nullptr);
      GstElement* convert = element(pipeline, "videoconvert");
      GstElement* scale = element(pipeline, "videoscale");
      GstElement* rate = element(pipeline, "videorate");
      GstElement* caps = element(pipeline, "capsfilter");
      GstCaps* c = gst_caps_from_string(
          "video/x-raw,format=I420,width=1280,height=720,framerate=15/1,pixel-aspect-ratio=1/1");
      g_object_set(caps, "caps", c, nullptr);
      gst_caps_unref(c);
      GstElement* enc = element(pipeline, "vp8enc");
      g_object_set(enc, "deadline", static_cast<gint64>(1), "cpu-used", 8, "lag-in-frames", 0,
                   "target-bitrate", 800000, nullptr);
      GstElement* tee = element(pipeline, "tee");
      gst_element_link_many(src, convert, scale, rate, caps, enc, tee, nullptr);
      for (int k = 0; k < 3; ++k) {
        GstElement* q = element(pipeline, "queue");
        GstElement* dec = element(pipeline, "vp8dec");
        GstElement* conv = element(pipeline, "videoconvert");
        GstElement* sink = element(pipeline, "fakesink");
        gst_element_link_many(tee, q, dec, conv, sink, nullptr);
      }
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    state.ResumeTiming();
    idle(runLength());
    state.PauseTiming();
    state.counters["peak_rss_mb"] = peakRssMb();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    state.ResumeTiming();
  }
}

void BM_FloorAudio(benchmark::State& state) { runFloor(state, false); }
void BM_MeshAudio(benchmark::State& state) { runMesh(state, false); }
void BM_FloorScreen(benchmark::State& state) { runFloor(state, true); }
void BM_MeshScreen(benchmark::State& state) { runMesh(state, true); }

// Run names carry the fixed iteration count and the process-wide CPU clock.
#define QV_MEDIA_RUN(name) name "/iterations:1/repeats:1/process_time"
QV_BENCH_RATIO(QV_MEDIA_RUN("BM_MeshAudio"), QV_MEDIA_RUN("BM_FloorAudio"),
               "the same tones through plain GStreamer chains: per adapter an Opus encode, three "
               "decodes into synced sinks");
QV_BENCH_RATIO(QV_MEDIA_RUN("BM_MeshScreen"), QV_MEDIA_RUN("BM_FloorScreen"),
               "the audio chains plus one screen capture VP8-encoded once and decoded three "
               "times, no WebRTC");

void registerAll() {
  // Whole runs of fixed length: one iteration each, process CPU time over every thread.
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Repetitions(1)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("BM_FloorAudio", BM_FloorAudio);
  add("BM_MeshAudio", BM_MeshAudio);
  if (haveDisplay()) {
    add("BM_FloorScreen", BM_FloorScreen);
    add("BM_MeshScreen", BM_MeshScreen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  }
  // Under xvfb-run the screen is captured from the X display; elsewhere offscreen, audio only.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
  }
  QApplication app(argc, argv);
  gst_init(nullptr, nullptr);
  qv::bench::detectSmoke(argc, argv);
  registerAll();
  return qv::bench::runWithRatios(argc, argv);
}
