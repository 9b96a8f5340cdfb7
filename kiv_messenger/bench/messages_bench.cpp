// The markdown subset on adversarial 4,096-unit bodies (hundreds of unclosed markers, runs of
// matches, one long line, many list lines), and the body splitter on 100,000 units with a
// fenced block. The counter "searches" is the number of searches one parse makes (a rule looked
// for from a position, a line pattern tried: what the parse budget counts). The floors:
//   BM_GlobalScan: one global search of the same text for the bold pattern, counting matches.
//   BM_PlainSpans: the least output of a parse, a plain span per line and a line-feed span between.
//   BM_SplitAtLineFeeds: a plain split of the same 100,000 units at line feeds.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "bench/ratio_main.h"
#include "messages/ecma_regex.h"
#include "messages/markdown_spans.h"
#include "messages/message_text.h"

namespace {

using namespace kiv::messenger;

QString fill(const QString& unit, qsizetype length) {
  QString s;
  while (s.size() < length) s += unit;
  s.truncate(length);
  return s;
}

qsizetype bodyLength() { return qv::bench::smokeFlag() ? 256 : 4096; }

QString body(int kind) {
  const qsizetype n = bodyLength();
  switch (kind) {
    case 0: return fill(QStringLiteral("*a _b ~~c `d "), n);                       // unclosed markers
    case 1: return fill(QStringLiteral("`x` **y ~~z _w *v "), n);                   // matches among unclosed ones
    case 2: return QStringLiteral("**") + fill(QStringLiteral("a "), n - 2);        // one long line, no close
    case 3: return fill(QStringLiteral("- item *x* `y`\n"), n);                     // many list lines
    case 4: return fill(QStringLiteral("http://a.b/"), n);                          // one endless URL
    case 5: return fill(QStringLiteral("*a*b"), n);                                 // guard rejections
    case 7: return fill(QStringLiteral("a\n"), n - 4) + QStringLiteral("\n- b");   // short lines, one bullet last
    default: return fill(QStringLiteral("~~**_x_**~~ "), n);                        // nesting
  }
}

const char* const kKinds[] = {"unclosed", "mixed",   "long_line", "list_lines",
                              "url_run",  "guarded", "nested",    "short_lines"};
constexpr int kKindCount = 8;

const MarkdownColors kColors{QColor(0, 0, 255), QColor(0, 0, 0), std::nullopt};

std::int64_t searchesOf(const QString& text) {
  std::int64_t made = 0;
  parseMarkdownToSpans(text, kColors, {.searchBudget = 0, .searchesMade = &made});
  return made;
}

void BM_Markdown(benchmark::State& state) {
  const QString text = body(static_cast<int>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)]);
  for (auto _ : state) {
    auto spans = parseMarkdownToSpans(text, kColors, {.searchBudget = 0});
    benchmark::DoNotOptimize(spans);
  }
  // No search at all is a fair result (nothing to look for); no span is not.
  state.counters["searches"] = static_cast<double>(searchesOf(text));
  if (parseMarkdownToSpans(text, kColors, {.searchBudget = 0}).empty()) {
    state.SkipWithError("the parse made no span");
  }
}

// Floor: one global scan of the same text with the bold pattern; any parse must look at every
// unit for markup at least once.
void BM_GlobalScan(benchmark::State& state) {
  const QString text = body(static_cast<int>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)]);
  const EcmaRegex bold(u"\\*\\*(\\S(?:[^*\\n]*\\S)?)\\*\\*(?![\\p{L}\\p{N}_*])");
  for (auto _ : state) {
    int matches = 0;
    auto it = bold.regex().globalMatch(text);
    while (it.hasNext()) {
      it.next();
      ++matches;
    }
    benchmark::DoNotOptimize(matches);
  }
}

// The least output any parse of the same text makes: one plain span per line with a line-feed
// span between (what a body with one list line must yield), no markup looked for. Compared
// only on the bodies of many lines, where that output is most of the work.
void BM_PlainSpans(benchmark::State& state) {
  const QString text = body(static_cast<int>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)]);
  SpanStyle style;
  style.color = kColors.text;
  for (auto _ : state) {
    InlineSpans spans(text);
    const std::uint16_t plain = spans.addStyle(style);
    spans.reserve(static_cast<std::size_t>(text.count(u'\n')) * 2 + 1);
    for (qsizetype from = 0;;) {
      const qsizetype e = text.indexOf(u'\n', from);
      const qsizetype end = e < 0 ? text.size() : e;
      InlineSpan& line = spans.add();
      line.from = static_cast<std::int32_t>(from);
      line.length = static_cast<std::int32_t>(end - from);
      line.style = plain;
      if (e < 0) break;
      InlineSpan& feed = spans.add();
      feed.from = static_cast<std::int32_t>(e);
      feed.length = 1;
      feed.style = plain;
      from = e + 1;
    }
    benchmark::DoNotOptimize(spans);
  }
}

// 100,000 units: a line of prose, a fenced log of short lines with a few very long ones, and
// the closing fence with a last line.
QString longBody() {
  const qsizetype target = qv::bench::smokeFlag() ? 5'000 : 100'000;
  const QString tail = QStringLiteral("\n```\nand that was all.");
  QString s = QStringLiteral("Here is the log:\n```text");
  for (int i = 0; s.size() < target - tail.size(); ++i) {
    s += u'\n';
    s += QStringLiteral("%1 worker[%2]: processed batch with several words in it ok")
             .arg(i, 5, 10, QChar(u'0'))
             .arg(i % 17);
    if (i % 97 == 0) s += u'\n' + fill(QStringLiteral("wide "), 700);
  }
  s.truncate(target - tail.size());
  return s + tail;
}

void BM_SplitBody(benchmark::State& state) {
  const QString text = longBody();
  for (auto _ : state) {
    QStringList pieces = splitMessageBody(text);
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["units"] = static_cast<double>(text.size());
  state.counters["pieces"] = static_cast<double>(splitMessageBody(text).size());
  if (splitMessageBody(text).isEmpty()) state.SkipWithError("the body split into no piece");
}

// Floor: a plain split at line feeds; the pieces break only there, so no split can look less.
void BM_SplitAtLineFeeds(benchmark::State& state) {
  const QString text = longBody();
  for (auto _ : state) {
    QStringList lines = text.split(u'\n');
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_Markdown)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobalScan)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSpans)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitAtLineFeeds)->Unit(benchmark::kMicrosecond);
QV_BENCH_RATIO("BM_Markdown/0", "BM_GlobalScan/0",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/1", "BM_GlobalScan/1",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/2", "BM_GlobalScan/2",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/3", "BM_GlobalScan/3",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/4", "BM_GlobalScan/4",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/5", "BM_GlobalScan/5",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/6", "BM_GlobalScan/6",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/7", "BM_GlobalScan/7",
               "one global scan of the same text with the bold pattern");
QV_BENCH_RATIO("BM_Markdown/3", "BM_PlainSpans/3",
               "one plain span per line with a line-feed span between, nothing looked for");
QV_BENCH_RATIO("BM_Markdown/7", "BM_PlainSpans/7",
               "one plain span per line with a line-feed span between, nothing looked for");
QV_BENCH_RATIO("BM_SplitBody", "BM_SplitAtLineFeeds",
               "the same text split at line feeds");

}  // namespace

QV_BENCH_MAIN()
