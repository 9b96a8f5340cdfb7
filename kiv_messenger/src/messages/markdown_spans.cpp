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

struct Rule {
  RuleKind kind;
  const EcmaRegex* pattern;
  const EcmaRegex* guard;  // the one character before a match; none: no guard
};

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
  EcmaRegex notWordOrStar{u"^[\\p{L}\\p{N}_*]$"};
  EcmaRegex notWordOrTilde{u"^[\\p{L}\\p{N}_~]$"};
  EcmaRegex notWord{u"^[\\p{L}\\p{N}_]$"};

  EcmaRegex quoteLine{u"^[ \\t]{0,3}>[ \\t]?(.*)$"};
  EcmaRegex bulletLine{u"^([ \\t]*)[-*+][ \\t]+(\\S.*)$"};
  EcmaRegex orderedLine{u"^([ \\t]*)(\\d{1,3})[.)][ \\t]+(\\S.*)$"};

  EcmaRegex fencedBlock{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*?)```",
                        {.multiline = true}};
  EcmaRegex openFence{u"```[ \\t]*([A-Za-z0-9_+\\-#]*)[ \\t]*\\r?\\n([\\s\\S]*)$", {.multiline = true}};

  std::array<Rule, 7> rules{{
      {RuleKind::code, &code, nullptr},
      {RuleKind::link, &link, nullptr},
      {RuleKind::bareUrl, &bareUrl, nullptr},
      {RuleKind::bold, &bold, &notWordOrStar},
      {RuleKind::strike, &strike, &notWordOrTilde},
      {RuleKind::italic, &italicStar, &notWordOrStar},
      {RuleKind::italic, &italicUnder, &notWord},
  }};

  bool valid() const {
    for (const EcmaRegex* re : {&code, &link, &bareUrl, &bold, &strike, &italicStar, &italicUnder,
                                &notWordOrStar, &notWordOrTilde, &notWord, &quoteLine, &bulletLine,
                                &orderedLine, &fencedBlock, &openFence}) {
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
  return re.match(subject, from);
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

// Every inline rule needs one of these to match; text without them is one plain span, without
// a search (most lines of most messages).
bool mayHoldInlineMarkup(const QString& text) {
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'`': case u'[': case u'*': case u'~': case u'_':
        return true;
      default:
        break;
    }
  }
  return text.contains(QStringLiteral("http"));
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

  bool matchesLine(const EcmaRegex& re, const QString& lineSubject, QRegularExpressionMatch* m) {
    budget_.spend();
    *m = re.match(lineSubject);
    return m->hasMatch();
  }

  std::vector<InlineSpan> blocks(const QString& text) {
    if (text.isEmpty()) return {};
    const QStringList lines = text.split(u'\n');
    qsizetype firstBlockLine = -1;
    QRegularExpressionMatch m;
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const QString subject = matchableSubject(lines[i]);
      if (matchesLine(p_.quoteLine, subject, &m) || matchesLine(p_.bulletLine, subject, &m) ||
          matchesLine(p_.orderedLine, subject, &m)) {
        firstBlockLine = i;
        break;
      }
    }
    if (firstBlockLine < 0) return inlinePass(text, baseStyle());

    std::vector<InlineSpan> out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const QString& line = lines[i];
      const QString subject = matchableSubject(line);
      QString content = line;
      if (i < firstBlockLine) {
        // Already tested above: no block line.
      } else if (matchesLine(p_.quoteLine, subject, &m)) {
        InlineSpan marker{QStringLiteral("\u258e "), baseStyle(), {}, {}};
        marker.style.color = colors_.link;
        out.push_back(std::move(marker));
        content = capturedFrom(m, line, 1);
      } else if (matchesLine(p_.bulletLine, subject, &m)) {
        out.push_back({capturedFrom(m, line, 1) + QStringLiteral("\u2022  "), baseStyle(), {}, {}});
        content = capturedFrom(m, line, 2);
      } else if (matchesLine(p_.orderedLine, subject, &m)) {
        out.push_back({capturedFrom(m, line, 1) + capturedFrom(m, line, 2) + QStringLiteral(".  "),
                       baseStyle(), {}, {}});
        content = capturedFrom(m, line, 3);
      }
      for (InlineSpan& s : inlinePass(content, baseStyle())) out.push_back(std::move(s));
      if (i + 1 < lines.size()) out.push_back({QStringLiteral("\n"), baseStyle(), {}, {}});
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
    QRegularExpressionMatch match;  // no match when the rule has none
  };

  const QRegularExpressionMatch& firstAcceptable(const Rule& rule, RuleCursor& cur,
                                                 const QString& subject, qsizetype pos) {
    if (cur.known && pos >= cur.validFrom && pos <= cur.validTo) return cur.match;
    qsizetype from = pos;
    qsizetype firstRawStart = std::numeric_limits<qsizetype>::max();
    QRegularExpressionMatch found;
    while (from <= subject.size()) {
      QRegularExpressionMatch m = search(*rule.pattern, subject, from, budget_);
      if (!m.hasMatch()) break;
      const qsizetype start = m.capturedStart();
      if (firstRawStart == std::numeric_limits<qsizetype>::max()) firstRawStart = start;
      if (rule.guard != nullptr && start > 0) {
        budget_.spend();
        if (rule.guard->regex().match(matchableSubject(subject.sliced(start - 1, 1))).hasMatch()) {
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
    return cur.match;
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
    if (text.isEmpty()) return out;
    if (!mayHoldInlineMarkup(text)) {
      out.push_back({text, style, {}, {}});
      return out;
    }
    const QString subject = matchableSubject(text);
    std::array<RuleCursor, std::tuple_size_v<decltype(Patterns::rules)>> cursors;
    qsizetype pos = 0;
    while (pos < text.size()) {
      const Rule* winner = nullptr;
      const QRegularExpressionMatch* best = nullptr;
      for (std::size_t r = 0; r < p_.rules.size(); ++r) {
        const QRegularExpressionMatch& m = firstAcceptable(p_.rules[r], cursors[r], subject, pos);
        if (!m.hasMatch()) continue;
        if (best == nullptr || m.capturedStart() < best->capturedStart()) {
          best = &m;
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
    return out;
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
