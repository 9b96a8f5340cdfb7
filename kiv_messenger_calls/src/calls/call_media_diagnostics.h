#pragma once
// One diagnostics report per peer connection that got a remote description: did statistics
// arrive, did it ever connect, did audio packets arrive, was the received audio silent.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "calls/webrtc_adapter.h"
#include "errors/error_reporter.h"

namespace kiv::messenger {

// One report of the engine's statistics: id, type ("inbound-rtp", ...) and its values.
struct RtcStatsReport {
  using Value = std::variant<std::int64_t, double, bool, std::string>;
  std::string id;
  std::string type;
  std::map<std::string, Value> values;
};
using RtcStatsSource = std::function<QCoro::Task<std::vector<RtcStatsReport>>()>;

struct CallStatsSnapshot {
  std::optional<std::int64_t> sentPackets;
  std::optional<double> micLevel;
  std::optional<std::int64_t> receivedPackets;
  std::optional<double> receivedLevel;
  std::optional<std::string> pairState;
  std::optional<std::string> localCandidateType;
  std::optional<std::string> remoteCandidateType;
  std::optional<double> jitter;  // seconds
  std::optional<std::int64_t> packetsLost;
  friend bool operator==(const CallStatsSnapshot&, const CallStatsSnapshot&) = default;
};

// The report handed to the error reporter; its text is "CallMedia: " and the verdict.
class CallMediaDiagnosticsReport : public std::runtime_error {
 public:
  explicit CallMediaDiagnosticsReport(std::string verdict)
      : std::runtime_error("CallMedia: " + verdict), verdict_(std::move(verdict)) {}
  const std::string& verdict() const { return verdict_; }

 private:
  std::string verdict_;
};

// The one-line audio summary of an SDP; never the SDP itself (it holds ICE passwords and
// addresses).
std::string summarizeSdp(const std::string& sdp);

// The snapshot of one statistics call.
CallStatsSnapshot sampleFromStats(const std::vector<RtcStatsReport>& reports);

class CallMediaCollector {
 public:
  std::string addSdp(const std::string& key, const std::string& sdp);
  void addSample(CallStatsSnapshot sample);
  void setTrackSummary(std::string summary) { trackSummary_ = std::move(summary); }
  void setEverConnected(bool v) { everConnected_ = v; }

  std::string verdict() const;
  // Ordered key/value pairs, values cut to 190 UTF-16 units.
  std::vector<std::pair<std::string, std::string>> tags() const;
  // The first call gives the report, later ones nothing.
  std::optional<CallMediaDiagnosticsReport> takeReport();

  int sampleCount() const { return sampleCount_; }

 private:
  std::vector<std::pair<std::string, std::string>> sdpSummaries_;
  // Only the first and the last sample matter for the report.
  std::optional<CallStatsSnapshot> first_;
  std::optional<CallStatsSnapshot> last_;
  int sampleCount_ = 0;
  std::optional<std::string> trackSummary_;
  bool everConnected_ = false;
  bool taken_ = false;
};

// Drives one collector for one peer connection: a sample at the first remote description and
// every 3 s after, the report 10 s after the first connect, or at close when that comes first.
class CallStatsProbe {
 public:
  CallStatsProbe(async::Scheduler& scheduler, std::shared_ptr<ErrorReporter> reporter,
                 RtcStatsSource stats);
  ~CallStatsProbe();

  CallMediaCollector& collector() { return collector_; }
  // setLocalDescription and setRemoteDescription record the SDP summaries.
  void onLocalDescription(const RtcSdp& sdp);
  void onRemoteDescription(const RtcSdp& sdp);
  void onConnectionState(RtcConnState state);
  void onRemoteTrack(const std::string& kind, int streams, bool enabled);
  // Flushes the report and stops sampling.
  void close();

 private:
  void takeSample();
  static QCoro::Task<> sample(CallStatsProbe* self, async::Alive alive);
  void flush();

  async::Scheduler* scheduler_;
  std::shared_ptr<ErrorReporter> reporter_;
  RtcStatsSource stats_;
  CallMediaCollector collector_;
  async::Timer statsTimer_;
  async::Timer reportTimer_;
  bool everConnected_ = false;
  bool started_ = false;
  bool reportArmed_ = false;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
