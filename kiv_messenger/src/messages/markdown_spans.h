#pragma once
// The markdown subset of message bodies as a plain data list: styled inline spans, and the
// split of a body into text and fenced-code chunks. No escapes, headings, tables, images or
// HTML; links only to http and https. The views turn the spans into text formats.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QColor>
#include <QString>
#include <QStringView>

namespace kiv::messenger {

// What a tap on a span does.
struct SpanTap {
  enum class Kind : std::uint8_t { none, openUrl, copyCode };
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

// One span of a list: where its text lies, which of the list's styles it has and what a tap
// does. A body yields thousands of spans: they hold no text and no style of their own, only
// offsets, so a parse makes no heap allocation per span. Read them through their list.
//
// A group (a nested rule's result) has no text or style of its own: the records of its
// children follow it, `length` of them (their own children included).
struct InlineSpan {
  enum Flag : std::uint8_t {
    group = 1,
    ownText = 2,  // the text lies in the list's own texts, not in the body
    ownTap = 4,   // so does the tap's value
  };
  std::int32_t from = 0;
  std::int32_t length = 0;
  std::int32_t tapFrom = 0;
  std::int32_t tapLength = 0;
  std::uint16_t style = 0;
  SpanTap::Kind tap = SpanTap::Kind::none;
  std::uint8_t flags = 0;

  bool isGroup() const { return (flags & group) != 0; }
  bool operator==(const InlineSpan&) const = default;
};

// The spans of one text in order, depth first (a group, then its children). Shares the text it
// was made of; texts that the text does not hold (list markers, an address without its
// bidirectional controls) are kept beside it.
class InlineSpans {
 public:
  InlineSpans() = default;
  // An empty list over `body`, to be filled.
  explicit InlineSpans(QString body) : body_(std::move(body)) {}
  // One span holding the whole text in a style; none for an empty text.
  static InlineSpans plain(const QString& text, const SpanStyle& style);

  const QString& body() const { return body_; }
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  const InlineSpan& operator[](std::size_t i) const { return spans_[i]; }
  std::vector<InlineSpan>::const_iterator begin() const { return spans_.begin(); }
  std::vector<InlineSpan>::const_iterator end() const { return spans_.end(); }

  QStringView text(const InlineSpan& span) const {
    return QStringView(span.flags & InlineSpan::ownText ? own_ : body_).sliced(span.from, span.length);
  }
  // The text as a string: one that is the whole body shares it.
  QString textString(const InlineSpan& span) const;
  // A group's is the empty style.
  const SpanStyle& style(const InlineSpan& span) const;
  std::size_t styleCount() const { return styles_.size(); }
  SpanTap tap(const InlineSpan& span) const;

  // Filling. Offsets are into the body, or into the own texts for spans flagged so.
  std::uint16_t addStyle(const SpanStyle& style);  // an equal style already there is reused
  std::int32_t addOwnText(QStringView text);        // where the text starts in the own texts
  // Room for `n` spans in all; grows by doubling, so passes that each ask for a little more
  // do not copy the list every time.
  void reserve(std::size_t n) {
    if (n > spans_.capacity()) spans_.reserve(std::max(n, spans_.capacity() * 2));
  }
  void append(const InlineSpan& span) { spans_.push_back(span); }
  // A new blank span at the end, filled in place: a span built aside and copied in is read
  // back whole right after its narrow fields were written, which stalls the copy.
  InlineSpan& add() { return spans_.emplace_back(); }
  // Starts a group whose children are appended next; `closeGroup` with its index ends it.
  std::size_t openGroup();
  void closeGroup(std::size_t index);
  // The records go to the caller; texts and styles stay, for a list built anew from them.
  std::vector<InlineSpan> takeRecords() { return std::exchange(spans_, {}); }

 private:
  QString body_;
  QString own_;
  std::vector<InlineSpan> spans_;
  std::vector<SpanStyle> styles_;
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

InlineSpans parseMarkdownToSpans(const QString& text, const MarkdownColors& colors,
                                 const MarkdownOptions& options = {});
// How many non-empty texts parseMarkdownToSpans has parsed in this process: views that keep
// what they made of a body are checked against it.
std::uint64_t markdownParseCount();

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
QString dumpSpans(const InlineSpans& spans);

}  // namespace kiv::messenger
