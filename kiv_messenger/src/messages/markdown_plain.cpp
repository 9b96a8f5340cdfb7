/*
 * Reduces markdown to one plain line through a chain of replacements, each working on the result
 * of the one before. Fences go first, leaving one line each, and inline markers follow. Only then
 * is the text split into lines, stripped of block prefixes and joined.
 */
#include "messages/markdown_plain.h"

#include <QStringList>

#include "messages/ecma_regex.h"
#include "messages/message_whitespace.h"

namespace kiv::messenger {

namespace {

// The preview patterns: no look-ahead and no guard, unlike the display rules.
struct PlainPatterns {
  // Without the multi-line flag $ is the end of the text, so an unclosed fence runs to there.
  EcmaRegex fencedBlock{u"```[ \\t]*[A-Za-z0-9_+\\-#]*[ \\t]*\\r?\\n?([\\s\\S]*?)(?:```|$)"};
  EcmaRegex mdLink{u"\\[([^\\]\\n]+)\\]\\((https?://[^\\s)]+)\\)"};
  EcmaRegex inlineCode{u"`([^`\\n]+)`"};
  EcmaRegex bold{u"\\*\\*(\\S(?:[^*\\n]*\\S)?)\\*\\*"};
  EcmaRegex strike{u"~~(\\S(?:[^~\\n]*\\S)?)~~"};
  EcmaRegex italicStar{u"\\*(\\S(?:[^*\\n]*\\S)?)\\*"};
  EcmaRegex italicUnder{u"(?:^|\\s)_(\\S(?:[^_\\n]*\\S)?)_"};
  // Strips one prefix per line: "> 1. x" becomes "1. x".
  EcmaRegex blockPrefix{u"^[ \\t]{0,3}(?:>[ \\t]?|[-*+][ \\t]+|\\d{1,3}[.)][ \\t]+)"};
  EcmaRegex spaces{u"[ \\t]+"};
};

const PlainPatterns& plainPatterns() {
  static const PlainPatterns p;
  return p;
}

QString firstNonBlankLine(const QString& code) {
  for (const QString& line : code.split(u'\n')) {
    if (!isBlankText(line)) return trimMessageText(line);
  }
  return QString();
}

}  // namespace

QString stripMarkdown(const QString& text) {
  if (text.isEmpty()) return text;
  const PlainPatterns& p = plainPatterns();
  const auto group1 = [](const QRegularExpressionMatch& m, const QString& original) {
    return capturedFrom(m, original, 1);
  };

  QString s = p.fencedBlock.replaceAll(text, [](const QRegularExpressionMatch& m, const QString& original) {
    return firstNonBlankLine(capturedFrom(m, original, 1));
  });
  s = p.mdLink.replaceAll(s, group1);
  s = p.inlineCode.replaceAll(s, group1);
  // Must precede the single-star rule, which would turn "**a**" into "*a*".
  s = p.bold.replaceAll(s, group1);
  s = p.strike.replaceAll(s, group1);
  s = p.italicStar.replaceAll(s, group1);
  // The white space before the opening underscore, a line break included, becomes one space.
  s = p.italicUnder.replaceAll(s, [](const QRegularExpressionMatch& m, const QString& original) {
    const QString inner = capturedFrom(m, original, 1);
    // A match that begins with the underscore itself can only stand at the start of the text, so
    // it gets no space.
    return original[m.capturedStart()] == u'_' ? inner : QStringLiteral(" ") + inner;
  });

  QStringList kept;
  for (const QString& line : s.split(u'\n')) {
    QString rest = line;
    const QRegularExpressionMatch m = p.blockPrefix.match(matchableSubject(line));
    if (m.hasMatch()) rest = line.sliced(m.capturedEnd());
    // Tested after the prefix is cut, so a line holding only "> " is dropped too.
    if (!isBlankText(rest)) kept.append(rest);
  }
  s = kept.join(u' ');
  s = p.spaces.replaceAll(s, [](const QRegularExpressionMatch&, const QString&) {
    return QStringLiteral(" ");
  });
  return trimMessageText(s);
}

}  // namespace kiv::messenger
