/*
 * Condenses the SDP texts and engine statistics of one peer connection into a single tagged report
 * for the error reporter. The probe feeds its collector: descriptions become one-line summaries,
 * and a successful statistics call becomes a snapshot, of which the first and the last are kept.
 * The first remote description starts the sampling and is also the condition for any report; the
 * first connect arms the report timer. That timer and close() both end in flush(), where
 * takeReport() lets only one report through.
 */
#include "calls/call_media_diagnostics.h"

#include <cmath>
#include <cstdio>

#include "async/detach.h"
#include "calls/sdp_lines.h"
#include "utils/text_cut.h"

namespace kiv::messenger {

namespace {

using namespace std::chrono_literals;

constexpr async::Duration kSamplePeriod = 3s;
constexpr async::Duration kReportDelay = 10s;

// Drops a \r only in front of a \n, so whole-line comparisons work on CRLF text too. A trailing
// break leaves a last empty element: "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
}

bool startsWith(const std::string& s, std::string_view p) {
  // compare() clamps the length to what `s` holds, so a string shorter than the prefix is unequal
  // and nothing throws.
  return s.compare(0, p.size(), p) == 0;
}

const RtcStatsReport::Value* find(const RtcStatsReport& r, const std::string& key) {
  auto it = r.values.find(key);
  return it == r.values.end() ? nullptr : &it->second;
}

std::optional<std::string> textOf(const RtcStatsReport& r, const std::string& key) {
  const auto* v = find(r, key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  char buf[64];
  // A double is the one alternative left here. %g keeps six significant digits: 0.123456789
  // becomes "0.123457".
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(*v));
  return std::string(buf);
}

// Reads a number from whichever alternative holds it: a double is cut toward zero (3.9 gives 3), a
// text must be a number to its end ("42" gives 42, "42ms" nothing), a bool gives nothing.
std::optional<std::int64_t> intOf(const RtcStatsReport& r, const std::string& key) {
  const auto* v = find(r, key);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) {
    // Converting NaN or infinity to an integer is undefined behaviour, so both count as absent.
    if (!std::isfinite(*d)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*s, &used);
      if (used == s->size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::optional<double> realOf(const RtcStatsReport& r, const std::string& key) {
  const auto* v = find(r, key);
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<double>(v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(v)) {
    try {
      std::size_t used = 0;
      const double d = std::stod(*s, &used);
      if (used == s->size()) return d;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Strict about the type: the text "true" or the integer 1 is not true here.
bool isTrue(const RtcStatsReport& r, const std::string& key) {
  const auto* v = find(r, key);
  const auto* b = v ? std::get_if<bool>(v) : nullptr;
  return b && *b;
}

bool isAudio(const RtcStatsReport& r) {
  return textOf(r, "kind") == "audio" || textOf(r, "mediaType") == "audio";
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// The first match of each kind wins. Direction sendrecv, Opus payload 111, no fmtp line and two
// candidates give "audio dir=sendrecv opus=111 fmtp=[-] sdpCandidates=2".
std::string summarizeSdp(const std::string& sdp) {
  const std::vector<std::string> lines = splitLines(sdp);
  bool audio = false;
  for (const auto& l : lines) audio = audio || startsWith(l, "m=audio");
  if (!audio) return "audio m-line: ОТСУТСТВУЕТ (!)";

  std::optional<std::string> dir;
  for (const auto& l : lines) {
    if (l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive") {
      dir = l.substr(2);
      break;
    }
  }
  std::optional<std::string> pt;
  for (const auto& l : lines) {
    // The assignment in the condition is intended: `pt` keeps the match that ends the loop and
    // stays empty when no line matches.
    if ((pt = sdp::opusRtpmapPayload(l))) break;
  }
  std::optional<std::string> params;
  // An fmtp line names its codec only by payload number, so the Opus payload has to be known
  // first.
  if (pt) {
    for (const auto& l : lines) {
      auto fmtp = sdp::fmtpLine(l);
      if (fmtp && fmtp->payload == *pt) {
        params = fmtp->params;
        break;
      }
    }
  }
  int candidates = 0;
  for (const auto& l : lines) candidates += startsWith(l, "a=candidate:") ? 1 : 0;
  return "audio dir=" + dir.value_or("?") + " opus=" + pt.value_or("НЕТ(!)") + " fmtp=[" +
         params.value_or("-") + "] sdpCandidates=" + std::to_string(candidates);
}

// A candidate pair may come before the candidates it names, so the loop only notes the two ids and
// they are looked up once all reports have been read.
CallStatsSnapshot sampleFromStats(const std::vector<RtcStatsReport>& reports) {
  CallStatsSnapshot s;
  std::optional<std::string> localId;
  std::optional<std::string> remoteId;
  std::map<std::string, std::string> candidateTypes;
  // Writes only values that are present, so a second audio report lacking a key does not erase
  // what an earlier one gave.
  auto keep = [](auto& field, auto value) {
    if (value) field = value;
  };
  for (const auto& r : reports) {
    if (r.type == "outbound-rtp" && isAudio(r)) {
      keep(s.sentPackets, intOf(r, "packetsSent"));
      (void)intOf(r, "bytesSent");
    } else if (r.type == "inbound-rtp" && isAudio(r)) {
      keep(s.receivedPackets, intOf(r, "packetsReceived"));
      keep(s.receivedLevel, realOf(r, "audioLevel"));
      keep(s.jitter, realOf(r, "jitter"));
      keep(s.packetsLost, intOf(r, "packetsLost"));
    } else if (r.type == "media-source" && isAudio(r)) {
      keep(s.micLevel, realOf(r, "audioLevel"));
    } else if (r.type == "candidate-pair") {
      if (isTrue(r, "nominated") || isTrue(r, "selected") || textOf(r, "state") == "succeeded") {
        // Assigned directly, not through keep(): state and both ids must come from the same pair,
        // the last one that qualifies.
        s.pairState = textOf(r, "state");
        localId = textOf(r, "localCandidateId");
        remoteId = textOf(r, "remoteCandidateId");
      }
    } else if (r.type == "local-candidate" || r.type == "remote-candidate") {
      if (auto t = textOf(r, "candidateType")) candidateTypes[r.id] = *t;
    }
  }
  if (localId) {
    auto it = candidateTypes.find(*localId);
    if (it != candidateTypes.end()) s.localCandidateType = it->second;
  }
  if (remoteId) {
    auto it = candidateTypes.find(*remoteId);
    if (it != candidateTypes.end()) s.remoteCandidateType = it->second;
  }
  return s;
}

std::string CallMediaCollector::addSdp(const std::string& key, const std::string& sdp) {
  std::string summary = summarizeSdp(sdp);
  // A renegotiated description replaces the summary under its key in place, so there is one tag
  // per key, in order of first appearance.
  for (auto& [k, v] : sdpSummaries_) {
    if (k == key) {
      v = summary;
      return summary;
    }
  }
  sdpSummaries_.emplace_back(key, summary);
  return summary;
}

void CallMediaCollector::addSample(CallStatsSnapshot sample) {
  // Copied before the move below. The first sample fills both fields, so both can be dereferenced
  // whenever sampleCount_ is above zero.
  if (!first_) first_ = sample;
  last_ = std::move(sample);
  ++sampleCount_;
}

// The order of the tests matters: the first guards the access to last_, and each later one assumes
// the earlier did not apply. 500 packets at level 0.02 give "rtp_ok_playout_suspect", at level 0
// "rtp_received_but_silent".
std::string CallMediaCollector::verdict() const {
  if (sampleCount_ == 0) return "no_stats";
  if (!everConnected_) return "never_connected";
  if (last_->receivedPackets.value_or(0) == 0) return "no_rtp_received";
  if (last_->receivedLevel.value_or(0) != 0) return "rtp_ok_playout_suspect";
  return "rtp_received_but_silent";
}

std::vector<std::pair<std::string, std::string>> CallMediaCollector::tags() const {
  std::vector<std::pair<std::string, std::string>> t;
  t.emplace_back("diag.verdict", verdict());
  t.emplace_back("diag.samples", std::to_string(sampleCount_));
  // With one sample, first and last are the same, so growth needs two.
  const bool growth = sampleCount_ >= 2 &&
                      first_->receivedPackets.value_or(0) < last_->receivedPackets.value_or(0);
  t.emplace_back("diag.recv_growth", growth ? "yes" : "no");
  t.emplace_back("diag.track", trackSummary_.value_or("NONE(!)"));
  if (last_) {
    const auto& l = *last_;
    auto level = [](const std::optional<double>& v) { return v ? fixed(*v, 3) : "-"; };
    // -1 marks a missing counter, apart from a real 0; verdict() treats both as 0.
    t.emplace_back("diag.sent_pkt", std::to_string(l.sentPackets.value_or(-1)));
    t.emplace_back("diag.recv_pkt", std::to_string(l.receivedPackets.value_or(-1)));
    t.emplace_back("diag.mic_level", level(l.micLevel));
    t.emplace_back("diag.recv_level", level(l.receivedLevel));
    t.emplace_back("diag.pair", l.pairState.value_or("-"));
    t.emplace_back("diag.cand",
                   l.localCandidateType.value_or("?") + "/" + l.remoteCandidateType.value_or("?"));
    if (l.jitter) t.emplace_back("diag.jitter_ms", fixed(*l.jitter * 1000, 1));
    // Loss between the first and the last sample: from 100 received and 0 lost to 290 received and
    // 10 lost, lost is 10, total is 300 - 100 = 200, and the tag reads "5.00".
    if (sampleCount_ >= 2 && first_->packetsLost && l.packetsLost) {
      const std::int64_t lost = *l.packetsLost - *first_->packetsLost;
      const std::int64_t total = (l.receivedPackets.value_or(0) + *l.packetsLost) -
                                 (first_->receivedPackets.value_or(0) + *first_->packetsLost);
      // Keeps out a division by zero, and counters that went backwards.
      if (total > 0) {
        t.emplace_back("diag.loss_pct",
                       fixed(static_cast<double>(lost) * 100.0 / static_cast<double>(total), 2));
      }
    }
  }
  for (const auto& [k, v] : sdpSummaries_) t.emplace_back("diag.sdp." + k, v);
  for (auto& [k, v] : t) v = cutWithEllipsis(v);
  return t;
}

std::optional<CallMediaDiagnosticsReport> CallMediaCollector::takeReport() {
  if (taken_) return std::nullopt;
  taken_ = true;
  return CallMediaDiagnosticsReport(verdict());
}

// Both timer callbacks hold `this`, so the probe must stay at its address while they can fire.
CallStatsProbe::CallStatsProbe(async::Scheduler& scheduler,
                               std::shared_ptr<ErrorReporter> reporter, RtcStatsSource stats)
    : scheduler_(&scheduler),
      reporter_(std::move(reporter)),
      stats_(std::move(stats)),
      statsTimer_(scheduler, [this] { takeSample(); }),
      reportTimer_(scheduler, [this] { flush(); }) {}

CallStatsProbe::~CallStatsProbe() = default;

void CallStatsProbe::onLocalDescription(const RtcSdp& sdp) {
  collector_.addSdp(std::string("local_") + sdpTypeName(sdp.type), sdp.sdp);
}

void CallStatsProbe::onRemoteDescription(const RtcSdp& sdp) {
  collector_.addSdp(std::string("remote_") + sdpTypeName(sdp.type), sdp.sdp);
  // Later remote descriptions only refresh their summary; sampling is started once.
  if (started_) return;
  started_ = true;
  // The immediate sample is the baseline against which tags() measures growth and loss.
  takeSample();
  statsTimer_.startPeriodic(kSamplePeriod);
}

void CallStatsProbe::onConnectionState(RtcConnState state) {
  if (state == RtcConnState::connected) {
    everConnected_ = true;
    // A reconnect does not restart the delay, and everConnected_ stays true after a disconnect.
    if (!reportArmed_) {
      reportArmed_ = true;
      reportTimer_.start(kReportDelay);
    }
  } else if (state == RtcConnState::closed) {
    close();
  }
}

void CallStatsProbe::onRemoteTrack(const std::string& kind, int streams, bool enabled) {
  collector_.setTrackSummary("kind=" + kind + " streams=" + std::to_string(streams) +
                             " enabled=" + (enabled ? "true" : "false"));
}

void CallStatsProbe::close() {
  flush();
  statsTimer_.stop();
  reportTimer_.stop();
}

void CallStatsProbe::takeSample() {
  if (!stats_) return;
  // Runs detached, so a sample still under way when the report is flushed is not part of it.
  async::detach(sample(this, lifetime_.watch()));
}

namespace {

// A failed statistics call gives nothing: the sample is dropped.
QCoro::Task<std::optional<std::vector<RtcStatsReport>>> fetchStats(RtcStatsSource stats) {
  // Empty means the call failed; an empty vector is a success and still counts as a sample.
  std::optional<std::vector<RtcStatsReport>> out;
  try {
    auto pending = stats();
    auto reports = co_await pending;
    out = std::move(reports);
  } catch (...) {
  }
  co_return out;
}

}  // namespace

QCoro::Task<> CallStatsProbe::sample(CallStatsProbe* self, async::Alive alive) {
  auto fetching = fetchStats(self->stats_);
  auto fetched = co_await fetching;
  // The probe may have been destroyed during the wait, so `alive` is tested before `self` is
  // touched again.
  if (!alive || !fetched) co_return;
  self->collector_.addSample(sampleFromStats(*fetched));
}

void CallStatsProbe::flush() {
  if (!started_) return;
  try {
    // Has to precede takeReport(), which computes the verdict; otherwise a connected call would
    // read "never_connected".
    collector_.setEverConnected(everConnected_);
    auto report = collector_.takeReport();
    if (!report || !reporter_) return;
    ErrorTags tags;
    for (auto& [k, v] : collector_.tags()) tags[k] = v;
    reporter_->report(std::make_exception_ptr(*report), tags);
  } catch (...) {
  }
}

}  // namespace kiv::messenger
