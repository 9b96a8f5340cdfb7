/*
 * Pins the exact text and numbers that call diagnostics produce, from plain helper functions up to
 * the timed probe. The first tests feed SDP text, stats reports and samples straight into the
 * parsers and the collector and compare whole strings, so a changed label or rounding shows up.
 * The ProbeFixture tests then drive a probe through descriptions and connection states on a
 * virtual clock, with a stats source whose counters live in the fixture, and check what reaches
 * the recording reporter. In those tests a remote description has to arrive before anything is
 * sampled or reported.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "async/loop.h"
#include "async/scheduler.h"
#include "calls/call_media_diagnostics.h"
#include "utils/text_cut.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using Tags = std::map<std::string, std::string>;

// The map sorts by key and keeps the last value of a repeated key, so checks on tag order have to
// read c.tags() directly.
Tags tagMap(const CallMediaCollector& c) {
  Tags out;
  for (const auto& [k, v] : c.tags()) out[k] = v;
  return out;
}

TEST(CallMediaDiagnosticsTest, SummarizeSdp) {
  // The video section's sendrecv must not count as an audio direction. In the second case recvonly
  // stands before sendrecv and is the one reported, and the upper-case codec name still matches.
  // In the last case the fmtp line belongs to payload 112 while opus is 111, so its parameters are
  // left out. The cases mix CRLF and bare LF line ends, and both must parse.
  const std::pair<std::string, std::string> cases[] = {
      {"v=0\r\nm=video 9 RTP 96\r\na=sendrecv\r\n", "audio m-line: ОТСУТСТВУЕТ (!)"},
      {"m=audio 9 RTP 111\r\na=recvonly\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
       "a=fmtp:111 minptime=10;usedtx=1\r\na=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n"
       "a=candidate:2 1 udp 1 10.0.0.2 5000 typ host\r\n",
       "audio dir=recvonly opus=111 fmtp=[minptime=10;usedtx=1] sdpCandidates=2"},
      {"m=audio 9 RTP 0\na=rtpmap:0 PCMU/8000\n", "audio dir=? opus=НЕТ(!) fmtp=[-] sdpCandidates=0"},
      {"m=audio 9 RTP 111\na=rtpmap:111 opus/48000\na=fmtp:112 x=1\n",
       "audio dir=? opus=111 fmtp=[-] sdpCandidates=0"},
  };
  for (const auto& [sdp, summary] : cases) EXPECT_EQ(summarizeSdp(sdp), summary) << sdp;
}

TEST(CallMediaDiagnosticsTest, SampleReadsAudioReportsAndSelectedPair) {
  using V = RtcStatsReport::Value;
  // Audio rows are marked by either kind or mediaType, and numbers come as integers, doubles or
  // strings. The video row carries 999 so that counting it would spoil sentPackets. The
  // in-progress pair is listed first, so choosing a pair by position instead of state would be
  // noticed.
  const std::vector<RtcStatsReport> reports = {
      {"o1", "outbound-rtp", {{"kind", V("audio")}, {"packetsSent", V(std::int64_t{40})}}},
      {"o2", "outbound-rtp", {{"kind", V("video")}, {"packetsSent", V(std::int64_t{999})}}},
      {"i1", "inbound-rtp",
       {{"mediaType", V("audio")}, {"packetsReceived", V(12.9)}, {"audioLevel", V("0.25")},
        {"jitter", V(0.0123)}, {"packetsLost", V("3")}}},
      {"m1", "media-source", {{"kind", V("audio")}, {"audioLevel", V("bad")}}},
      {"p1", "candidate-pair", {{"state", V("in-progress")}, {"localCandidateId", V("L0")}}},
      {"p2", "candidate-pair",
       {{"state", V("succeeded")}, {"localCandidateId", V("L1")}, {"remoteCandidateId", V("R1")}}},
      {"L1", "local-candidate", {{"candidateType", V("host")}}},
      {"R1", "remote-candidate", {{"candidateType", V("relay")}}},
  };
  const CallStatsSnapshot s = sampleFromStats(reports);
  EXPECT_EQ(s.sentPackets, 40);
  EXPECT_EQ(s.receivedPackets, 12);  // truncated
  EXPECT_EQ(s.receivedLevel, 0.25);
  // The text "bad" is not a number, so the level stays empty; a 0 here would look like measured
  // silence.
  EXPECT_EQ(s.micLevel, std::nullopt);
  EXPECT_EQ(s.packetsLost, 3);
  EXPECT_EQ(s.pairState, "succeeded");
  // The types are not on the pair itself: L1 and R1 from the succeeded pair lead to the candidate
  // rows that hold them.
  EXPECT_EQ(s.localCandidateType, "host");
  EXPECT_EQ(s.remoteCandidateType, "relay");
}

TEST(CallMediaDiagnosticsTest, VerdictsInOrder) {
  struct Case {
    const char* verdict;
    int samples;
    bool connected;
    std::optional<std::int64_t> received;
    std::optional<double> level;
  };
  // Rows follow the precedence of the verdicts. The first has a connection, packets and sound but
  // no samples, so no_stats must win; the second has everything except a connection. A missing
  // packet count gives the same verdict as 0, and so does a missing level compared with 0.0.
  const Case cases[] = {
      {"no_stats", 0, true, 5, 0.5},
      {"never_connected", 1, false, 5, 0.5},
      {"no_rtp_received", 1, true, std::nullopt, 0.5},
      {"no_rtp_received", 1, true, 0, 0.5},
      {"rtp_ok_playout_suspect", 1, true, 5, 0.5},
      {"rtp_received_but_silent", 1, true, 5, std::nullopt},
      {"rtp_received_but_silent", 2, true, 5, 0.0},
  };
  for (const auto& c : cases) {
    CallMediaCollector col;
    for (int i = 0; i < c.samples; ++i) col.addSample({.receivedPackets = c.received, .receivedLevel = c.level});
    col.setEverConnected(c.connected);
    EXPECT_EQ(col.verdict(), c.verdict);
    // The collector hands its report out once; the second call below has to come back empty, or
    // one call could be reported twice.
    auto report = col.takeReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(std::string(report->what()), std::string("CallMedia: ") + c.verdict);
    EXPECT_FALSE(col.takeReport());
  }
}

TEST(CallMediaDiagnosticsTest, TagsLossGrowthAndCuts) {
  CallMediaCollector empty;
  // The whole map is compared, which also proves that tags drawn from samples, such as
  // diag.recv_pkt, are absent when there are no samples.
  EXPECT_EQ(tagMap(empty), (Tags{{"diag.verdict", "no_stats"},
                                 {"diag.samples", "0"},
                                 {"diag.recv_growth", "no"},
                                 {"diag.track", "NONE(!)"}}));

  CallMediaCollector c;
  c.addSample({.receivedPackets = 100, .packetsLost = 10});
  // This sample has neither a received count nor a loss count, so growth and loss must be worked
  // out across a gap in the data.
  c.addSample({.sentPackets = 7});
  c.addSample({.sentPackets = 50, .micLevel = 0.5, .receivedPackets = 190, .receivedLevel = 0.01234,
               .pairState = "succeeded", .localCandidateType = "host", .jitter = 0.0205,
               .packetsLost = 20});
  c.setEverConnected(true);
  c.setTrackSummary("kind=audio streams=1 enabled=true");
  c.addSdp("remote_offer", "m=audio 9 RTP 111\na=rtpmap:111 opus/48000\n");
  c.addSdp("local_answer", "m=video 9\n");
  c.addSdp("remote_offer", "m=audio 9 RTP 0\n");  // replaces, keeps its place
  // Sorted keys would put local_answer ahead of remote_offer, so these positions show that SDP
  // tags keep the order in which their labels were first added.
  const auto ordered = c.tags();
  EXPECT_EQ(ordered.front().first, "diag.verdict");
  EXPECT_EQ(ordered[ordered.size() - 2].first, "diag.sdp.remote_offer");
  EXPECT_EQ(ordered.back().first, "diag.sdp.local_answer");
  const Tags t = tagMap(c);
  EXPECT_EQ(t.at("diag.verdict"), "rtp_ok_playout_suspect");
  EXPECT_EQ(t.at("diag.samples"), "3");
  EXPECT_EQ(t.at("diag.recv_growth"), "yes");
  EXPECT_EQ(t.at("diag.sent_pkt"), "50");
  EXPECT_EQ(t.at("diag.recv_pkt"), "190");
  EXPECT_EQ(t.at("diag.mic_level"), "0.500");
  EXPECT_EQ(t.at("diag.recv_level"), "0.012");
  EXPECT_EQ(t.at("diag.pair"), "succeeded");
  // The last sample names only a local candidate type, so the remote half falls back to a question
  // mark.
  EXPECT_EQ(t.at("diag.cand"), "host/?");
  // Jitter arrives in seconds: 0.0205 s becomes 20.5 ms.
  EXPECT_EQ(t.at("diag.jitter_ms"), "20.5");
  // Loss comes from growth between samples: received goes from 100 to 190 and lost from 10 to 20,
  // so 10 / (90 + 10) is 10 percent. The running totals would give 20 / 210, about 9.52.
  EXPECT_EQ(t.at("diag.loss_pct"), "10.00");  // 10 lost of 100
  EXPECT_EQ(t.at("diag.sdp.remote_offer"), "audio dir=? opus=НЕТ(!) fmtp=[-] sdpCandidates=0");
  EXPECT_EQ(t.at("diag.sdp.local_answer"), "audio m-line: ОТСУТСТВУЕТ (!)");

  CallMediaCollector one;
  one.addSample({.packetsLost = 4});
  const Tags o = tagMap(one);
  // A missing count is written as -1 and a missing level as a dash, so neither can be mistaken for
  // a measured zero. With one sample and no received count there is no basis for a loss share, and
  // that tag is left out.
  EXPECT_EQ(o.at("diag.recv_pkt"), "-1");
  EXPECT_EQ(o.at("diag.mic_level"), "-");
  EXPECT_EQ(o.at("diag.cand"), "?/?");
  EXPECT_EQ(o.count("diag.loss_pct"), 0u);
  EXPECT_EQ(o.count("diag.jitter_ms"), 0u);

  CallMediaCollector longTrack;
  longTrack.setTrackSummary(std::string(300, 'x'));
  EXPECT_EQ(tagMap(longTrack).at("diag.track"), std::string(187, 'x') + "...");
}

TEST(CallMediaDiagnosticsTest, CutsCountUtf16AndKeepSurrogatePairs) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The limit of 190 is inclusive. One unit more triggers the cut, which keeps 187 units so that
  // the three dots still fit within 190.
  EXPECT_EQ(cutWithEllipsis(std::string(190, 'a')), std::string(190, 'a'));
  EXPECT_EQ(cutWithEllipsis(std::string(191, 'a')), std::string(187, 'a') + "...");
  // 186 units, then a pair across the cut at 187: the half is dropped.
  EXPECT_EQ(cutWithEllipsis(std::string(186, 'a') + emoji + std::string(10, 'b')),
            std::string(186, 'a') + "...");
  // Cyrillic letters are one unit each though two bytes in UTF-8.
  std::string cyr;
  // These letters take 380 bytes, so a limit counted in bytes would wrongly shorten the text.
  for (int i = 0; i < 190; ++i) cyr += "ж";
  EXPECT_EQ(cutWithEllipsis(cyr), cyr);
  // The pair would occupy units 190 and 191, so it is dropped whole and the result ends one unit
  // short of the limit.
  EXPECT_EQ(cutPlain(std::string(189, 'a') + emoji), std::string(189, 'a'));
  EXPECT_EQ(cutPlain(std::string(300, 'a')), std::string(190, 'a'));
}

// Members are destroyed in reverse order, so the probe goes first, while the scheduler and the
// counters its callback touches still exist.
struct ProbeFixture : ::testing::Test {
  async::VirtualScheduler scheduler;
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  int statsCalls = 0;
  std::int64_t received = 0;
  std::unique_ptr<CallStatsProbe> probe = std::make_unique<CallStatsProbe>(
      scheduler, reporter, [this]() -> QCoro::Task<std::vector<RtcStatsReport>> {
        return stats(this);
      });

  // A static coroutine taking the fixture as a parameter keeps that pointer in its own frame, so
  // it does not depend on the lambda object staying alive.
  static QCoro::Task<std::vector<RtcStatsReport>> stats(ProbeFixture* f) {
    ++f->statsCalls;
    // Each call adds 10 packets, so two samples are enough to show growth. The rows carry no
    // audioLevel, which is why a connected call here ends up as silent.
    f->received += 10;
    co_return std::vector<RtcStatsReport>{
        {"i", "inbound-rtp",
         {{"kind", RtcStatsReport::Value("audio")},
          {"packetsReceived", RtcStatsReport::Value(f->received)}}}};
  }
  // Advancing the clock fires due timers; draining afterwards lets the coroutines they woke finish
  // before the test looks at results.
  void run(async::Duration d) {
    scheduler.advance(d);
    async::drain();
  }
};

TEST_F(ProbeFixture, NoRemoteDescriptionNoReport) {
  probe->onLocalDescription({SdpType::offer, "m=audio 9\n"});
  probe->onConnectionState(RtcConnState::connected);
  // Long enough to pass both the sampling interval and the ten-second report delay, so silence
  // here means that neither was started.
  run(30s);
  probe->close();
  EXPECT_EQ(statsCalls, 0);
  EXPECT_TRUE(reporter->entries.empty());
}

TEST_F(ProbeFixture, ClosedBeforeConnectingReportsNeverConnected) {
  probe->onRemoteDescription({SdpType::offer, "m=audio 9\n"});
  run(7s);
  EXPECT_EQ(statsCalls, 3);  // at once, 3 s, 6 s
  // The closed state and close() both end the call, yet together they may produce only one report.
  probe->onConnectionState(RtcConnState::closed);
  probe->close();
  // Time that passes after closing must not bring further samples; the count is checked again at
  // the end.
  run(30s);
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].text, "CallMedia: never_connected");
  EXPECT_EQ(reporter->entries[0].tags.at("diag.samples"), "3");
  EXPECT_EQ(reporter->entries[0].tags.at("diag.sdp.remote_offer"),
            "audio dir=? opus=НЕТ(!) fmtp=[-] sdpCandidates=0");
  EXPECT_EQ(statsCalls, 3);
}

TEST_F(ProbeFixture, OneReportTenSecondsAfterFirstConnectNoneAtClose) {
  probe->onRemoteDescription({SdpType::offer, "m=audio 9\n"});
  run(1s);
  probe->onConnectionState(RtcConnState::connected);
  // The connection came at 1 s, so the report is due at 11 s. This stops at 10 s, and the later
  // one-second step reaches it.
  run(9s);
  EXPECT_TRUE(reporter->entries.empty());
  probe->onConnectionState(RtcConnState::disconnected);
  probe->onConnectionState(RtcConnState::connected);  // a reconnect arms nothing new
  run(1s);
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].text, "CallMedia: rtp_received_but_silent");
  EXPECT_EQ(reporter->entries[0].tags.at("diag.recv_growth"), "yes");
  run(20s);
  // The timed report has already been taken, so closing must not add a second one.
  probe->close();
  EXPECT_EQ(reporter->entries.size(), 1u);
}

}  // namespace
}  // namespace kiv::messenger
