// The markdown subset: the pattern translator, the preview text, and (below) spans and chunks.
#include <gtest/gtest.h>

#include <QString>

#include "messages/ecma_regex.h"
#include "messages/markdown_plain.h"

// Readable failures: QString printed as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace kiv::messenger {
namespace {

QString q(const char16_t* s) { return QString::fromUtf16(s); }

// ---- translator ----

TEST(EcmaRegexTranslator, Translations) {
  const QString ws = QStringLiteral(
      "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
      "\\x{3000}\\x{feff}");
  struct Case {
    const char16_t* ecma;
    bool multiline;
    QString pcre;
  };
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
  EXPECT_FALSE(translateEcmaPattern(u"[abc").error.isEmpty());
  EXPECT_FALSE(translateEcmaPattern(u"abc\\").error.isEmpty());
}

TEST(EcmaRegexTranslator, EcmaSemanticsOnPcre2) {
  struct Case {
    const char16_t* pattern;
    const char16_t* subject;
    bool matches;
  };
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
    ASSERT_TRUE(re.isValid()) << re.errorString().toStdString();
    EXPECT_EQ(re.matches(q(c.subject)), c.matches) << q(c.pattern).toStdString() << " on "
                                                    << q(c.subject).toStdString();
  }
  // Multi-line: ^ after any line terminator, $ before one.
  const EcmaRegex ml(u"^b$", {.multiline = true});
  EXPECT_TRUE(ml.matches(q(u"a\rb\u2028c")));
}

TEST(EcmaRegexTranslator, LoneSurrogatesAreMatchedAsReplacementCharacter) {
  const QString text = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("*b*");
  EXPECT_TRUE(hasLoneSurrogate(text));
  EXPECT_FALSE(hasLoneSurrogate(q(u"\U0001F600")));
  const QString subject = matchableSubject(text);
  EXPECT_EQ(subject.size(), text.size());
  EXPECT_EQ(subject[1], QChar(QChar::ReplacementCharacter));
  const EcmaRegex star(u"\\*(\\S)\\*");
  const QRegularExpressionMatch m = star.match(subject);
  ASSERT_TRUE(m.hasMatch());
  EXPECT_EQ(m.capturedStart(), 2);
  // Replacement copies the untouched parts, lone surrogate included.
  EXPECT_EQ(star.replaceAll(text, [](const QRegularExpressionMatch& mm, const QString& o) {
    return capturedFrom(mm, o, 1);
  }), QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"));
}

// ---- preview text ----

TEST(StripMarkdown, Samples) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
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

}  // namespace
}  // namespace kiv::messenger
