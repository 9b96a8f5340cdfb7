#include "messages/markdown_spans.h"
#include "messages/message_text.h"

#include <array>
#include <limits>

#include <QStringList>

#include "messages/ecma_regex.h"
#include "messages/message_whitespace.h"

namespace kiv::messenger {

namespace {

enum class RuleKind { code, link, bareUrl, bold, strike, italic };

// What may not stand just before a match's opening marker (the marker would then be part of a
// word or of a longer run of markers).
enum class Guard { none, wordOrStar, wordOrTilde, word };

struct Rule {
  RuleKind kind;
  const EcmaRegex* pattern;
  Guard guard;
};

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

// Every pattern is compiled once, on first use.
struct Patterns {
  EcmaRegex code{u"`([^`\\n]+)`"};
  EcmaRegex link{u"\\[([^\\]\\n]+)\\]\\((https?://[^\\s)]+)\\)"};
  // The same pattern finds the URLs of link previews.
  EcmaRegex bareUrl{u"https?://[^\\s<>()]*[\\w/#=&%~+-]"};
  EcmaRegex bold{u"\\*\\*(\\S(?:[^*\\n]*\\S)?)\\*\\*(?![\\p{L}\\p{N}_*])"};
  EcmaRegex strike{u"~~(\\S(?:[^~\\n]*\\S)?)~~(?![\\p{L}\\p{N}_~])"};
  EcmaRegex italicStar{u"\\*(\\S(?:[^*\\n]*\\S)?)\\*(?![\\p{L}\\p{N}_*])"};
  EcmaRegex italicUnder{u"_(\\S(?:[^_\\n]*\\S)?)_(?![\\p{L}\\p{N}_])"};

  EcmaRegex fencedBlock{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*?)```",
                        {.multiline = true}};
  EcmaRegex openFence{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*)$", {.multiline = true}};

  std::array<Rule, 7> rules{{
      {RuleKind::code, &code, Guard::none},
      {RuleKind::link, &link, Guard::none},
      {RuleKind::bareUrl, &bareUrl, Guard::none},
      {RuleKind::bold, &bold, Guard::wordOrStar},
      {RuleKind::strike, &strike, Guard::wordOrTilde},
      {RuleKind::italic, &italicStar, Guard::wordOrStar},
      {RuleKind::italic, &italicUnder, Guard::word},
  }};

  bool valid() const {
    for (const EcmaRegex* re : {&code, &link, &bareUrl, &bold, &strike, &italicStar, &italicUnder,
                                &fencedBlock, &openFence}) {
      if (!re->isValid()) return false;
    }
    return true;
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

const QString kFence = QStringLiteral("```");

QColor withOpacity(QColor c, double opacity) {
  c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
  return c;
}

struct BudgetExceeded {};

// Counts regular-expression searches against the caller's budget.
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

PossibleRules possibleRules(const QString& text) {
  PossibleRules r;
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'`': r.code = true; break;
      case u'[': r.link = true; break;
      case u'*': r.star = true; break;
      case u'~': r.tilde = true; break;
      case u'_': r.under = true; break;
      default: break;
    }
  }
  r.url = text.contains(QStringLiteral("http"));
  // Links need an address too.
  r.link = r.link && r.url;
  return r;
}

// Only a line whose first visible character is a quote, bullet or list number can be a block
// line; the others skip the three line patterns.
bool mayBeBlockLine(const QString& line) {
  qsizetype i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  if (i == line.size()) return false;
  const QChar c = line[i];
  return c == u'>' || c == u'-' || c == u'*' || c == u'+' || c.isDigit();
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// ECMAScript's \s.
bool isEcmaSpace(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case 0x0b: case u'\f': case u'\r': case u' ': case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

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
      : colors_(colors), options_(options), budget_(budget), p_(patterns()) {}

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
  BlockLine blockLine(const QString& line) {
    const BlockLine b = readBlockLine(line);
    budget_.spend();
    if (b.kind != BlockLine::Kind::quote) budget_.spend();
    if (b.kind == BlockLine::Kind::ordered || b.kind == BlockLine::Kind::none) budget_.spend();
    return b;
  }

  std::vector<InlineSpan> blocks(const QString& text) {
    if (text.isEmpty()) return {};
    const QStringList lines = text.split(u'\n');
    qsizetype firstBlockLine = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (mayBeBlockLine(lines[i]) && blockLine(lines[i]).kind != BlockLine::Kind::none) {
        firstBlockLine = i;
        break;
      }
    }
    if (firstBlockLine < 0) return inlinePass(text, baseStyle());

    const SpanStyle base = baseStyle();
    std::vector<InlineSpan> out;
    out.reserve(static_cast<std::size_t>(lines.size()) * 2);
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const QString& line = lines[i];
      QString content = line;
      const bool blockCandidate = i >= firstBlockLine && mayBeBlockLine(line);
      const BlockLine b = blockCandidate ? blockLine(line) : BlockLine{};
      switch (b.kind) {
        case BlockLine::Kind::none:
          break;
        case BlockLine::Kind::quote: {
          InlineSpan marker{QStringLiteral("\u258e "), base, {}, {}};
          marker.style.color = colors_.link;
          out.push_back(std::move(marker));
          break;
        }
        case BlockLine::Kind::bullet:
          out.push_back({line.first(b.indent) + QStringLiteral("\u2022  "), base, {}, {}});
          break;
        case BlockLine::Kind::ordered:
          out.push_back({line.first(b.numberEnd) + QStringLiteral(".  "), base, {}, {}});
          break;
      }
      if (b.kind != BlockLine::Kind::none) content = line.sliced(b.content);
      inlinePassInto(content, base, out);
      if (i + 1 < lines.size()) out.push_back({QStringLiteral("\n"), base, {}, {}});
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
    // None when the rule has no match. (A default-constructed match object allocates; most
    // rules of most lines have none, so it is not made at all.)
    std::optional<QRegularExpressionMatch> match;
  };

  const QRegularExpressionMatch* firstAcceptable(const Rule& rule, RuleCursor& cur,
                                                 const QString& subject, qsizetype pos) {
    if (cur.known && pos >= cur.validFrom && pos <= cur.validTo) return cur.match ? &*cur.match : nullptr;
    qsizetype from = pos;
    qsizetype firstRawStart = std::numeric_limits<qsizetype>::max();
    std::optional<QRegularExpressionMatch> found;
    while (from <= subject.size()) {
      QRegularExpressionMatch m = search(*rule.pattern, subject, from, budget_);
      if (!m.hasMatch()) break;
      const qsizetype start = m.capturedStart();
      if (firstRawStart == std::numeric_limits<qsizetype>::max()) firstRawStart = start;
      if (start > 0) {
        if (guardRejects(rule.guard, subject[start - 1])) {
          // Rejected: the search resumes where this match ended.
          from = m.capturedEnd() > start ? m.capturedEnd() : start + 1;
          continue;
        }
      }
      found = std::move(m);
      break;
    }
    cur.known = true;
    cur.validFrom = pos;
    cur.validTo = firstRawStart;
    cur.match = std::move(found);
    return cur.match ? &*cur.match : nullptr;
  }

  InlineSpan ruleSpan(const Rule& rule, const QRegularExpressionMatch& m, const QString& text,
                      const SpanStyle& style) {
    InlineSpan span;
    switch (rule.kind) {
      case RuleKind::code:
        span.text = capturedFrom(m, text, 1);
        span.style = style;
        span.style.monospace = true;
        if (colors_.codeBackground) {
          span.style.background = colors_.codeBackground;
        } else if (style.color) {
          span.style.background = withOpacity(*style.color, 0.12);
        } else {
          span.style.background.reset();
        }
        return span;
      case RuleKind::link:
      case RuleKind::bareUrl: {
        const bool link = rule.kind == RuleKind::link;
        span.text = capturedFrom(m, text, link ? 1 : 0);
        // A bare address shows what opens: bidirectional controls cannot reorder it.
        if (!link) span.text = withoutBidiControls(span.text);
        span.style = style;
        span.style.color = colors_.link;
        span.style.underline = true;
        span.style.decorationColor = colors_.link;
        span.tap = {SpanTap::Kind::openUrl, link ? capturedFrom(m, text, 2) : span.text};
        return span;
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
        span.children = inlinePass(capturedFrom(m, text, 1), inner);
        return span;
      }
    }
    return span;
  }

  std::vector<InlineSpan> inlinePass(const QString& text, const SpanStyle& style) {
    std::vector<InlineSpan> out;
    inlinePassInto(text, style, out);
    return out;
  }

  // Appends the spans of one inline pass, so a body of many lines fills one list.
  void inlinePassInto(const QString& text, const SpanStyle& style, std::vector<InlineSpan>& out) {
    if (text.isEmpty()) return;
    const PossibleRules possible = possibleRules(text);
    if (!possible.any()) {
      out.push_back({text, style, {}, {}});
      return;
    }
    const QString subject = matchableSubject(text);
    std::array<RuleCursor, std::tuple_size_v<decltype(Patterns::rules)>> cursors;
    for (std::size_t r = 0; r < cursors.size(); ++r) {
      if (possible.allows(r)) continue;
      cursors[r].known = true;  // no match anywhere
      cursors[r].validTo = std::numeric_limits<qsizetype>::max();
    }
    qsizetype pos = 0;
    while (pos < text.size()) {
      const Rule* winner = nullptr;
      const QRegularExpressionMatch* best = nullptr;
      for (std::size_t r = 0; r < p_.rules.size(); ++r) {
        const QRegularExpressionMatch* m = firstAcceptable(p_.rules[r], cursors[r], subject, pos);
        if (m == nullptr) continue;
        if (best == nullptr || m->capturedStart() < best->capturedStart()) {
          best = m;
          winner = &p_.rules[r];
        }
      }
      if (best == nullptr) {
        out.push_back({text.sliced(pos), style, {}, {}});
        break;
      }
      const QRegularExpressionMatch m = *best;  // the cursors may move on below
      if (m.capturedStart() > pos) out.push_back({text.sliced(pos, m.capturedStart() - pos), style, {}, {}});
      out.push_back(ruleSpan(*winner, m, text, style));
      pos = m.capturedEnd() > pos ? m.capturedEnd() : pos + 1;
    }
  }

  const MarkdownColors& colors_;
  const MarkdownOptions& options_;
  SearchBudget& budget_;
  const Patterns& p_;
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
