// The allowlist paste reader on a 10,000-line mixed paste (IPv4 with and without masks,
// bracketed IPv6, host names, comments, blank lines, repeats, CR LF ends and lines that do not
// read), next to the floor of any reader: splitting the same text at line feeds and trimming
// each line.
#include <cstdint>

#include <benchmark/benchmark.h>

#include <QString>

#include "bench/ratio_main.h"
#include "pulse/probe_allowlist_paste.h"

namespace {

using namespace kiv::messenger;

QString mixedPaste(int lines) {
  QString text;
  for (int i = 0; i < lines; ++i) {
    const int a = i % 256, b = (i / 256) % 256;
    switch (i % 10) {
      case 0: text += QStringLiteral("192.%1.%2.10:443\n").arg(b).arg(a); break;
      case 1: text += QStringLiteral("10.%1.%2.0/24:8443\r\n").arg(b).arg(a); break;
      case 2: text += QStringLiteral("[2001:db8:%1::%2]:443\n").arg(b, 0, 16).arg(a, 0, 16); break;
      case 3: text += QStringLiteral("[2001:db8:%1::]/48:993\n").arg(i, 0, 16); break;
      case 4: text += QStringLiteral("host-%1.example.org:%2\n").arg(i).arg(1 + i % 65535); break;
      case 5: text += QStringLiteral("  # rack %1, reviewed\n").arg(i); break;
      case 6: text += QStringLiteral("\n"); break;
      case 7: text += QStringLiteral("https://intranet-%1.example.org/health\n").arg(i); break;
      case 8: text += QStringLiteral("192.%1.%2.10:443\n").arg(b).arg(a); break;  // a repeat
      default: text += QStringLiteral("  198.51.%1.%2/33:443  \n").arg(b).arg(a); break;  // bad mask
    }
  }
  return text;
}

const QString& paste() {
  static const QString text = mixedPaste(qv::bench::scaled(10'000));
  return text;
}

void BM_ParsePaste(benchmark::State& state) {
  const QString& text = paste();
  for (auto _ : state) {
    ProbeAllowlistPaste parsed = parseProbeAllowlistPaste(text);
    benchmark::DoNotOptimize(parsed.targets.data());
  }
  const ProbeAllowlistPaste once = parseProbeAllowlistPaste(text);
  state.counters["targets"] = static_cast<double>(once.targets.size());
  state.counters["rejected"] = static_cast<double>(once.rejectedLines.size());
  if (once.targets.empty() || once.rejectedLines.empty()) state.SkipWithError("the paste read no targets or rejected nothing");
}

// Floor: the same text split at line feeds and each line trimmed; every target is one trimmed
// line, so no reading of the paste can do less.
void BM_SplitAndTrim(benchmark::State& state) {
  const QString& text = paste();
  for (auto _ : state) {
    std::int64_t kept = 0;
    for (QStringView line : QStringView(text).split(u'\n')) kept += line.trimmed().isEmpty() ? 0 : 1;
    benchmark::DoNotOptimize(kept);
  }
}

}  // namespace

BENCHMARK(BM_ParsePaste)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitAndTrim)->Unit(benchmark::kMicrosecond);
QV_BENCH_RATIO("BM_ParsePaste", "BM_SplitAndTrim",
               "the same text split at line feeds and each line trimmed");

QV_BENCH_MAIN()
