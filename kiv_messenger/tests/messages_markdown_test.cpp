// The markdown subset: the pattern translator, the preview text, spans and chunks, and the
// inline rules found by hand.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <random>
#include <vector>

#include <QString>

#include "messages/ecma_regex.h"
#include "messages/markdown_plain.h"
#include "messages/markdown_scan.h"
#include "messages/markdown_spans.h"
#include "tests/support/qt_test_text.h"

// Readable failures: QString printed as text.

namespace kiv::messenger {
namespace {


// ---- translator ----

TEST(EcmaRegexTranslator, Translations) {
  // The white space that ECMAScript's \s stands for, spelled exactly as the translator writes it.
  // The cases compare pattern text, so the order and the escapes matter as much as the set. The
  // plain space after \r is part of the list.
  const QString ws = QStringLiteral(
      "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
      "\\x{3000}\\x{feff}");
  struct Case {
    const char16_t* ecma;
    bool multiline;
    QString pcre;
  };
  // A negated class cannot sit inside another bracket, so [\s\S] becomes an alternation, and
  // [^\Sx], meaning white space other than x, becomes a lookahead in front of the white space
  // class. Outside brackets the dot excludes four line terminators and $ becomes \z, because
  // PCRE's own $ also matches before a final line feed; inside brackets both stay literal. \v is
  // written as a code point since PCRE reads it as a whole class. One `arg` call fills every %1 of
  // a pattern.
  const Case cases[] = {
      {u"a\\sb", false, QStringLiteral("a[%1]b").arg(ws)},
      {u"\\S+", false, QStringLiteral("[^%1]+").arg(ws)},
      {u"[^\\s)]", false, QStringLiteral("[^%1)]").arg(ws)},
      {u"[\\s\\S]", false, QStringLiteral("(?:[^%1]|[%1])").arg(ws)},
      {u"[^\\Sx]", false, QStringLiteral("(?:(?![x])[%1])").arg(ws)},
      {u"^(.*)$", false, QStringLiteral("^([^\\n\\r\\x{2028}\\x{2029}]*)\\z")},
      {u"a$", true, QStringLiteral("a(?=[\\n\\r\\x{2028}\\x{2029}]|\\z)")},
      {u"[$.]", false, QStringLiteral("[$.]")},
      {u"\\w\\d\\b\\p{L}\\p{N}", false, QStringLiteral("\\w\\d\\b\\p{L}\\p{N}")},
      {u"\\v\\u00e9\\-\\/", false, QStringLiteral("\\x{0b}\\x{00e9}\\-\\/")},
  };
  for (const Case& c : cases) {
    const TranslatedPattern t = translateEcmaPattern(q(c.ecma), c.multiline);
    EXPECT_TRUE(t.error.isEmpty()) << q(c.ecma).toStdString();
    EXPECT_EQ(t.pcre, c.pcre) << q(c.ecma).toStdString();
  }
  // A class left open and a backslash at the very end are reported through `error`; the translator
  // does not pass them on for PCRE to reject.
  EXPECT_FALSE(translateEcmaPattern(u"[abc").error.isEmpty());
  EXPECT_FALSE(translateEcmaPattern(u"abc\\").error.isEmpty());
}

TEST(EcmaRegexTranslator, EcmaSemanticsOnPcre2) {
  struct Case {
    const char16_t* pattern;
    const char16_t* subject;
    bool matches;
  };
  // These run the translated patterns instead of comparing their text. Each subject is one where
  // PCRE's usual reading or a Unicode-aware class could give a different answer from ECMAScript.
  const Case cases[] = {
      {u"^a\\sb$", u"a\u00a0b", true},
      {u"^a\\sb$", u"a\ufeffb", true},
      {u"^a\\sb$", u"a\u0085b", false},     // NEL is not ECMAScript white space
      {u"^(.*)$", u"line\r", false},        // a dot never takes a carriage return
      {u"^(.*)$", u"x\u2028", false},
      {u"^abc$", u"abc\n", false},          // $ is the very end, not before a final \n
      {u"^\\w+$", u"\u00e9t\u00e9", false},  // \w stays ASCII
      {u"^\\d$", u"\u0663", false},          // \d stays ASCII
      {u"^\\p{L}\\p{N}$", u"\u00e9\u0663", true},
      {u"\\bword\\b", u"\u00e9word", true},  // \b: an accented letter is no word character
      {u"^[\\s\\S]{3}$", u"a\nb", true},
  };
  for (const Case& c : cases) {
    const EcmaRegex re(q(c.pattern));
    // Stops at a pattern that does not compile, as an invalid one could otherwise pass for a
    // correct "no match".
    ASSERT_TRUE(re.isValid()) << re.errorString().toStdString();
    EXPECT_EQ(re.matches(q(c.subject)), c.matches) << q(c.pattern).toStdString() << " on "
                                                    << q(c.subject).toStdString();
  }
  // Multi-line: ^ after any line terminator, $ before one.
  const EcmaRegex ml(u"^b$", {.multiline = true});
  // Here b stands between a carriage return and U+2028, so both anchors have to recognise
  // terminators other than the line feed.
  EXPECT_TRUE(ml.matches(q(u"a\rb\u2028c")));
}

TEST(EcmaRegexTranslator, LoneSurrogatesAreMatchedAsReplacementCharacter) {
  // A high surrogate with no low one after it is not valid UTF-16, and the regular expression
  // engine cannot be given such a subject as it is.
  const QString text = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("*b*");
  EXPECT_TRUE(hasLoneSurrogate(text));
  EXPECT_FALSE(hasLoneSurrogate(q(u"\U0001F600")));
  const QString subject = matchableSubject(text);
  // One code unit replaces one code unit, so offsets found in the substitute are valid in the
  // original text.
  EXPECT_EQ(subject.size(), text.size());
  EXPECT_EQ(subject[1], QChar(QChar::ReplacementCharacter));
  const EcmaRegex star(u"\\*(\\S)\\*");
  const QRegularExpressionMatch m = star.match(subject);
  ASSERT_TRUE(m.hasMatch());
  // The letter is at 0, the surrogate at 1 and the star at 2.
  EXPECT_EQ(m.capturedStart(), 2);
  // Replacement copies the untouched parts, lone surrogate included.
  EXPECT_EQ(star.replaceAll(text, [](const QRegularExpressionMatch& mm, const QString& o) {
    // Group 1 is read from the original text at the match's offsets. Taking it from the match
    // itself would give text of the substitute, with a replacement character wherever the original
    // had a lone surrogate.
    return capturedFrom(mm, o, 1);
  }), QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"));
}

// ---- preview text ----

TEST(StripMarkdown, Samples) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  // A code block gives its first line that is not blank, trimmed, and a blank block gives nothing;
  // an unclosed fence is treated the same way. Stars vanish even between digits, so 2*3*4 becomes
  // 234, while underscores within a word stay. List numbers are removed up to three digits, hence
  // "1234." survives, and a quote mark four spaces in is ordinary text.
  const Case cases[] = {
      {u"", u""},
      {u"> **Hi** [there](https://example.org/x)\n\n- one\n- two", u"Hi there one two"},
      {u"```js\n\n  first line  \nsecond\n```", u"first line"},
      {u"```\n   \n```", u""},
      {u"before ```py\nunclosed code\nmore", u"before unclosed code"},
      {u"2*3*4", u"234"},
      {u"snake_case_words", u"snake_case_words"},
      {u"_lead_ and\n_next_ x_y_", u"lead and next x_y_"},
      {u"`**x**` ~~gone~~ *it*", u"x gone it"},
      {u"[label](ftp://host/x)", u"[label](ftp://host/x)"},
      {u"1. first\n12) second\n1234. third", u"first second 1234. third"},
      {u"    > deep quote", u"> deep quote"},
      {u"a \t\t b   c  ", u"a b c"},
      {u"\ufeffhi\ufeff", u"hi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripMarkdown(q(c.in)), q(c.out)) << q(c.in).toStdString();
  }
}

// ---- display spans ----

const MarkdownColors kColors{QColor(0, 0, 255), QColor(10, 20, 30), std::nullopt};

// Dump notation: each span is its quoted text with its style letters in front, b for bold, i
// italic, s struck, m inline code, mk a code block and u a link, whose address follows after ">".
// Parentheses enclose a group, and the styles of the outer group are repeated on the spans within.
QString spans(const char16_t* text) { return dumpSpans(parseMarkdownToSpans(q(text), kColors)); }

TEST(MarkdownSpans, Samples) {
  struct Case {
    const char16_t* in;
    const char16_t* dump;
  };
  // A mark neither opens right after a letter or digit nor closes right before one, so a**b** and
  // **a**b stay plain. In "** a**" bold fails because a space follows the two stars. The italic
  // rule then takes the first star as its opening, the second as the first inner character, and
  // the third as the last inner character, since the closing star must not be followed by another;
  // the fourth closes it. The result is italic "* a*".
  const Case cases[] = {
      {u"", u""},
      {u"**bold**", u"(b\"bold\")"},
      {u"a**b**", u"\"a**b**\""},
      {u"**a**b", u"\"**a**b\""},
      {u"** a**", u"(i\"* a*\")"},
      {u"~~~x~~", u"(s\"~x\")"},
      {u"x~~y~~", u"\"x~~y~~\""},
      {u"***x***", u"((bi\"x\"))"},
      {u"snake_case_name", u"\"snake_case_name\""},
      {u"_word_,", u"(i\"word\") \",\""},
      {u"2*3*4", u"\"2*3*4\""},
      {u"**bold _and italic_**", u"(b\"bold \" (bi\"and italic\"))"},
      {u"~~**x**~~", u"((bs\"x\"))"},
      {u"**`c`**", u"(bm\"c\")"},
      {u"`**x**`", u"m\"**x**\""},
      {u"[**x**](https://a.b/c)", u"u\"**x**\">https://a.b/c"},
      {u"go [site](https://a.b/c) now", u"\"go \" u\"site\">https://a.b/c \" now\""},
      {u"[x](ftp://a.b/c)", u"\"[x](ftp://a.b/c)\""},
      {u"see https://a.b/c.", u"\"see \" u\"https://a.b/c\">https://a.b/c \".\""},
      {u"(http://a.b/x), ok", u"\"(\" u\"http://a.b/x\">http://a.b/x \"), ok\""},
      // A bare address shows (and opens) without bidirectional controls that would reorder it.
      {u"see https://a.b/\u202Efdp.exe", u"\"see \" u\"https://a.b/fdp.exe\">https://a.b/fdp.exe"},
      {u"- item", u"\"•  \" \"item\""},
      {u"* item", u"\"•  \" \"item\""},
      {u"+ item", u"\"•  \" \"item\""},
      {u"  - in", u"\"  •  \" \"in\""},
      {u"-item", u"\"-item\""},
      {u"12) step", u"\"12.  \" \"step\""},
      {u"1234. x", u"\"1234. x\""},
      {u"> quoted **b**", u"\"▎ \" \"quoted \" (b\"b\")"},
      {u"    > not", u"\"    > not\""},
      {u"   >\tthree in", u"\"▎ \" \"three in\""},
      {u"> a\u2028b", u"\"> a\u2028b\""},
      {u"\t- tab", u"\"\t•  \" \"tab\""},
      {u"-\u00a0x", u"\"-\u00a0x\""},
      {u"- \u00a0x", u"\"- \u00a0x\""},
      {u"1.x", u"\"1.x\""},
      {u"007. x", u"\"007.  \" \"x\""},
      {u"plain\n- b\nend", u"\"plain\" \"\\n\" \"•  \" \"b\" \"\\n\" \"end\""},
      {u"- item\r\nnext", u"\"- item\r\\nnext\""},
      {u"x\n```py\ncode\nmore  ", u"\"x\\n\" mk\"code\\nmore\""},
      {u"```sql\nx\n```tail", u"mk\"x\" \"tail\""},
      {u"```word```", u"\"``\" m\"word\" \"``\""},
      {u"a ```\n```", u"\"a \" mk\"\""},
      // After a closing mark a letter beyond the basic plane counts as a letter; before an
      // opening mark only the code unit just before is read.
      {u"*x*\U0001D400", u"\"*x*\U0001D400\""},
      {u"\U0001D400*x*", u"\"\U0001D400\" (i\"x\")"},
      {u"*\U0001F600*", u"(i\"\U0001F600\")"},
      // Addresses inside marks, marks inside addresses, brackets inside a label.
      {u"**https://a.b/c**", u"(bu\"https://a.b/c\">https://a.b/c)"},
      {u"https://a.b/_x_", u"u\"https://a.b/_x_\">https://a.b/_x_"},
      {u"[[a](https://x.y)", u"u\"[a\">https://x.y"},
      {u"[a] (https://x.y)", u"\"[a] (\" u\"https://x.y\">https://x.y \")\""},
      // A backslash escapes nothing; an empty code pair starts over at its second mark; marks
      // left open, across a line feed, nested and overlapping.
      {u"\\*x\\*", u"\"\\\" (i\"x\\\")"},
      {u"`a` `` `b`", u"m\"a\" \" `\" m\" \" \"b`\""},
      {u"**a *b**", u"\"**a \" (i\"b*\")"},
      {u"**a\nb**", u"\"**a\\nb**\""},
      {u"~~a **b _c_ d** e~~", u"(s\"a \" (bs\"b \" (bis\"c\") bs\" d\") s\" e\")"},
      {u"*a **b** c*", u"\"*a \" (b\"b\") \" c*\""},
      {u"**a*b**", u"\"**a*b**\""},
      // Spans are offsets into the body: pairs of surrogates inside and around marks, links
      // and list lines; marks that end together; empty code; markers and addresses that are
      // not in the body beside spans that are.
      {u"**\U0001F600 x\U0001F600**", u"(b\"\U0001F600 x\U0001F600\")"},
      {u"\U0001F600`\U0001F600`\U0001F600", u"\"\U0001F600\" m\"\U0001F600\" \"\U0001F600\""},
      {u"[\U0001F600](https://x.y/\U0001F600) \U0001F600", u"u\"\U0001F600\">https://x.y/\U0001F600 \" \U0001F600\""},
      {u"- \U0001F600\n  2. **\U0001F600**", u"\"•  \" \"\U0001F600\" \"\\n\" \"  2.  \" (b\"\U0001F600\")"},
      {u"~~**_x_**~~ y", u"(((bis\"x\"))) \" y\""},
      {u"```\n```\n- x", u"mk\"\" \"\\n\" \"•  \" \"x\""},
      {u"> a\n> b", u"\"▎ \" \"a\" \"\\n\" \"▎ \" \"b\""},
      {u"https://a.b/\u202Ex y **z**", u"u\"https://a.b/x\">https://a.b/x \" y \" (b\"z\")"},
  };
  // The failure message prints the markdown input, as the dump alone does not show which case it
  // came from.
  for (const Case& c : cases) EXPECT_EQ(spans(c.in), q(c.dump)) << q(c.in).toStdString();
}

TEST(MarkdownSpans, ColoursAndTaps) {
  const InlineSpans quote = parseMarkdownToSpans(QStringLiteral("> q"), kColors);
  // The bar in front of a quote is a span of its own and takes the link colour, while the quoted
  // text keeps the text colour.
  ASSERT_EQ(quote.size(), 2u);
  EXPECT_EQ(quote.style(quote[0]).color, kColors.link);
  EXPECT_EQ(quote.style(quote[1]).color, kColors.text);

  const InlineSpans link = parseMarkdownToSpans(QStringLiteral("[a](https://x.y)"), kColors);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link.style(link[0]).color, kColors.link);
  EXPECT_EQ(link.style(link[0]).decorationColor, kColors.link);
  EXPECT_EQ(link.tap(link[0]), (SpanTap{SpanTap::Kind::openUrl, QStringLiteral("https://x.y")}));

  // Inline code and code blocks: the given background, else the text colour at 12 %.
  QColor faint = *kColors.text;
  // The expected background is derived from the text colour by changing only its alpha, so a
  // change to `kColors` carries over to this check.
  faint.setAlphaF(0.12f);
  const auto code = parseMarkdownToSpans(QStringLiteral("`c`"), kColors);
  EXPECT_EQ(code.style(code[0]).background, faint);
  MarkdownColors withBg = kColors;
  withBg.codeBackground = QColor(1, 2, 3);
  const auto codeOnBg = parseMarkdownToSpans(QStringLiteral("`c`"), withBg);
  EXPECT_EQ(codeOnBg.style(codeOnBg[0]).background, withBg.codeBackground);
  MarkdownColors noText = kColors;
  noText.text.reset();
  const auto codeNoText = parseMarkdownToSpans(QStringLiteral("`c`"), noText);
  // With neither a code background nor a text colour there is nothing to derive one from, and the
  // style leaves it unset.
  EXPECT_FALSE(codeNoText.style(codeNoText[0]).background);
  // A group: its child follows it.
  const auto struckNoText = parseMarkdownToSpans(QStringLiteral("~~s~~"), noText);
  // Index 0 is the group and index 1 the struck text, so the decoration is read from index 1.
  ASSERT_EQ(struckNoText.size(), 2u);
  EXPECT_FALSE(struckNoText.style(struckNoText[1]).decorationColor);
  QColor struck = *kColors.text;
  // The line through struck text uses the text colour at 70 % alpha; without a text colour, as
  // checked just above, its colour stays unset.
  struck.setAlphaF(0.7f);
  const auto struckSpans = parseMarkdownToSpans(QStringLiteral("~~s~~"), kColors);
  EXPECT_EQ(struckSpans.style(struckSpans[1]).decorationColor, struck);

  // A code block copies its trimmed code only when the caller wants taps.
  const QString block = QStringLiteral("```\nx = 1  \n```");
  EXPECT_EQ(parseMarkdownToSpans(block, kColors)[0].tap, SpanTap::Kind::none);
  const auto tappable = parseMarkdownToSpans(block, kColors, {.codeBlocksTappable = true});
  // The two spaces after "x = 1" and the line feed before the closing fence are not copied.
  EXPECT_EQ(tappable.tap(tappable[0]), (SpanTap{SpanTap::Kind::copyCode, QStringLiteral("x = 1")}));
  EXPECT_EQ(tappable.style(tappable[0]).background, faint);
}

TEST(MarkdownSpans, SpansKeepTheirTextWhenTheCallersCopyChanges) {
  QString text = QStringLiteral("**a** b");
  const InlineSpans spans = parseMarkdownToSpans(text, kColors);
  // The replacement has the same seven characters' length as the whole body. Spans are offsets
  // into it, so spans that read the caller's string would stay in range and show x's instead of
  // failing visibly.
  text.replace(0, 7, QStringLiteral("xxxxxxx"));
  EXPECT_EQ(dumpSpans(spans), QStringLiteral("(b\"a\") \" b\""));
  EXPECT_EQ(spans.body(), QStringLiteral("**a** b"));
}

TEST(MarkdownSpans, BodyWithLoneSurrogateStillRenders) {
  // This time it is a low surrogate without a high one, placed right after a closing star. It does
  // not count as a letter, so the italic still closes, and the dump must contain the surrogate
  // itself and not its replacement.
  const QString text = QStringLiteral("*a*") + QChar(0xDC00) + QStringLiteral(" **b**");
  const QString dump = dumpSpans(parseMarkdownToSpans(text, kColors));
  EXPECT_EQ(dump, QStringLiteral("(i\"a\") \"") + QChar(0xDC00) + QStringLiteral(" \" (b\"b\")"));
}

TEST(MarkdownSpans, SearchBudgetFallsBackToOnePlainSpan) {
  const QString text = QStringLiteral("**a** **b** **c**");
  // Three bold words need more than five searches. When the budget runs out, the whole body
  // becomes one span with its marks showing, rather than being styled up to that point and left
  // plain after it.
  const auto limited = parseMarkdownToSpans(text, kColors, {.searchBudget = 5});
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited.text(limited[0]), text);
  EXPECT_EQ(limited.style(limited[0]).color, kColors.text);
  // A budget of 0 means no limit, not that no search is allowed.
  EXPECT_EQ(dumpSpans(parseMarkdownToSpans(text, kColors, {.searchBudget = 0})),
            QStringLiteral("(b\"a\") \" \" (b\"b\") \" \" (b\"c\")"));
}

TEST(MarkdownChunks, FencesSplitTextAndCode) {
  using Chunks = std::vector<BodyChunk>;
  // An empty body still gives one text chunk, holding an empty string, so a caller gets something
  // to lay out.
  EXPECT_EQ(splitBodyIntoChunks(QString()), (Chunks{BodyTextChunk{QString()}}));
  EXPECT_EQ(splitBodyIntoChunks(QStringLiteral("no fence")), (Chunks{BodyTextChunk{QStringLiteral("no fence")}}));
  // The word after the opening fence is dropped with its line, the code keeps its final line feed,
  // and whatever follows the closing fence on the same line starts the next text chunk.
  EXPECT_EQ(splitBodyIntoChunks(QStringLiteral("```sql\nx\n```tail")),
            (Chunks{BodyCodeChunk{QStringLiteral("x\n")}, BodyTextChunk{QStringLiteral("tail")}}));
  // The opening line may end in a space and a carriage return. The line feed after the closing
  // fence belongs to the following text, hence "\nb\n", and a fence that is never closed takes the
  // rest of the body as code.
  EXPECT_EQ(splitBodyIntoChunks(QStringLiteral("a\n```c++ \r\nint x;\n```\nb\n```\nopen")),
            (Chunks{BodyTextChunk{QStringLiteral("a\n")}, BodyCodeChunk{QStringLiteral("int x;\n")},
                    BodyTextChunk{QStringLiteral("\nb\n")}, BodyCodeChunk{QStringLiteral("open")}}));
  // A fence opens only when its line ends after the word; here the closing marks follow on the
  // same line, so everything stays text.
  EXPECT_EQ(splitBodyIntoChunks(QStringLiteral("```word```")), (Chunks{BodyTextChunk{QStringLiteral("```word```")}}));
}

// ---- inline rules found by hand ----

}  // namespace

// Beside the type, where GoogleTest looks for it.
inline void PrintTo(const InlineFind& f, std::ostream* os) {
  *os << '[' << f.start << ',' << f.end << ") 1:[" << f.group1Start << ',' << f.group1End << ") 2:["
      << f.group2Start << ',' << f.group2End << ')';
}

namespace {

// Each rule's finder against its ECMAScript pattern, from every position of generated bodies
// built of every rule's marks, letters and digits, white space, line feeds, links and
// addresses, a letter beyond the basic plane and a lone surrogate.
TEST(MarkdownInlineScan, FindsWhatEachPatternFinds) {
  struct Rule {
    InlineRule rule;
    const char16_t* pattern;
  };
  const Rule rules[] = {
      {InlineRule::code, u"`([^`\\n]+)`"},
      {InlineRule::link, u"\\[([^\\]\\n]+)\\]\\((https?://[^\\s)]+)\\)"},
      {InlineRule::bareUrl, u"https?://[^\\s<>()]*[\\w/#=&%~+-]"},
      {InlineRule::bold, u"\\*\\*(\\S(?:[^*\\n]*\\S)?)\\*\\*(?![\\p{L}\\p{N}_*])"},
      {InlineRule::strike, u"~~(\\S(?:[^~\\n]*\\S)?)~~(?![\\p{L}\\p{N}_~])"},
      {InlineRule::italicStar, u"\\*(\\S(?:[^*\\n]*\\S)?)\\*(?![\\p{L}\\p{N}_*])"},
      {InlineRule::italicUnder, u"_(\\S(?:[^_\\n]*\\S)?)_(?![\\p{L}\\p{N}_])"},
  };
  // Compiled once and used for all bodies; index r here belongs to index r in `rules`.
  std::vector<EcmaRegex> patterns;
  for (const Rule& r : rules) {
    patterns.emplace_back(q(r.pattern));
    ASSERT_TRUE(patterns.back().isValid()) << patterns.back().errorString().toStdString();
  }
  // Link and address beginnings are whole pieces, because single characters drawn at random would
  // hardly ever form them. Marks come single and double, and neighbours also join: "*" followed by
  // "**" makes a run of three.
  const QString pieces[] = {
      q(u"*"), q(u"**"), q(u"~"), q(u"~~"), q(u"_"), q(u"`"), q(u"a"), q(u"1"), q(u" "), q(u"\n"),
      q(u"\u00a0"), q(u"["), q(u"]"), q(u"("), q(u")"), q(u"]("), q(u"[a](http://"), q(u"http://"),
      q(u"https://"), q(u"x.y/"),
      q(u"<"), q(u"#"), q(u"\U0001D400"), QString(QChar(0xD800)), q(u"\u00e9"),
  };
  std::mt19937 random(88);  // fixed: the same bodies on every run
  for (int body = 0; body < 4000; ++body) {
    QString text;
    // Between 1 and 12 pieces. Taking the generator's raw output modulo a number gives the same
    // bodies with every standard library, which `uniform_int_distribution` does not promise.
    const auto count = 1 + random() % 12;
    for (unsigned i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    // The pattern searches the substitute and the finder the original text. Both have the same
    // length, so their offsets can be compared directly.
    const QString subject = matchableSubject(text);
    for (std::size_t r = 0; r < std::size(rules); ++r) {
      // The end of the body is included as a starting position, where a finder must report nothing
      // without reading past the text.
      for (qsizetype from = 0; from <= text.size(); ++from) {
        // Searches start between code points only.
        if (from > 0 && from < text.size() && text[from].isLowSurrogate() && text[from - 1].isHighSurrogate()) continue;
        // When nothing matches, `expected` keeps its default value, which is also what a finder
        // must return for no find.
        const QRegularExpressionMatch m = patterns[r].matchMatchable(subject, from);
        InlineFind expected;
        if (m.hasMatch()) {
          // Qt gives -1 for a group that the pattern does not have. Only the link rule has a
          // second group and the bare address has none, so finders must leave -1 in the fields
          // they do not use.
          expected = {m.capturedStart(), m.capturedEnd(), m.capturedStart(1), m.capturedEnd(1),
                      m.capturedStart(2), m.capturedEnd(2)};
        }
        // Stops at the first difference; the message names the pattern, the offset and the body,
        // which is enough to repeat that one search alone.
        ASSERT_EQ(findInlineRule(rules[r].rule, text, from), expected)
            << q(rules[r].pattern).toStdString() << " from " << from << " in " << text.toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
