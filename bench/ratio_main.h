#pragma once
// The one benchmark main of the project. Besides Google Benchmark's table it prints each
// registered benchmark's time as a ratio of a baseline measured in the same run, with one line
// saying what that baseline (the floor) does:
//   QV_BENCH_RATIO("Rooms_Decode", "Rooms_Parse", "the same text parsed, no records made");
// A benchmark that ends with an error (state.SkipWithError, e.g. a count that came out 0) makes
// the run fail, so the smoke tests catch a benchmark that measured nothing.
// By default every benchmark is repeated 5 times and the ratios use the medians. Single-threaded
// benchmarks are compared by CPU time; those registered with UseRealTime() (work split across
// threads) or UseManualTime() by wall time. `--qv_smoke` runs each benchmark once, briefly: a
// check that it still works, not a measurement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

inline bool& smokeFlag() {
  static bool smoke = false;
  return smoke;
}

// Notes whether this is a smoke run; runWithRatios calls it too, a main that builds data
// before running calls it first.
inline bool detectSmoke(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--qv_smoke") smokeFlag() = true;
  }
  return smokeFlag();
}

// A data set's size: the full one when measuring, a small one in a smoke run (which checks
// that the code still runs, not how fast).
inline int scaled(int n) { return smokeFlag() ? (n / 50 > 0 ? n / 50 : 1) : n; }

struct RatioPair {
  std::string name;
  std::string baseline;
  std::string floor;  // what the baseline does, in one line
};

inline std::vector<RatioPair>& ratioPairs() {
  static std::vector<RatioPair> pairs;
  return pairs;
}

struct RatioRegistrar {
  RatioRegistrar(const char* name, const char* baseline, const char* floor = "") {
    ratioPairs().push_back({name, baseline, floor});
  }
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double time = 0;  // per iteration, in the benchmark's unit
    bool realTime = false;
    bool median = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) {
        failures.emplace(r.run_name.str(), r.error_message);
        continue;
      }
      std::string name = r.run_name.str();
      // Manual time (a benchmark that measures its own span) is reported as wall time too.
      std::size_t rt = name.find("/real_time");
      std::size_t marker = std::strlen("/real_time");
      if (rt == std::string::npos) {
        rt = name.find("/manual_time");
        marker = std::strlen("/manual_time");
      }
      const bool realTime = rt != std::string::npos;
      if (realTime) name.erase(rt, marker);
      const bool isMedian = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!isMedian && r.run_type != Run::RT_Iteration) continue;
      auto& f = figures[name];
      if (f.median && !isMedian) continue;
      const double t = realTime ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      f = {t / benchmark::GetTimeUnitMultiplier(r.time_unit), realTime, isMedian};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    if (ratioPairs().empty()) return;
    std::printf("\nRatios against a baseline of the same run (lower is better):\n");
    for (const auto& [name, base, floor] : ratioPairs()) {
      const auto a = figures.find(name);
      const auto b = figures.find(base);
      if (a == figures.end() || b == figures.end() || b->second.time <= 0) {
        std::printf("  %-36s / %-30s   (not run)\n", name.c_str(), base.c_str());
      } else {
        std::printf("  %-36s / %-30s = %6.2fx  (%s, %s)\n", name.c_str(), base.c_str(),
                    a->second.time / b->second.time, a->second.median ? "median of repetitions" : "one run",
                    a->second.realTime ? "wall time" : "CPU time");
      }
      std::printf("      floor: %s\n", floor.empty() ? "(not described)" : floor.c_str());
    }
    std::fflush(stdout);
  }

  void printFailures() const {
    if (failures.empty()) return;
    std::printf("\nBenchmarks that ended with an error (the run fails):\n");
    for (const auto& [name, message] : failures) std::printf("  %s: %s\n", name.c_str(), message.c_str());
    std::fflush(stdout);
  }

  std::map<std::string, Figure> figures;
  std::map<std::string, std::string> failures;  // run name -> its error
};

// Runs the benchmarks with the defaults above; extra arguments go to Google Benchmark.
inline int runWithRatios(int argc, char** argv) {
  detectSmoke(argc, argv);
  std::vector<std::string> args;
  bool smoke = false;
  bool repetitionsGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qv_smoke") {
      smoke = true;
      continue;
    }
    if (a.rfind("--benchmark_repetitions", 0) == 0) repetitionsGiven = true;
    args.push_back(a);
  }
  if (smoke) {
    args.emplace_back("--benchmark_min_time=0.0001");
    args.emplace_back("--benchmark_repetitions=1");
  } else if (!repetitionsGiven) {
    args.emplace_back("--benchmark_repetitions=5");
    args.emplace_back("--benchmark_report_aggregates_only=true");
  }
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  int n = static_cast<int>(raw.size());
  benchmark::Initialize(&n, raw.data());
  if (benchmark::ReportUnrecognizedArguments(n, raw.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  reporter.printFailures();
  benchmark::Shutdown();
  return reporter.failures.empty() ? 0 : 1;
}

}  // namespace qv::bench

#define QV_BENCH_RATIO_CAT2(a, b) a##b
#define QV_BENCH_RATIO_CAT(a, b) QV_BENCH_RATIO_CAT2(a, b)
// QV_BENCH_RATIO(name, baseline, "what the baseline does")
#define QV_BENCH_RATIO(name, baseline, ...)                                       \
  static ::qv::bench::RatioRegistrar QV_BENCH_RATIO_CAT(qvRatio, __LINE__)(name, baseline \
                                                                           __VA_OPT__(, ) __VA_ARGS__)
#define QV_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::qv::bench::runWithRatios(argc, argv); }
