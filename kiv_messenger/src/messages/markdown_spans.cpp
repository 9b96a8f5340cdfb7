#include "messages/markdown_spans.h"
#include "messages/message_text.h"

#include <array>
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

const QString kFence = QStringLiteral("```");
const QString kNewline = QStringLiteral("\n");
const QString kBullet = QStringLiteral("\u2022  ");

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

// The found parts of a fence scan: text outside blocks and the code inside them.
struct FencePart {
  bool code;
  QString text;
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
      parts.push_back({false, text.sliced(pos)});
      break;
    }
    if (m->capturedStart() > pos) parts.push_back({false, text.sliced(pos, m->capturedStart() - pos)});
    parts.push_back({true, capturedFrom(*m, text, 2)});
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

PossibleRules possibleRules(QStringView text) {
  PossibleRules r;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    switch (text[i].unicode()) {
      case u'`': r.code = true; break;
      case u'[': r.link = true; break;
      case u'*': r.star = true; break;
      case u'~': r.tilde = true; break;
      case u'_': r.under = true; break;
      case u'h':
        if (!r.url && i + 3 < n && text[i + 1] == u't' && text[i + 2] == u't' && text[i + 3] == u'p') r.url = true;
        break;
      default: break;
    }
  }
  // Links need an address too.
  r.link = r.link && r.url;
  return r;
}

// Only a line whose first visible character is a quote, bullet or list number can be a block
// line; the others skip the three line patterns.
bool mayBeBlockLine(QStringView line) {
  qsizetype i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  if (i == line.size()) return false;
  const QChar c = line[i];
  return c == u'>' || c == u'-' || c == u'*' || c == u'+' || c.isDigit();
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

class SpanBuilder {
 public:
  SpanBuilder(const MarkdownColors& colors, const MarkdownOptions& options, SearchBudget& budget)
      : colors_(colors), options_(options), budget_(budget) {}

  std::vector<InlineSpan> body(const QString& text) {
    if (!text.contains(kFence)) return blocks(text);
    std::vector<InlineSpan> out;
    for (FencePart& part : scanFences(text, budget_)) {
      if (part.code) {
        out.push_back(codeBlockSpan(part.text));
      } else {
        for (InlineSpan& s : blocks(part.text)) out.push_back(std::move(s));
      }
    }
    return out;
  }

 private:
  SpanStyle baseStyle() const {
    SpanStyle s;
    s.color = colors_.text;
    return s;
  }

  InlineSpan codeBlockSpan(const QString& code) const {
    InlineSpan span;
    span.text = trimTrailingWhitespace(code);
    span.style = baseStyle();
    span.style.monospace = true;
    span.style.codeBlock = true;
    if (colors_.codeBackground) {
      span.style.background = colors_.codeBackground;
    } else if (colors_.text) {
      span.style.background = withOpacity(*colors_.text, 0.12);
    }
    if (options_.codeBlocksTappable) span.tap = {SpanTap::Kind::copyCode, span.text};
    return span;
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

  std::vector<InlineSpan> blocks(const QString& text) {
    if (text.isEmpty()) return {};
    // Lines are views of the text: a line's only copy is the text of its spans.
    const auto lineEnd = [&](qsizetype from) {
      const qsizetype e = nextUnit(text, u'\n', from);
      return e < 0 ? text.size() : e;
    };
    qsizetype firstBlockLine = -1;
    for (qsizetype from = 0;;) {
      const qsizetype e = lineEnd(from);
      const QStringView line = QStringView(text).sliced(from, e - from);
      if (mayBeBlockLine(line) && blockLine(line).kind != BlockLine::Kind::none) {
        firstBlockLine = from;
        break;
      }
      if (e == text.size()) break;
      from = e + 1;
    }
    if (firstBlockLine < 0) {
      std::vector<InlineSpan> out;
      inlinePassInto(text, &text, baseStyle(), out);
      return out;
    }

    const SpanStyle base = baseStyle();
    std::vector<InlineSpan> out;
    // About two spans a line (its marker and the line feed) and one more per mark (the plain
    // text before a match and the match): the list is rarely moved while it fills.
    qsizetype estimate = 2;
    for (const QChar c : text) {
      switch (c.unicode()) {
        case u'\n': estimate += 2; break;
        case u'`': case u'[': case u'*': case u'~': case u'_': ++estimate; break;
        default: break;
      }
    }
    out.reserve(static_cast<std::size_t>(estimate));
    for (qsizetype from = 0;;) {
      const qsizetype e = lineEnd(from);
      const QStringView line = QStringView(text).sliced(from, e - from);
      const bool blockCandidate = from >= firstBlockLine && mayBeBlockLine(line);
      const BlockLine b = blockCandidate ? blockLine(line) : BlockLine{};
      switch (b.kind) {
        case BlockLine::Kind::none:
          break;
        case BlockLine::Kind::quote: {
          InlineSpan& marker = out.emplace_back(QStringLiteral("\u258e "), base);
          marker.style.color = colors_.link;
          break;
        }
        case BlockLine::Kind::bullet:
          out.emplace_back(b.indent == 0 ? kBullet : line.first(b.indent).toString() + kBullet, base);
          break;
        case BlockLine::Kind::ordered:
          out.emplace_back(line.first(b.numberEnd).toString() + QStringLiteral(".  "), base);
          break;
      }
      const QStringView content = b.kind == BlockLine::Kind::none ? line : line.sliced(b.content);
      inlinePassInto(content, content.size() == text.size() ? &text : nullptr, base, out);
      if (e == text.size()) break;
      out.emplace_back(kNewline, base);
      from = e + 1;
    }
    return out;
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

  // Appends the span a rule makes of its match.
  void appendRuleSpan(const Rule& rule, const InlineFind& m, QStringView text, const SpanStyle& style,
                      std::vector<InlineSpan>& out) {
    const auto group1 = [&] { return text.sliced(m.group1Start, m.group1End - m.group1Start); };
    InlineSpan& span = out.emplace_back();
    switch (rule.kind) {
      case RuleKind::code:
        span.text = group1().toString();
        span.style = style;
        span.style.monospace = true;
        if (colors_.codeBackground) {
          span.style.background = colors_.codeBackground;
        } else if (style.color) {
          span.style.background = faint(*style.color);
        } else {
          span.style.background.reset();
        }
        return;
      case RuleKind::link:
      case RuleKind::bareUrl: {
        const bool link = rule.kind == RuleKind::link;
        // A bare address shows what opens: bidirectional controls cannot reorder it.
        span.text = link ? group1().toString() : withoutBidiControls(text.sliced(m.start, m.end - m.start).toString());
        span.style = style;
        span.style.color = colors_.link;
        span.style.underline = true;
        span.style.decorationColor = colors_.link;
        span.tap = {SpanTap::Kind::openUrl,
                    link ? text.sliced(m.group2Start, m.group2End - m.group2Start).toString() : span.text};
        return;
      }
      case RuleKind::bold:
      case RuleKind::strike:
      case RuleKind::italic: {
        SpanStyle inner = style;
        if (rule.kind == RuleKind::bold) inner.bold = true;
        if (rule.kind == RuleKind::italic) inner.italic = true;
        if (rule.kind == RuleKind::strike) {
          inner.strike = true;
          inner.decorationColor =
              style.color ? std::optional<QColor>(withOpacity(*style.color, 0.7)) : std::nullopt;
        }
        // The group is parsed as a view: it is copied only as the text of its own spans.
        inlinePassInto(group1(), nullptr, inner, span.children);
        return;
      }
    }
  }

  // Appends the spans of one inline pass, so a body of many lines fills one list. `whole`,
  // when given, is the string `text` views in full: a span of all of it shares its data.
  void inlinePassInto(QStringView text, const QString* whole, const SpanStyle& style, std::vector<InlineSpan>& out) {
    if (text.isEmpty()) return;
    const auto plain = [&](qsizetype from, qsizetype length) {
      out.emplace_back(whole != nullptr && length == text.size() ? *whole : text.sliced(from, length).toString(), style);
    };
    const PossibleRules possible = possibleRules(text);
    if (!possible.any()) {
      plain(0, text.size());
      return;
    }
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
        plain(pos, text.size() - pos);
        break;
      }
      const InlineFind m = *best;  // the cursors may move on below
      if (m.start > pos) plain(pos, m.start - pos);
      ++depth_;
      appendRuleSpan(*winner, m, text, style, out);
      --depth_;
      pos = m.end > pos ? m.end : pos + 1;
    }
  }

  // The text colour at 12 %, the background of inline code; kept for the last colour asked,
  // as a body has one text colour.
  QColor faint(const QColor& color) {
    if (faintOf_ != color) {
      faintOf_ = color;
      faint_ = withOpacity(color, 0.12);
    }
    return faint_;
  }

  const MarkdownColors& colors_;
  const MarkdownOptions& options_;
  SearchBudget& budget_;
  std::deque<std::array<RuleCursor, kRules.size()>> cursorSets_;  // stable while deeper sets are added
  std::size_t depth_ = 0;
  std::optional<QColor> faintOf_;
  QColor faint_;
};

void dumpInto(const InlineSpan& s, QString& out) {
  if (!s.children.empty()) {
    out += u'(';
    for (std::size_t i = 0; i < s.children.size(); ++i) {
      if (i > 0) out += u' ';
      dumpInto(s.children[i], out);
    }
    out += u')';
    return;
  }
  const SpanStyle& st = s.style;
  if (st.bold) out += u'b';
  if (st.italic) out += u'i';
  if (st.strike) out += u's';
  if (st.underline) out += u'u';
  if (st.monospace) out += u'm';
  if (st.codeBlock) out += u'k';
  QString text = s.text;
  text.replace(u'\n', QStringLiteral("\\n"));
  out += u'"' + text + u'"';
  if (s.tap.kind == SpanTap::Kind::openUrl) out += u'>' + s.tap.value;
  if (s.tap.kind == SpanTap::Kind::copyCode) out += QStringLiteral(">copy");
}

}  // namespace

std::vector<InlineSpan> parseMarkdownToSpans(const QString& text, const MarkdownColors& colors,
                                             const MarkdownOptions& options) {
  if (text.isEmpty()) return {};
  const auto plain = [&] {
    SpanStyle s;
    s.color = colors.text;
    return std::vector<InlineSpan>{InlineSpan{text, s, {}, {}}};
  };
  if (!patterns().valid()) return plain();
  SearchBudget budget(options.searchBudget);
  std::vector<InlineSpan> spans;
  try {
    spans = SpanBuilder(colors, options, budget).body(text);
  } catch (const BudgetExceeded&) {
    spans = plain();
  }
  if (options.searchesMade != nullptr) *options.searchesMade = budget.made();
  return spans;
}

std::vector<BodyChunk> splitBodyIntoChunks(const QString& text) {
  if (!text.contains(kFence)) return {BodyTextChunk{text}};
  SearchBudget unbounded(0);
  std::vector<BodyChunk> chunks;
  for (FencePart& part : scanFences(text, unbounded)) {
    if (part.code) {
      chunks.emplace_back(BodyCodeChunk{std::move(part.text)});
    } else {
      chunks.emplace_back(BodyTextChunk{std::move(part.text)});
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

QString dumpSpans(const std::vector<InlineSpan>& spans) {
  QString out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += u' ';
    dumpInto(spans[i], out);
  }
  return out;
}

}  // namespace kiv::messenger
