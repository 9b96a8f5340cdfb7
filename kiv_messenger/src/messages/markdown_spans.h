#pragma once
// The markdown subset of message bodies as a plain data tree: styled inline spans, and the
// split of a body into text and fenced-code chunks. No escapes, headings, tables, images or
// HTML; links only to http and https. The views turn the spans into text formats.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <QColor>
#include <QString>

namespace kiv::messenger {

// What a tap on a span does.
struct SpanTap {
  enum class Kind { none, openUrl, copyCode };
  Kind kind = Kind::none;
  QString value;  // the URL, or the (trimmed) code
  bool operator==(const SpanTap&) const = default;
};

// Style of a span: the flags accumulate through nested rules (bold inside strike is bold and
// struck through). Colours are resolved from the caller's colours; none leaves the
// surroundings' choice.
struct SpanStyle {
  bool bold = false;       // weight 700
  bool italic = false;
  bool strike = false;     // line-through, in `decorationColor`
  bool underline = false;  // links, in `decorationColor`
  bool monospace = false;  // "monospace" with "Courier New", "DejaVu Sans Mono", "Menlo", letter spacing 0
  bool codeBlock = false;  // a fenced block: monospace with line height 1.35
  std::optional<QColor> color;
  std::optional<QColor> background;
  std::optional<QColor> decorationColor;
  bool operator==(const SpanStyle&) const = default;
};

// One inline span: text in a style, or (a nested rule's result) children without text or
// style of their own.
struct InlineSpan {
  QString text;
  SpanStyle style;
  SpanTap tap;
  std::vector<InlineSpan> children;
  bool operator==(const InlineSpan&) const = default;
};

struct MarkdownColors {
  QColor link;                         // links and the quote marker
  std::optional<QColor> text;          // the base text colour
  std::optional<QColor> codeBackground;
};

// Bound on the work of one parse, counted in searches (an inline rule looked for from a
// position, a line or fence pattern tried; not time, so the outcome is the same on every
// machine); past it the whole body is one plain span. The default
// lies far above what any 4,096-unit body needs (the worst shapes measured need about 8,000)
// and only stops pathological long texts from stalling the UI thread.
inline constexpr std::int64_t kDefaultMarkdownSearchBudget = 100000;

struct MarkdownOptions {
  bool codeBlocksTappable = false;  // a fenced block's tap copies its code
  std::int64_t searchBudget = kDefaultMarkdownSearchBudget;  // <= 0: unbounded
  std::int64_t* searchesMade = nullptr;  // when set, receives the number of searches made
};

std::vector<InlineSpan> parseMarkdownToSpans(const QString& text, const MarkdownColors& colors,
                                             const MarkdownOptions& options = {});

struct BodyTextChunk {
  QString text;
  bool operator==(const BodyTextChunk&) const = default;
};
// The code between two fences, exactly as captured (not trimmed); the language word is dropped.
struct BodyCodeChunk {
  QString text;
  bool operator==(const BodyCodeChunk&) const = default;
};
using BodyChunk = std::variant<BodyTextChunk, BodyCodeChunk>;

// A body without a fence is one text chunk, even when empty.
std::vector<BodyChunk> splitBodyIntoChunks(const QString& text);

// The style of a code-block view: monospace, no background, no line height.
SpanStyle codeBlockTextStyle(SpanStyle style);

// A compact text form of spans for logs and tests: plain text quoted; styled spans prefixed by
// their flags (b bold, i italic, s strike, u underline, m monospace, k code block, then ">url"
// or ">copy" for taps); nested groups in parentheses. Colours are not shown.
QString dumpSpans(const std::vector<InlineSpan>& spans);

}  // namespace kiv::messenger
