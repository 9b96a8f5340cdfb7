#include "messages/markdown_spans.h"
#include "messages/message_text.h"

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>

#include "messages/ecma_regex.h"
#include "messages/markdown_scan.h"
#include "messages/message_whitespace.h"

namespace kiv::messenger {

namespace {

enum class RuleKind { code, link, bareUrl, bold, strike, italic };

// What may not stand just before a match's opening marker (the marker would then be part of a
// word or of a longer run of markers).
enum class Guard { none, wordOrStar, wordOrTilde, word };

struct Rule {
  RuleKind kind;
  InlineRule scan;
  Guard guard;
};

// The inline rules in priority order.
constexpr std::array<Rule, 7> kRules{{
    {RuleKind::code, InlineRule::code, Guard::none},
    {RuleKind::link, InlineRule::link, Guard::none},
    {RuleKind::bareUrl, InlineRule::bareUrl, Guard::none},
    {RuleKind::bold, InlineRule::bold, Guard::wordOrStar},
    {RuleKind::strike, InlineRule::strike, Guard::wordOrTilde},
    {RuleKind::italic, InlineRule::italicStar, Guard::wordOrStar},
    {RuleKind::italic, InlineRule::italicUnder, Guard::word},
}};

bool isWordUnit(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

bool guardRejects(Guard guard, QChar before) {
  switch (guard) {
    case Guard::none: return false;
    case Guard::wordOrStar: return isWordUnit(before) || before == u'*';
    case Guard::wordOrTilde: return isWordUnit(before) || before == u'~';
    case Guard::word: return isWordUnit(before);
  }
  return false;
}

// The fence patterns are compiled once, on first use (the inline rules are found by hand).
struct Patterns {
  EcmaRegex fencedBlock{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*?)```",
                        {.multiline = true}};
  EcmaRegex openFence{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*)$", {.multiline = true}};

  bool valid() const { return fencedBlock.isValid() && openFence.isValid(); }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr QStringView kBullet = u"\u2022  ";
constexpr QStringView kQuoteMarker = u"\u258e ";

QColor withOpacity(QColor c, double opacity) {
  c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
  return c;
}

struct BudgetExceeded {};

// Counts searches (a fence pattern, a line pattern, an inline rule looked for from a position)
// against the caller's budget.
class SearchBudget {
 public:
  explicit SearchBudget(std::int64_t limit) : left_(limit > 0 ? limit : -1) {}
  void spend() {
    ++made_;
    if (left_ < 0) return;
    if (left_ == 0) throw BudgetExceeded{};
    --left_;
  }
  std::int64_t made() const { return made_; }

 private:
  std::int64_t left_;
  std::int64_t made_ = 0;
};

QRegularExpressionMatch search(const EcmaRegex& re, const QString& subject, qsizetype from,
                               SearchBudget& budget) {
  budget.spend();
  return re.matchMatchable(subject, from);
}

// The found parts of a fence scan: text outside blocks and the code inside them, as ranges of
// the scanned text.
struct FencePart {
  bool code;
  qsizetype from;
  qsizetype length;
};

std::vector<FencePart> scanFences(const QString& text, SearchBudget& budget) {
  const Patterns& p = patterns();
  std::vector<FencePart> parts;
  const QString subject = matchableSubject(text);
  qsizetype pos = 0;
  while (pos < text.size()) {
    const QRegularExpressionMatch closed = search(p.fencedBlock, subject, pos, budget);
    const QRegularExpressionMatch open = search(p.openFence, subject, pos, budget);
    const QRegularExpressionMatch* m = nullptr;
    if (closed.hasMatch() && !(open.hasMatch() && open.capturedStart() < closed.capturedStart())) {
      m = &closed;
    } else if (open.hasMatch()) {
      m = &open;
    }
    if (m == nullptr) {
      parts.push_back({false, pos, text.size() - pos});
      break;
    }
    if (m->capturedStart() > pos) parts.push_back({false, pos, m->capturedStart() - pos});
    // Group 2 (empty when absent).
    if (m->capturedStart(2) >= 0) {
      parts.push_back({true, m->capturedStart(2), m->capturedLength(2)});
    } else {
      parts.push_back({true, m->capturedEnd(), 0});
    }
    pos = m->capturedEnd();
  }
  return parts;
}

// Which inline rules can match at all: each needs its marker character somewhere in the text.
// A rule that cannot is never searched for (most lines of most messages need no search), and
// nested spans search only for the markers they hold.
struct PossibleRules {
  bool code = false, link = false, url = false, star = false, tilde = false, under = false;
  bool any() const { return code || link || url || star || tilde || under; }
  bool allows(std::size_t rule) const {
    switch (rule) {
      case 0: return code;
      case 1: return link;
      case 2: return url;
      case 3: case 5: return star;
      case 4: return tilde;
      default: return under;
    }
  }
};

// The characters that may open an inline rule, and the line feed, by code unit below 128.
enum MarkUnit : std::uint8_t { kUnitNone, kUnitCode, kUnitLink, kUnitStar, kUnitTilde, kUnitUnder, kUnitH, kUnitFeed };

constexpr std::array<std::uint8_t, 128> kMarkUnits = [] {
  std::array<std::uint8_t, 128> t{};
  t[u'`'] = kUnitCode;
  t[u'['] = kUnitLink;
  t[u'*'] = kUnitStar;
  t[u'~'] = kUnitTilde;
  t[u'_'] = kUnitUnder;
  t[u'h'] = kUnitH;
  t[u'\n'] = kUnitFeed;
  return t;
}();

std::uint8_t markUnit(char16_t c) { return c < 128 ? kMarkUnits[c] : std::uint8_t{kUnitNone}; }

// Adds the mark at `i` to `r`; false at a line feed.
inline bool addMark(QStringView text, qsizetype i, PossibleRules& r) {
  switch (markUnit(text[i].unicode())) {
    case kUnitNone: break;
    case kUnitFeed: return false;
    case kUnitCode: r.code = true; break;
    case kUnitLink: r.link = true; break;
    case kUnitStar: r.star = true; break;
    case kUnitTilde: r.tilde = true; break;
    case kUnitUnder: r.under = true; break;
    case kUnitH:
      if (!r.url && i + 3 < text.size() && text[i + 1] == u't' && text[i + 2] == u't' && text[i + 3] == u'p') {
        r.url = true;
      }
      break;
  }
  return true;
}

PossibleRules possibleRules(QStringView text) {
  PossibleRules r;
  for (qsizetype i = 0; i < text.size(); ++i) addMark(text, i, r);
  // Links need an address too.
  r.link = r.link && r.url;
  return r;
}

// The end of the line that starts at `from` (its line feed, or the end of the text), and the
// marks the line holds.
qsizetype scanLine(QStringView text, qsizetype from, PossibleRules& r) {
  qsizetype i = from;
  while (i < text.size() && addMark(text, i, r)) ++i;
  r.link = r.link && r.url;
  return i;
}

// The next line feed at or after `from`, or the end of the text.
inline qsizetype feedFrom(QStringView text, qsizetype from) {
  while (from < text.size() && text[from] != u'\n') ++from;
  return from;
}

// "```" somewhere in the text: most texts hold no backtick, which one vectorised search finds.
bool hasFence(QStringView text) {
  for (qsizetype i = text.indexOf(u'`'); i >= 0 && i + 2 < text.size(); i = text.indexOf(u'`', i + 1)) {
    if (text[i + 1] == u'`' && text[i + 2] == u'`') return true;
  }
  return false;
}

inline bool mayStartBlockLine(QChar c) { return c == u'>' || c == u'-' || c == u'*' || c == u'+' || c.isDigit(); }

// Only a line whose first visible character is a quote, bullet or list number can be a block
// line; the others skip the three line patterns.
bool mayBeBlockLine(QStringView line) {
  qsizetype i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  return i < line.size() && mayStartBlockLine(line[i]);
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// What '.' does not cross, so what a line ending in ".*$" may not hold.
bool isLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// A quote, bullet or numbered line, read by hand as the ECMAScript patterns in the comments
// below read it, tried in that order: a body of many list lines then makes no search and no
// match object per line.
struct BlockLine {
  enum class Kind { none, quote, bullet, ordered };
  Kind kind = Kind::none;
  qsizetype indent = 0;       // the leading blanks (bullet, ordered)
  qsizetype numberEnd = 0;    // ordered: the digits are [indent, numberEnd)
  qsizetype content = 0;      // where the captured rest of the line starts
};

BlockLine readBlockLine(QStringView line) {
  const qsizetype n = line.size();
  const auto oneLineFrom = [&](qsizetype from) {
    for (qsizetype i = from; i < n; ++i) {
      if (isLineTerminator(line[i].unicode())) return false;
    }
    return true;
  };
  qsizetype i = 0;
  while (i < n && isBlank(line[i])) ++i;
  BlockLine b;
  b.indent = i;
  if (i == n) return b;
  // ^[ \t]{0,3}>[ \t]?(.*)$
  if (line[i] == u'>' && i <= 3) {
    qsizetype c = i + 1;
    if (c < n && isBlank(line[c])) ++c;
    if (oneLineFrom(c)) {
      b.kind = BlockLine::Kind::quote;
      b.content = c;
    }
    return b;
  }
  // The rest after a marker: [ \t]+(\S.*)$
  const auto rest = [&](qsizetype after, BlockLine::Kind kind) {
    qsizetype c = after;
    while (c < n && isBlank(line[c])) ++c;
    if (c == after || c == n || isEcmaSpace(line[c].unicode()) || !oneLineFrom(c)) return b;
    BlockLine found = b;
    found.kind = kind;
    found.content = c;
    return found;
  };
  // ^([ \t]*)[-*+][ \t]+(\S.*)$
  if (line[i] == u'-' || line[i] == u'*' || line[i] == u'+') return rest(i + 1, BlockLine::Kind::bullet);
  // ^([ \t]*)(\d{1,3})[.)][ \t]+(\S.*)$
  qsizetype d = i;
  while (d < n && d - i < 4 && line[d] >= u'0' && line[d] <= u'9') ++d;
  if (d == i || d - i > 3 || d == n || (line[d] != u'.' && line[d] != u')')) return b;
  b.numberEnd = d;
  return rest(d + 1, BlockLine::Kind::ordered);
}

// What a span's style is made of within one parse. The colours follow from these and the
// caller's colours, so a parse resolves each combination to a style of the list once.
enum StyleBit : unsigned {
  kStyleBold = 1,
  kStyleItalic = 2,
  kStyleStrike = 4,
  kStyleLink = 8,     // link colour, underlined in it
  kStyleCode = 16,    // inline code
  kStyleBlock = 32,   // a fenced block
  kStyleMarker = 64,  // the quote marker: the link colour alone
};
constexpr unsigned kStyleKeys = 128;

class SpanBuilder {
 public:
  SpanBuilder(const MarkdownColors& colors, const MarkdownOptions& options, SearchBudget& budget)
      : colors_(colors), options_(options), budget_(budget) {
    styleOfKey_.fill(kNoStyle);
  }

  InlineSpans body(const QString& text) {
    InlineSpans out(text);
    if (!hasFence(text)) {
      blocks(text, 0, text.size(), out);
      return out;
    }
    for (const FencePart& part : scanFences(text, budget_)) {
      if (part.code) {
        codeBlockSpan(text, part.from, part.length, out);
      } else {
        blocks(text, part.from, part.length, out);
      }
    }
    return out;
  }

 private:
  static constexpr std::uint16_t kNoStyle = 0xffff;

  std::uint16_t styleOf(unsigned key, InlineSpans& out) {
    std::uint16_t& index = styleOfKey_[key];
    if (index == kNoStyle) index = out.addStyle(resolve(key));
    return index;
  }

  SpanStyle resolve(unsigned key) const {
    SpanStyle s;
    s.bold = (key & kStyleBold) != 0;
    s.italic = (key & kStyleItalic) != 0;
    s.strike = (key & kStyleStrike) != 0;
    s.underline = (key & kStyleLink) != 0;
    s.codeBlock = (key & kStyleBlock) != 0;
    s.monospace = (key & (kStyleCode | kStyleBlock)) != 0;
    s.color = (key & (kStyleLink | kStyleMarker)) != 0 ? std::optional<QColor>(colors_.link) : colors_.text;
    if (s.monospace) {
      if (colors_.codeBackground) {
        s.background = colors_.codeBackground;
      } else if (colors_.text) {
        s.background = withOpacity(*colors_.text, 0.12);
      }
    }
    if (s.underline) {
      s.decorationColor = colors_.link;
    } else if (s.strike && colors_.text) {
      s.decorationColor = withOpacity(*colors_.text, 0.7);
    }
    return s;
  }

  void leaf(qsizetype from, qsizetype length, unsigned key, InlineSpans& out) {
    const std::uint16_t style = styleOf(key, out);
    InlineSpan& span = out.add();
    span.from = static_cast<std::int32_t>(from);
    span.length = static_cast<std::int32_t>(length);
    span.style = style;
  }

  // A marker that is not in the body: constant ones are kept once per list.
  void ownLeaf(std::int32_t from, qsizetype length, unsigned key, InlineSpans& out) {
    const std::uint16_t style = styleOf(key, out);
    InlineSpan& span = out.add();
    span.from = from;
    span.length = static_cast<std::int32_t>(length);
    span.style = style;
    span.flags = InlineSpan::ownText;
  }

  std::int32_t constant(std::int32_t& at, QStringView text, InlineSpans& out) {
    if (at < 0) at = out.addOwnText(text);
    return at;
  }

  void codeBlockSpan(const QString& text, qsizetype from, qsizetype length, InlineSpans& out) {
    const qsizetype trimmed = endOfNonBlank(QStringView(text).sliced(from, length));
    const std::uint16_t style = styleOf(kStyleBlock, out);
    InlineSpan& span = out.add();
    span.from = static_cast<std::int32_t>(from);
    span.length = static_cast<std::int32_t>(trimmed);
    span.style = style;
    if (options_.codeBlocksTappable) {
      span.tap = SpanTap::Kind::copyCode;
      span.tapFrom = span.from;
      span.tapLength = span.length;
    }
  }

  // Reads a line as the quote, bullet and numbered patterns would, spending a search for each
  // pattern tried, as searching for them would.
  BlockLine blockLine(QStringView line) {
    const BlockLine b = readBlockLine(line);
    budget_.spend();
    if (b.kind != BlockLine::Kind::quote) budget_.spend();
    if (b.kind == BlockLine::Kind::ordered || b.kind == BlockLine::Kind::none) budget_.spend();
    return b;
  }

  // The block pass over [start, start + length) of the body.
  void blocks(const QString& body, qsizetype start, qsizetype length, InlineSpans& out) {
    if (length == 0) return;
    const QStringView text = QStringView(body).sliced(start, length);
    const qsizetype n = text.size();
    qsizetype firstBlockLine = -1;
    for (qsizetype from = 0;;) {
      qsizetype i = from;
      while (i < n && isBlank(text[i])) ++i;
      if (i < n && mayStartBlockLine(text[i])) {
        const qsizetype e = feedFrom(text, i);
        if (blockLine(text.sliced(from, e - from)).kind != BlockLine::Kind::none) {
          firstBlockLine = from;
          break;
        }
      }
      const qsizetype e = feedFrom(text, i);
      if (e == n) break;
      from = e + 1;
    }
    if (firstBlockLine < 0) {
      inlinePass(text, start, 0, out);
      return;
    }

    // About two spans a line (its marker and the line feed) and two more per mark (a group and
    // its text, or the plain text before a match and the match): the list is rarely moved
    // while it fills.
    qsizetype estimate = 2;
    for (const QChar c : text) {
      const std::uint8_t unit = markUnit(c.unicode());
      estimate += unit != kUnitNone && unit != kUnitH ? 2 : 0;
    }
    out.reserve(out.size() + static_cast<std::size_t>(estimate));
    for (qsizetype from = 0;;) {
      // One walk over the line finds its end and the marks it holds.
      PossibleRules marks;
      const qsizetype e = scanLine(text, from, marks);
      const QStringView line = text.sliced(from, e - from);
      const bool blockCandidate = from >= firstBlockLine && mayBeBlockLine(line);
      const BlockLine b = blockCandidate ? blockLine(line) : BlockLine{};
      switch (b.kind) {
        case BlockLine::Kind::none:
          break;
        case BlockLine::Kind::quote:
          ownLeaf(constant(quoteMarker_, kQuoteMarker, out), kQuoteMarker.size(), kStyleMarker, out);
          break;
        case BlockLine::Kind::bullet:
          if (b.indent == 0) {
            ownLeaf(constant(bullet_, kBullet, out), kBullet.size(), 0, out);
          } else {
            const std::int32_t at = out.addOwnText(line.first(b.indent));
            out.addOwnText(kBullet);
            ownLeaf(at, b.indent + kBullet.size(), 0, out);
          }
          break;
        case BlockLine::Kind::ordered: {
          const std::int32_t at = out.addOwnText(line.first(b.numberEnd));
          out.addOwnText(u".  ");
          ownLeaf(at, b.numberEnd + 3, 0, out);
          break;
        }
      }
      if (b.kind == BlockLine::Kind::none) {
        // The marks of the whole line are those of its content.
        if (!line.isEmpty()) inlinePass(line, start + from, 0, marks, out);
      } else {
        inlinePass(line.sliced(b.content), start + from + b.content, 0, out);
      }
      if (e == n) break;
      leaf(start + e, 1, 0, out);  // the line feed itself
      from = e + 1;
    }
  }

  // One rule's first acceptable match at or after a position. A rule's answer stays right for
  // every later position up to the start of the first raw match its walk met (nothing can
  // start before that), so each step searches again only the rules it has passed.
  struct RuleCursor {
    bool known = false;
    qsizetype validFrom = 0;
    qsizetype validTo = 0;  // inclusive
    InlineFind match;  // not found when the rule has none
  };

  const InlineFind* firstAcceptable(const Rule& rule, RuleCursor& cur, QStringView subject, qsizetype pos) {
    if (cur.known && pos >= cur.validFrom && pos <= cur.validTo) return cur.match.found() ? &cur.match : nullptr;
    qsizetype from = pos;
    qsizetype firstRawStart = std::numeric_limits<qsizetype>::max();
    InlineFind found;
    while (from <= subject.size()) {
      budget_.spend();
      const InlineFind m = findInlineRule(rule.scan, subject, from);
      if (!m.found()) break;
      const qsizetype start = m.start;
      if (firstRawStart == std::numeric_limits<qsizetype>::max()) firstRawStart = start;
      if (start > 0) {
        if (guardRejects(rule.guard, subject[start - 1])) {
          // Rejected: the search resumes where this match ended.
          from = m.end > start ? m.end : start + 1;
          continue;
        }
      }
      found = m;
      break;
    }
    cur.known = true;
    cur.validFrom = pos;
    cur.validTo = firstRawStart;
    cur.match = found;
    return cur.match.found() ? &cur.match : nullptr;
  }

  // Appends the span a rule makes of its match; `base` is where `text` starts in the body.
  void appendRuleSpan(const Rule& rule, const InlineFind& m, QStringView text, qsizetype base, unsigned key,
                      InlineSpans& out) {
    switch (rule.kind) {
      case RuleKind::code:
        leaf(base + m.group1Start, m.group1End - m.group1Start, key | kStyleCode, out);
        return;
      case RuleKind::link: {
        const std::uint16_t style = styleOf(key | kStyleLink, out);
        InlineSpan& span = out.add();
        span.from = static_cast<std::int32_t>(base + m.group1Start);
        span.length = static_cast<std::int32_t>(m.group1End - m.group1Start);
        span.style = style;
        span.tap = SpanTap::Kind::openUrl;
        span.tapFrom = static_cast<std::int32_t>(base + m.group2Start);
        span.tapLength = static_cast<std::int32_t>(m.group2End - m.group2Start);
        return;
      }
      case RuleKind::bareUrl: {
        // A bare address shows what opens: bidirectional controls cannot reorder it.
        const QStringView address = text.sliced(m.start, m.end - m.start);
        const std::uint16_t style = styleOf(key | kStyleLink, out);
        const bool stripped = hasBidiControls(address);
        const QString shown = stripped ? withoutBidiControls(address.toString()) : QString();
        const std::int32_t ownAt = stripped ? out.addOwnText(shown) : 0;
        InlineSpan& span = out.add();
        span.style = style;
        span.tap = SpanTap::Kind::openUrl;
        if (stripped) {
          span.from = ownAt;
          span.length = static_cast<std::int32_t>(shown.size());
          span.flags = InlineSpan::ownText | InlineSpan::ownTap;
        } else {
          span.from = static_cast<std::int32_t>(base + m.start);
          span.length = static_cast<std::int32_t>(address.size());
        }
        span.tapFrom = span.from;
        span.tapLength = span.length;
        return;
      }
      case RuleKind::bold:
      case RuleKind::strike:
      case RuleKind::italic: {
        unsigned inner = key;
        if (rule.kind == RuleKind::bold) inner |= kStyleBold;
        if (rule.kind == RuleKind::italic) inner |= kStyleItalic;
        if (rule.kind == RuleKind::strike) inner |= kStyleStrike;
        const std::size_t group = out.openGroup();
        inlinePass(text.sliced(m.group1Start, m.group1End - m.group1Start), base + m.group1Start, inner, out);
        out.closeGroup(group);
        return;
      }
    }
  }

  // Appends the spans of one inline pass over `text`, which starts at `base` in the body, so a
  // body of many lines fills one list. Most lines hold no mark: they are one span, made here.
  void inlinePass(QStringView text, qsizetype base, unsigned key, InlineSpans& out) {
    if (text.isEmpty()) return;
    inlinePass(text, base, key, possibleRules(text), out);
  }

  // The same when the marks of `text` are known.
  void inlinePass(QStringView text, qsizetype base, unsigned key, const PossibleRules& possible, InlineSpans& out) {
    if (!possible.any()) {
      leaf(base, text.size(), key, out);
      return;
    }
    markedPass(text, base, key, possible, out);
  }

  void markedPass(QStringView text, qsizetype base, unsigned key, const PossibleRules& possible, InlineSpans& out) {
    // The cursors of this nesting depth, kept for the builder's life: a pass resets them, no
    // pass makes them anew.
    const std::size_t depth = depth_;
    if (depth == cursorSets_.size()) cursorSets_.emplace_back();
    for (std::size_t r = 0; r < kRules.size(); ++r) {
      RuleCursor& c = cursorSets_[depth][r];
      c.known = !possible.allows(r);
      if (c.known) {  // no match anywhere
        c.validFrom = 0;
        c.validTo = std::numeric_limits<qsizetype>::max();
        c.match = {};
      }
    }
    qsizetype pos = 0;
    while (pos < text.size()) {
      const Rule* winner = nullptr;
      const InlineFind* best = nullptr;
      for (std::size_t r = 0; r < kRules.size(); ++r) {
        const InlineFind* m = firstAcceptable(kRules[r], cursorSets_[depth][r], text, pos);
        if (m == nullptr) continue;
        if (best == nullptr || m->start < best->start) {
          best = m;
          winner = &kRules[r];
        }
      }
      if (best == nullptr) {
        leaf(base + pos, text.size() - pos, key, out);
        break;
      }
      const InlineFind m = *best;  // the cursors may move on below
      if (m.start > pos) leaf(base + pos, m.start - pos, key, out);
      ++depth_;
      appendRuleSpan(*winner, m, text, base, key, out);
      --depth_;
      pos = m.end > pos ? m.end : pos + 1;
    }
  }

  const MarkdownColors& colors_;
  const MarkdownOptions& options_;
  SearchBudget& budget_;
  std::deque<std::array<RuleCursor, kRules.size()>> cursorSets_;  // stable while deeper sets are added
  std::size_t depth_ = 0;
  std::array<std::uint16_t, kStyleKeys> styleOfKey_{};
  std::int32_t quoteMarker_ = -1;
  std::int32_t bullet_ = -1;
};

void dumpRange(const InlineSpans& spans, std::size_t from, std::size_t to, QString& out) {
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += u' ';
    const InlineSpan& s = spans[i];
    if (s.isGroup()) {
      out += u'(';
      dumpRange(spans, i + 1, i + 1 + static_cast<std::size_t>(s.length), out);
      out += u')';
      i += static_cast<std::size_t>(s.length);
      continue;
    }
    const SpanStyle& st = spans.style(s);
    if (st.bold) out += u'b';
    if (st.italic) out += u'i';
    if (st.strike) out += u's';
    if (st.underline) out += u'u';
    if (st.monospace) out += u'm';
    if (st.codeBlock) out += u'k';
    QString text = spans.text(s).toString();
    text.replace(u'\n', QStringLiteral("\\n"));
    out += u'"' + text + u'"';
    if (s.tap == SpanTap::Kind::openUrl) out += u'>' + spans.tap(s).value;
    if (s.tap == SpanTap::Kind::copyCode) out += QStringLiteral(">copy");
  }
}

}  // namespace

InlineSpans InlineSpans::plain(const QString& text, const SpanStyle& style) {
  InlineSpans spans(text);
  if (text.isEmpty()) return spans;
  InlineSpan span;
  span.length = static_cast<std::int32_t>(text.size());
  span.style = spans.addStyle(style);
  spans.append(span);
  return spans;
}

QString InlineSpans::textString(const InlineSpan& span) const {
  if (!(span.flags & InlineSpan::ownText) && span.from == 0 && span.length == body_.size()) return body_;
  return text(span).toString();
}

const SpanStyle& InlineSpans::style(const InlineSpan& span) const {
  static const SpanStyle none;
  return span.isGroup() ? none : styles_[span.style];
}

SpanTap InlineSpans::tap(const InlineSpan& span) const {
  if (span.tap == SpanTap::Kind::none) return {};
  const QString& store = span.flags & InlineSpan::ownTap ? own_ : body_;
  return {span.tap, QStringView(store).sliced(span.tapFrom, span.tapLength).toString()};
}

std::uint16_t InlineSpans::addStyle(const SpanStyle& style) {
  for (std::size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i] == style) return static_cast<std::uint16_t>(i);
  }
  styles_.push_back(style);
  return static_cast<std::uint16_t>(styles_.size() - 1);
}

std::int32_t InlineSpans::addOwnText(QStringView text) {
  const auto at = static_cast<std::int32_t>(own_.size());
  own_.append(text);
  return at;
}

std::size_t InlineSpans::openGroup() {
  add().flags = InlineSpan::group;
  return spans_.size() - 1;
}

void InlineSpans::closeGroup(std::size_t index) {
  spans_[index].length = static_cast<std::int32_t>(spans_.size() - index - 1);
}

namespace {
std::atomic<std::uint64_t> parsesMade{0};
}  // namespace

std::uint64_t markdownParseCount() { return parsesMade.load(std::memory_order_relaxed); }

InlineSpans parseMarkdownToSpans(const QString& text, const MarkdownColors& colors,
                                 const MarkdownOptions& options) {
  if (text.isEmpty()) return {};
  parsesMade.fetch_add(1, std::memory_order_relaxed);
  const auto plain = [&] {
    SpanStyle s;
    s.color = colors.text;
    return InlineSpans::plain(text, s);
  };
  if (!patterns().valid()) return plain();
  SearchBudget budget(options.searchBudget);
  InlineSpans spans;
  try {
    spans = SpanBuilder(colors, options, budget).body(text);
  } catch (const BudgetExceeded&) {
    spans = plain();
  }
  if (options.searchesMade != nullptr) *options.searchesMade = budget.made();
  return spans;
}

std::vector<BodyChunk> splitBodyIntoChunks(const QString& text) {
  if (!hasFence(text)) return {BodyTextChunk{text}};
  SearchBudget unbounded(0);
  std::vector<BodyChunk> chunks;
  for (const FencePart& part : scanFences(text, unbounded)) {
    if (part.code) {
      chunks.emplace_back(BodyCodeChunk{text.sliced(part.from, part.length)});
    } else {
      chunks.emplace_back(BodyTextChunk{text.sliced(part.from, part.length)});
    }
  }
  return chunks;
}

SpanStyle codeBlockTextStyle(SpanStyle style) {
  style.monospace = true;
  style.codeBlock = false;
  style.background.reset();
  return style;
}

QString dumpSpans(const InlineSpans& spans) {
  QString out;
  dumpRange(spans, 0, spans.size(), out);
  return out;
}

}  // namespace kiv::messenger
