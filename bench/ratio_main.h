#pragma once
// Benchmark main that also prints each benchmark's time as a ratio of a baseline measured in
// the same run. Register pairs with QV_BENCH_RATIO(name, baseline).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

inline std::vector<std::pair<std::string, std::string>>& ratioPairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

struct RatioRegistrar {
  RatioRegistrar(const char* name, const char* baseline) { ratioPairs().emplace_back(name, baseline); }
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0) perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

inline int runWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios against the baseline of the same run (lower is better):\n");
  for (const auto& [name, base] : ratioPairs()) {
    auto a = reporter.perIteration.find(name);
    auto b = reporter.perIteration.find(base);
    if (a == reporter.perIteration.end() || b == reporter.perIteration.end() || b->second <= 0) continue;
    std::printf("  %-40s / %-32s = %6.2fx\n", name.c_str(), base.c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qv::bench

#define QV_BENCH_RATIO_CAT2(a, b) a##b
#define QV_BENCH_RATIO_CAT(a, b) QV_BENCH_RATIO_CAT2(a, b)
#define QV_BENCH_RATIO(name, baseline) \
  static ::qv::bench::RatioRegistrar QV_BENCH_RATIO_CAT(qvRatio, __LINE__)(name, baseline)
#define QV_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::qv::bench::runWithRatios(argc, argv); }
