// The GStreamer engine: its translation tables, and real media between adapters in one process
// on loopback, from test tones into fake sinks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gst/gst.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <nlohmann/json.hpp>


#include "async/detach.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/gst/engine_tables.h"
#include "calls/gst/gst_webrtc_adapter.h"
#include "calls/sdp_lines.h"
#include "kiv_messenger_calls/tests/gst_test_support.h"

// GLib keeps a buffer it allocates while the GStreamer plug-ins load for the life of the
// process, and OpenSSL keeps per-thread error queues and random generators of the DTLS
// streaming threads, which end without OpenSSL's thread clean-up: those are let go.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libcrypto.so\n";
}
// The slow unwinder sees past GLib's frames, down to the initialiser.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using gstengine::EngineStat;
namespace t = kiv::async::testing;

// ---- tables ---------------------------------------------------------------------------------

TEST(GstEngineTables, IceServerUris) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::string user = "1700000000:alice";
  const std::string pass = "a+b/c=d";
  const Case cases[] = {
      {"turn:turn.example.org:3478",
       "turn://1700000000%3Aalice:a%2Bb%2Fc%3Dd@turn.example.org:3478"},
      {"turn:turn.example.org:3478?transport=udp",
       "turn://1700000000%3Aalice:a%2Bb%2Fc%3Dd@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:5349?transport=tcp",
       "turns://1700000000%3Aalice:a%2Bb%2Fc%3Dd@turn.example.org:5349?transport=tcp"},
      {"turn:[2001:db8::1]:3478", "turn://1700000000%3Aalice:a%2Bb%2Fc%3Dd@[2001:db8::1]:3478"},
      {"turn:turn.example.org", "turn://1700000000%3Aalice:a%2Bb%2Fc%3Dd@turn.example.org"},
      {"turn:turn.example.org:0", std::nullopt},
      {"turn:turn.example.org:99999", std::nullopt},
      {"turn::3478", std::nullopt},
      {"turn:host:3478?transport=sctp", std::nullopt},
      {"stun:turn.example.org:3478", std::nullopt},
      {"http://turn.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gstengine::turnServerUri(c.url, user, pass), c.expected) << c.url;
  }
  EXPECT_EQ(gstengine::stunServerUri("stun:stun.example.org:19302"),
            "stun://stun.example.org:19302");
  EXPECT_EQ(gstengine::stunServerUri("stun:"), std::nullopt);
  EXPECT_EQ(gstengine::stunServerUri("turn:h:1"), std::nullopt);
}

TEST(GstEngineTables, StatesLevelsAndMids) {
  const std::pair<int, RtcConnState> states[] = {
      {0, RtcConnState::connecting}, {1, RtcConnState::connecting},
      {2, RtcConnState::connected},  {3, RtcConnState::disconnected},
      {4, RtcConnState::failed},     {5, RtcConnState::closed},
  };
  for (auto [engine, ours] : states) EXPECT_EQ(gstengine::connStateFromEngine(engine), ours);

  const std::pair<double, double> levels[] = {
      {0.0, 1.0},  {-20.0, 0.1},  {-6.0, 0.501187},
      {-700.0, 0.0}, {-std::numeric_limits<double>::infinity(), 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0}, {3.0, 1.0},
  };
  for (auto [db, linear] : levels) EXPECT_NEAR(gstengine::dbToLinear(db), linear, 1e-5) << db;

  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0 video1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  EXPECT_EQ(gstengine::midOfMLine(sdp, 0), "audio0");
  EXPECT_EQ(gstengine::midOfMLine(sdp, 1), "video1");
  EXPECT_EQ(gstengine::midOfMLine(sdp, 2), std::nullopt);
  EXPECT_EQ(gstengine::midOfMLine(sdp, 3), std::nullopt);
  EXPECT_EQ(gstengine::midOfMLine(sdp, -1), std::nullopt);
  EXPECT_EQ(gstengine::mLineOfMid(sdp, "video1"), 1);
  EXPECT_EQ(gstengine::mLineOfMid(sdp, "audio0"), 0);
  EXPECT_EQ(gstengine::mLineOfMid(sdp, "nope"), std::nullopt);
  EXPECT_EQ(gstengine::mLineOfMid(sdp, ""), std::nullopt);
  // The session-level group line names mids too; only m-line sections count.
  EXPECT_EQ(gstengine::mLineOfMid("v=0\na=mid:x\nm=audio 9 RTP 0\na=mid:y\n", "x"), std::nullopt);
}

TEST(GstEngineTables, ScreenSourcesAndPictureSizes) {
  using gstengine::SourceRef;
  const std::pair<std::string, std::optional<SourceRef>> ids[] = {
      {gstengine::screenSourceId(0), SourceRef{false, 0}},
      {gstengine::windowSourceId(0x3a00007), SourceRef{true, 0x3a00007}},
      {"screen:2", SourceRef{false, 2}},
      {"window:0", std::nullopt},
      {"window:", std::nullopt},
      {"window:-5", std::nullopt},
      {"window:+5", std::nullopt},
      {"window: 5", std::nullopt},
      {"window:5 ", std::nullopt},
      {"window:5;rm", std::nullopt},
      {"window:99999999999999999999999", std::nullopt},
      {"screen", std::nullopt},
      {"display:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, ref] : ids) EXPECT_EQ(gstengine::parseSourceId(id), ref) << id;

  using gstengine::PictureSize;
  const std::pair<PictureSize, PictureSize> fits[] = {
      {{1920, 1080}, {1280, 720}},  {{3840, 2160}, {1280, 720}}, {{1280, 1024}, {900, 720}},
      {{640, 480}, {640, 480}},     {{801, 601}, {800, 600}},    {{5000, 100}, {1280, 26}},
      {{1, 1}, {2, 2}},             {{0, 0}, {2, 2}},
  };
  for (const auto& [in, out] : fits) {
    EXPECT_EQ(gstengine::fitWithin(in.width, in.height, 1280, 720), out)
        << in.width << "x" << in.height;
  }

  using gstengine::PictureRect;
  const std::tuple<PictureSize, PictureSize, PictureRect> boxes[] = {
      {{1280, 720}, {640, 480}, {0, 60, 640, 360}},   // wider than the view: bars above, below
      {{720, 1280}, {640, 480}, {185, 0, 270, 480}},  // taller: bars left and right
      {{320, 180}, {1280, 720}, {0, 0, 1280, 720}},   // scaled up to fill
      {{0, 0}, {640, 480}, {}},
      {{640, 480}, {0, 10}, {}},
  };
  for (const auto& [frame, area, rect] : boxes) {
    EXPECT_EQ(gstengine::letterbox(frame, area), rect) << frame.width << "x" << frame.height;
  }
}

// ---- statistics fixtures ------------------------------------------------------------------------

nlohmann::json toJson(const std::vector<EngineStat>& stats) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : stats) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [k, v] : s.values) {
      std::visit([&](const auto& x) { values[k] = x; }, v);
    }
    out.push_back({{"id", s.id}, {"type", s.type}, {"values", values}});
  }
  return out;
}

std::vector<EngineStat> fromJson(const nlohmann::json& j) {
  std::vector<EngineStat> out;
  for (const auto& e : j) {
    EngineStat s{e.at("id"), e.at("type"), {}};
    for (const auto& [k, v] : e.at("values").items()) {
      if (v.is_boolean()) {
        s.values[k] = v.get<bool>();
      } else if (v.is_number_integer()) {
        s.values[k] = v.get<std::int64_t>();
      } else if (v.is_number()) {
        s.values[k] = v.get<double>();
      } else {
        s.values[k] = v.get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<EngineStat> loadFixture(const std::string& name) {
  std::ifstream in(std::string(QV_CALLS_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  if (!in.good()) return {};
  return fromJson(nlohmann::json::parse(in));
}

TEST(GstEngineTables, NormalisesRecordedStats) {
  // Recorded from the callee of a connected loopback call with the caller's tone arriving.
  const auto raw = loadFixture("gst_stats_connected.json");
  ASSERT_FALSE(raw.empty());
  const auto reports = gstengine::normaliseStats(raw, {0.25, 0.1});
  const CallStatsSnapshot snap = sampleFromStats(reports);
  ASSERT_TRUE(snap.receivedPackets);
  EXPECT_GT(*snap.receivedPackets, 0);
  ASSERT_TRUE(snap.sentPackets);
  EXPECT_GT(*snap.sentPackets, 0);
  EXPECT_EQ(snap.packetsLost.value_or(-1), 0);
  ASSERT_TRUE(snap.jitter);
  EXPECT_LT(*snap.jitter, 0.5) << "jitter must be in seconds";
  EXPECT_EQ(snap.receivedLevel, 0.1);
  EXPECT_EQ(snap.micLevel, 0.25);
  EXPECT_EQ(snap.pairState, "succeeded");
  EXPECT_EQ(snap.localCandidateType, "host");
  EXPECT_EQ(snap.remoteCandidateType, "host");
  // Candidates carry the side the selected pair names them by, whatever the engine typed.
  for (const auto& r : reports) {
    if (r.type == "local-candidate") {
      EXPECT_NE(r.id.find("local"), std::string::npos) << r.id;
    }
    if (r.type == "remote-candidate") {
      EXPECT_NE(r.id.find("remote"), std::string::npos) << r.id;
    }
  }

  // A remote screen share beside the audio: the engine labels its stream "audio" too; the
  // adapter knows it by its SSRC, and its counters never stand for the call's audio, whatever
  // order the entries come in.
  std::vector<EngineStat> withVideo = raw;
  for (const auto& s : raw) {
    if (s.type != "inbound-rtp") continue;
    EngineStat video = s;
    video.id = "rtp-inbound-stream-stats_42";
    video.values["ssrc"] = std::int64_t{42};
    video.values["packets-received"] = std::int64_t{7};
    withVideo.insert(withVideo.begin(), video);
    withVideo.push_back(video);
    break;
  }
  const std::map<std::int64_t, std::string> kinds{{42, "video"}};
  const auto mixed = sampleFromStats(gstengine::normaliseStats(withVideo, {0.25, 0.1}, kinds));
  EXPECT_EQ(mixed.receivedPackets, snap.receivedPackets);
  int videoEntries = 0;
  for (const auto& r : gstengine::normaliseStats(withVideo, {0.25, 0.1}, kinds)) {
    if (r.id != "rtp-inbound-stream-stats_42") continue;
    ++videoEntries;
    EXPECT_EQ(std::get<std::string>(r.values.at("kind")), "video");
    EXPECT_EQ(r.values.count("audioLevel"), 0u);
  }
  EXPECT_EQ(videoEntries, 2);

  // Without levels a healthy call would read as silent; without a selected pair no pair shows.
  const auto bare = sampleFromStats(gstengine::normaliseStats(raw, {}));
  EXPECT_EQ(bare.receivedLevel, std::nullopt);
  EXPECT_EQ(bare.micLevel, std::nullopt);
  std::vector<EngineStat> unselected;
  for (auto s : raw) {
    if (s.type == "transport") s.values.erase("selected-candidate-pair-id");
    unselected.push_back(std::move(s));
  }
  EXPECT_EQ(sampleFromStats(gstengine::normaliseStats(unselected, {})).pairState, std::nullopt);
}

TEST(GstEngineTables, NormalisesStatsBeforeMedia) {
  // Recorded right after the remote description was set: nothing connected, nothing received.
  const auto raw = loadFixture("gst_stats_new.json");
  const auto snap = sampleFromStats(gstengine::normaliseStats(raw, {}));
  EXPECT_EQ(snap.receivedPackets.value_or(0), 0);
  EXPECT_EQ(snap.pairState, std::nullopt);
}

// ---- real media -----------------------------------------------------------------------------

using gsttest::await;
using gsttest::connect;
using gsttest::hears;
using gsttest::kHangGuard;
using gsttest::Side;
using gsttest::toneOptions;

// QV_RECORD_GST_STATS=<dir> re-records the statistics fixtures from these runs.
void recordStats(const char* file, RtcPeerConnection& pc) {
  if (const char* dir = std::getenv("QV_RECORD_GST_STATS")) {
    std::ofstream(std::string(dir) + "/" + file)
        << toJson(await(RealWebRtcAdapter::engineStats(pc))).dump(1);
  }
}

TEST(GstMedia, TwoAdaptersTalkMuteAndReport) {
  Side a(440.0);
  Side b(660.0);
  a.open();
  b.open();
  connect(a, b, [&] { recordStats("gst_stats_new.json", *b.pc); });
  EXPECT_EQ(a.state, RtcConnState::connected);

  ASSERT_TRUE(hears(a, 0.01));
  ASSERT_TRUE(hears(b, 0.01));
  recordStats("gst_stats_connected.json", *b.pc);
  const auto beforeMute = b.sample();
  EXPECT_GT(beforeMute.sentPackets.value_or(0), 0);
  EXPECT_GT(beforeMute.micLevel.value_or(0), 0.01);

  // Muting sends silence: b's received level falls, packets keep arriving.
  a.mic->audioTracks().front()->setEnabled(false);
  EXPECT_FALSE(a.mic->audioTracks().front()->enabled());
  ASSERT_TRUE(t::runUntil([&] { return b.sample().receivedLevel.value_or(1) < 0.001; }, kHangGuard));
  const auto muted = b.sample();
  EXPECT_TRUE(t::runUntil(
      [&] { return b.sample().receivedPackets.value_or(0) > muted.receivedPackets.value_or(0); }));
  a.mic->audioTracks().front()->setEnabled(true);
  ASSERT_TRUE(hears(b, 0.01));

  // The engine cannot restart ICE: the restart offer is a re-offer with the same credentials,
  // and the connection carries on through it.
  const auto iceUfrag = [](const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\n', at) - at);
  };
  const std::string firstUfrag = iceUfrag(a.firstOffer);
  RtcSdp reoffer = await(a.pc->createOffer(true));
  EXPECT_EQ(reoffer.type, SdpType::offer);
  EXPECT_NE(reoffer.sdp.find("m=audio"), std::string::npos);
  EXPECT_EQ(iceUfrag(reoffer.sdp), firstUfrag);
  await(a.pc->setLocalDescription(reoffer));
  await(b.pc->setRemoteDescription(reoffer));
  RtcSdp reanswer = await(b.pc->createAnswer());
  await(b.pc->setLocalDescription(reanswer));
  await(a.pc->setRemoteDescription(reanswer));
  const auto beforeRestart = b.sample().receivedPackets.value_or(0);
  EXPECT_TRUE(t::runUntil([&] { return b.sample().receivedPackets.value_or(0) > beforeRestart; }));
  EXPECT_EQ(a.state, RtcConnState::connected);

  // One sample on the probe's period, then the report at close.
  for (Side* s : {&a, &b}) {
    auto* collector = RealWebRtcAdapter::collector(*s->pc);
    ASSERT_NE(collector, nullptr);
    const int before = collector->sampleCount();
    s->scheduler.advance(3s);
    ASSERT_TRUE(t::runUntil([&] { return collector->sampleCount() > before; }));
    await(s->pc->close());
    ASSERT_EQ(s->reporter->entries.size(), 1u);
    EXPECT_EQ(s->reporter->entries[0].text, "CallMedia: rtp_ok_playout_suspect");
    EXPECT_EQ(s->reporter->entries[0].tags.at("diag.recv_growth"), "yes");
    // Checks may beat the trickled candidates: the far side then shows as peer-reflexive.
    EXPECT_THAT(s->reporter->entries[0].tags.at("diag.cand"),
                ::testing::AnyOf("host/host", "host/prflx", "prflx/host"));
  }
  await(a.mic->dispose());
  await(b.mic->dispose());
}

// An audio offer shaped like a browser engine's: bundle, rtcp-mux, several codecs, header
// extensions and an Opus fmtp.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Vx3q\r\n"
    "a=ice-pwd:qXbFQ3nA4rT2pL9mK7wE1zYs\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:"
    "19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream0 track0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:3735928559 cname:browsercname\r\n"
    "a=ssrc:3735928559 msid:stream0 track0\r\n";

TEST(GstMedia, AnswersABrowserOfferWithTunedOpus) {
  Side callee(550.0);
  callee.open();
  await(callee.pc->setRemoteDescription({SdpType::offer, kBrowserOffer}));
  await(callee.pc->addLocalStream(callee.mic));
  const RtcSdp answer = await(callee.pc->createAnswer());
  EXPECT_EQ(answer.type, SdpType::answer);
  const std::string& sdp = answer.sdp;
  EXPECT_NE(sdp.find("a=group:BUNDLE 0"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111"), std::string::npos) << sdp;
  std::string lowered = sdp;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lowered.find("a=rtpmap:111 opus/48000/2"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtcp-mux"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendrecv"), std::string::npos) << sdp;
  // The Opus parameters as a set: their order is the engine's.
  std::map<std::string, std::string> opus;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fmtp = sdp::fmtpLine(line);
    if (!fmtp || fmtp->payload != "111") continue;
    std::istringstream params(fmtp->params);
    for (std::string param; std::getline(params, param, ';');) {
      const auto eq = param.find('=');
      opus[param.substr(0, eq)] = eq == std::string::npos ? "" : param.substr(eq + 1);
    }
  }
  const std::pair<std::string, std::string> tuned[] = {{"useinbandfec", "1"},
                                                       {"usedtx", "1"},
                                                       {"maxaveragebitrate", "24000"},
                                                       {"stereo", "0"},
                                                       {"sprop-stereo", "0"}};
  for (const auto& [key, value] : tuned) EXPECT_EQ(opus[key], value) << key << "\n" << sdp;
  // The answer names the stream it sends, however soon after the microphone it is made.
  EXPECT_NE(sdp.find("a=ssrc:"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("G722"), std::string::npos) << sdp;
  await(callee.pc->setLocalDescription(answer));
  await(callee.pc->close());
  await(callee.mic->dispose());
}

// Entries of a /proc/self directory: open descriptors ("fd") or threads ("task").
int procEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::string("/proc/self/") + dir)) {
    ++n;
  }
  return n;
}

TEST(GstMedia, ClosedConnectionsLeaveNothingBehind) {
  Side a(440.0);
  Side b(660.0);
  a.open();
  b.open();
  await(a.pc->close());
  await(b.pc->close());
  a.pc.reset();
  b.pc.reset();
  const int elementsA = a.adapter.elementCount();
  const int elementsB = b.adapter.elementCount();
  int fds = 0;
  int threads = 0;
  // The first call warms up what GStreamer keeps for the process (clock, thread pools); every
  // later one must give back its sockets, threads and elements.
  for (int round = 0; round < 5; ++round) {
    a.pc = await(a.adapter.createPeerConnection({}));
    b.pc = await(b.adapter.createPeerConnection({}));
    a.watchState();
    b.watchState();
    connect(a, b);
    ASSERT_TRUE(hears(b, 0.01)) << "round " << round;
    await(a.pc->close());
    await(b.pc->close());
    a.pc.reset();
    b.pc.reset();
    EXPECT_EQ(a.adapter.elementCount(), elementsA);
    EXPECT_EQ(b.adapter.elementCount(), elementsB);
    if (round == 0) {
      t::runUntil([] { return false; }, 200ms);
      fds = procEntries("fd");
      threads = procEntries("task");
    }
  }
  // Sockets and threads of the engine end on its own threads: give them a moment.
  EXPECT_TRUE(t::runUntil([&] { return procEntries("fd") <= fds; }, kHangGuard))
      << procEntries("fd") << " descriptors open, " << fds << " after the first call";
  EXPECT_TRUE(t::runUntil([&] { return procEntries("task") <= threads; }, kHangGuard))
      << procEntries("task") << " threads, " << threads << " after the first call";
  await(a.mic->dispose());
  await(b.mic->dispose());
}

// Two microphone starts on their way at once share one capture chain: both callers are
// answered, and once both streams are given back no chain is left in the pipeline.
TEST(GstMedia, OverlappingMicrophoneStartsShareOneChain) {
  auto reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  RealWebRtcAdapter adapter(reporter, toneOptions(440), scheduler);
  await(await(adapter.getUserMediaAudio())->dispose());  // the pipeline without a capture
  const int idle = adapter.elementCount();
  auto first = t::capture(adapter.getUserMediaAudio());
  auto second = t::capture(adapter.getUserMediaAudio());
  ASSERT_TRUE(t::runUntil([&] { return first->done && second->done; }))
      << "first " << first->done << ", second " << second->done;
  ASSERT_FALSE(first->error);
  ASSERT_FALSE(second->error);
  const int capturing = adapter.elementCount();
  EXPECT_GT(capturing, idle);
  await((*first->value)->dispose());
  EXPECT_EQ(adapter.elementCount(), capturing) << "the second stream still captures";
  await((*second->value)->dispose());
  EXPECT_EQ(adapter.elementCount(), idle);
}

// ---- elements that hang, as ones whose audio server does not answer ------------------------

// An element whose first state change waits until the test (or the watchdog) opens its gate.
struct HungGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool isOpen() {
    std::lock_guard lock(mutex);
    return open;
  }
};

struct HungKind {
  const char* name;        // the factory registered
  const char* base;        // the factory it derives from
  const char* baseType;    // that factory's type
  const char* typeName;    // the new type
  HungGate gate;
  GstElementClass* parent = nullptr;
};

// The test tone, and the synchronised fake sink, each hanging at a gate of its own.
HungKind& hungSource() {
  static HungKind kind{"qvhungsrc", "audiotestsrc", "GstAudioTestSrc", "QvHungSrc", {}};
  return kind;
}
HungKind& hungSink() {
  static HungKind kind{"qvhungsink", "fakesink", "GstFakeSink", "QvHungSink", {}};
  return kind;
}

HungKind& kindOf(GstElement* element) {
  return G_OBJECT_TYPE(element) == g_type_from_name(hungSource().typeName) ? hungSource()
                                                                            : hungSink();
}

GstStateChangeReturn hungChangeState(GstElement* element, GstStateChange transition) {
  HungKind& kind = kindOf(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    std::unique_lock lock(kind.gate.mutex);
    kind.gate.changed.wait(lock, [&] { return kind.gate.open; });
  }
  return kind.parent->change_state(element, transition);
}

// Registers `name`, a kind of the element `base` (whose type is `baseType`) with `info`'s
// init functions, once per process.
void registerDerived(const char* name, const char* base, const char* baseType, const char* typeName,
                     GTypeInfo info) {
  gst_init(nullptr, nullptr);
  if (GstElementFactory* known = gst_element_factory_find(name)) {
    gst_object_unref(known);
    return;
  }
  gst_object_unref(gst_element_factory_make(base, nullptr));  // loads its type
  const GType parent = g_type_from_name(baseType);
  ASSERT_NE(parent, 0u);
  GTypeQuery query;
  g_type_query(parent, &query);
  info.class_size = static_cast<guint16>(query.class_size);
  info.instance_size = static_cast<guint16>(query.instance_size);
  const GType type = g_type_register_static(parent, typeName, &info, GTypeFlags(0));
  gst_element_register(nullptr, name, GST_RANK_NONE, type);
}

void registerHung(HungKind& kind) {
  GTypeInfo info{};
  info.class_data = &kind;
  info.class_init = [](gpointer klass, gpointer data) {
    static_cast<HungKind*>(data)->parent = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
    GST_ELEMENT_CLASS(klass)->change_state = hungChangeState;
  };
  registerDerived(kind.name, kind.base, kind.baseType, kind.typeName, info);
}

// Opens the gate after 5 s unless the test did: were a start run on the UI thread, only this
// would bring it back.
struct Watchdog {
  explicit Watchdog(HungGate& gate)
      : thread([this, &gate] {
          std::unique_lock lock(gate.mutex);
          if (!gate.changed.wait_for(lock, 5s, [&] { return gate.open; })) {
            fired = true;
            gate.open = true;
            gate.changed.notify_all();
          }
        }) {}
  ~Watchdog() { thread.join(); }
  std::atomic<bool> fired = false;
  std::thread thread;
};

// A microphone whose start never returns leaves the UI thread free: the start fails after its
// limit, and the chain leaves the pipeline once the source lets go.
TEST(GstMedia, AHungSourceNeitherFreezesTheWindowNorStaysInThePipeline) {
  registerHung(hungSource());
  auto reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  auto options = toneOptions(440);
  options.micElement = "qvhungsrc";
  options.stateChangeTimeout = 3s;
  RealWebRtcAdapter adapter(reporter, options, scheduler);
  auto pc = await(adapter.createPeerConnection({}));
  const int idle = adapter.elementCount();
  std::shared_ptr<t::Outcome<std::shared_ptr<RtcMediaStream>>> start;
  {
    Watchdog watchdog(hungSource().gate);
    start = t::capture(adapter.getUserMediaAudio());
    EXPECT_FALSE(start->done);
    scheduler.advance(3s);
    EXPECT_TRUE(t::runUntil([&] { return start->done; }));
    EXPECT_FALSE(watchdog.fired.load());
    hungSource().gate.release();
  }
  ASSERT_TRUE(start->done);
  EXPECT_TRUE(start->errorAs<MicPermissionDeniedException>());
  EXPECT_TRUE(t::runUntil([&] { return adapter.elementCount() == idle; })) << adapter.elementCount();
  await(pc->close());
}

// An audio output whose start never returns: the event loop keeps turning, every start waiting
// on it fails after the limit, and once the output lets go the next start builds anew.
TEST(GstMedia, AHungAudioOutputNeitherFreezesTheWindowNorStaysStarting) {
  registerHung(hungSink());
  auto reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  auto options = toneOptions(440);
  options.sinkElement = "qvhungsink";
  options.stateChangeTimeout = 3s;
  RealWebRtcAdapter adapter(reporter, options, scheduler);
  {
    Watchdog watchdog(hungSink().gate);
    auto connection = t::capture(adapter.createPeerConnection({}));
    auto mic = t::capture(adapter.getUserMediaAudio());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    EXPECT_TRUE(t::runUntil([&] { return ticks >= 5; })) << "the event loop stood still";
    EXPECT_FALSE(connection->done);
    EXPECT_FALSE(mic->done);
    scheduler.advance(3s);
    EXPECT_TRUE(t::runUntil([&] { return connection->done && mic->done; }));
    EXPECT_FALSE(watchdog.fired.load());
    ASSERT_TRUE(connection->done);
    ASSERT_TRUE(mic->done);
    EXPECT_TRUE(connection->errorAs<std::runtime_error>());
    EXPECT_TRUE(mic->errorAs<MicPermissionDeniedException>());
    EXPECT_EQ(adapter.elementCount(), 0);
    hungSink().gate.release();
  }
  // The audio server answers again: a new start gets a running output.
  auto pc = await(adapter.createPeerConnection({}));
  EXPECT_GT(adapter.elementCount(), 0);
  await(pc->close());
}

// ---- the engine's log ---------------------------------------------------------------------------

constexpr const char* kTurnSecret = "turn-secret-7f3a";
constexpr const char* kLogChildEnv = "QV_GST_LOG_CHILD";

// Runs in a process of its own with GST_DEBUG raised (see below): a call set up over a TURN
// server with a password, offer and answer exchanged, so every line about them is logged.
TEST(GstEngineLogs, CallForTheLogCheck) {
  if (qEnvironmentVariableIsEmpty(kLogChildEnv)) GTEST_SKIP() << "run by EnginesLogHoldsNoSecrets";
  Side a(440.0);
  Side b(660.0);
  const IceServerList turn{{{"turn:127.0.0.1:3478?transport=udp"}, "turn-user", kTurnSecret}};
  // Every line logged slows the engine down: generous limits.
  a.pc = await(a.adapter.createPeerConnection(turn), 60s);
  b.pc = await(b.adapter.createPeerConnection(turn), 60s);
  a.mic = await(a.adapter.getUserMediaAudio(), 60s);
  b.mic = await(b.adapter.getUserMediaAudio(), 60s);
  await(a.pc->addLocalStream(a.mic), 60s);
  const RtcSdp offer = await(a.pc->createOffer(false), 60s);
  await(a.pc->setLocalDescription(offer), 60s);
  await(b.pc->setRemoteDescription(offer), 60s);
  await(b.pc->addLocalStream(b.mic), 60s);
  const RtcSdp answer = await(b.pc->createAnswer(), 60s);
  await(b.pc->setLocalDescription(answer), 60s);
  await(a.pc->setRemoteDescription(answer), 60s);
  t::runUntil([] { return false; }, 500ms);
  await(a.pc->close(), 60s);
  await(b.pc->close(), 60s);
  await(a.mic->dispose(), 60s);
  await(b.mic->dispose(), 60s);
}

// Whatever GST_DEBUG asks for, neither the TURN password nor a session description reaches
// the program's log (GStreamer's own lines on standard error).
TEST(GstEngineLogs, EnginesLogHoldsNoSecrets) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kLogChildEnv), QStringLiteral("1"));
  // As one would raise it to look into a call: the engine's own categories at their most.
  env.insert(QStringLiteral("GST_DEBUG"), QStringLiteral("*:4,webrtc*:9,*nice*:9,dtls*:9,srtp*:9,rtp*:5"));
  env.insert(QStringLiteral("GST_DEBUG_NO_COLOR"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=GstEngineLogs.CallForTheLogCheck")});
  QByteArray log;
  ASSERT_TRUE(t::runUntil(
      [&] {
        log += child.readAll();
        return child.state() == QProcess::NotRunning;
      },
      150s));
  log += child.readAll();
  ASSERT_EQ(child.exitCode(), 0) << log.right(4000).toStdString();
  ASSERT_TRUE(log.contains("webrtc") || log.contains("GST_")) << "GST_DEBUG raised nothing";
  EXPECT_FALSE(log.contains(kTurnSecret)) << "the TURN password is in the log";
  for (const char* sdp : {"a=ice-pwd", "a=fingerprint", "a=rtpmap"})
    EXPECT_FALSE(log.contains(sdp)) << "a session description is in the log: " << sdp;
}

// A source that ends before it sends anything (the automatic source falls back to one when no
// device answers): the start fails at once, not after the limit, and quietly: its end never
// reaches the level meter, which measured it at a rate of 0 with three GStreamer assertions.
TEST(GstMedia, ASourceEndingAtOnceFailsAtOnceWithoutAssertions) {
  GTypeInfo ending{};
  ending.instance_init = [](GTypeInstance* instance, gpointer) { g_object_set(instance, "num-buffers", 0, nullptr); };
  registerDerived("qvendsrc", "fakesrc", "GstFakeSrc", "QvEndSrc", ending);
  static std::atomic<int> assertions{0};
  const guint handler = g_log_set_handler(
      "GStreamer", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++assertions; }, nullptr);
  auto reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  auto options = toneOptions(440);
  options.micElement = "qvendsrc";
  RealWebRtcAdapter adapter(reporter, options, scheduler);
  auto start = t::capture(adapter.getUserMediaAudio());
  EXPECT_TRUE(t::runUntil([&] { return start->done; })) << "the start waited for its limit";
  if (start->done) {
    EXPECT_TRUE(start->errorAs<MicPermissionDeniedException>());
  }
  g_log_remove_handler("GStreamer", handler);
  EXPECT_EQ(assertions.load(), 0);
}

TEST(GstMedia, FailingSourcesGiveThePermissionExceptions) {
  auto reporter = std::make_shared<RecordingErrorReporter>();
  async::VirtualScheduler scheduler;
  auto options = toneOptions(440);
  options.micElement = "filesrc";  // no file: the source fails to start
  RealWebRtcAdapter adapter(reporter, options, scheduler);
  try {
    await(adapter.getUserMediaAudio());
    ADD_FAILURE() << "expected a failure";
  } catch (const MicPermissionDeniedException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("MicPermissionDeniedException(доступ к микрофону "
                                          "запрещён: ",
                                          0),
              0u)
        << e.what();
  }
  // Offscreen there is nothing to capture.
  try {
    await(adapter.getDisplayMedia(kScreenShareCaps, std::nullopt));
    ADD_FAILURE() << "expected a failure";
  } catch (const ScreenSharePermissionDeniedException& e) {
    EXPECT_EQ(std::string(e.what()),
              "ScreenSharePermissionDeniedException(захват экрана не начат: screen capture needs "
              "an X11 desktop or a screen-cast portal)");
  }
}

}  // namespace
}  // namespace kiv::messenger
