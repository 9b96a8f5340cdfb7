/*
 * Rewrites ECMAScript regular expression syntax as PCRE2 syntax and matches through
 * QRegularExpression. The EcmaRegex constructor has a Translator walk the pattern once, then
 * either keeps the error or compiles the result. The Translator's handlers share the cursor i_:
 * each consumes its own characters and appends the translation, and the first error ends the walk.
 * Before matching, lone surrogates in a subject can be replaced one for one by matchableSubject,
 * so match offsets still fit the original text and capturedFrom can cut from it.
 */
#include "messages/ecma_regex.h"

namespace kiv::messenger {

namespace {

// ECMAScript's WhiteSpace and LineTerminator characters, as PCRE2 class content.
const QString kWhitespaceSet = QStringLiteral(
    "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}");
const QString kLineTerminators = QStringLiteral("\\n\\r\\x{2028}\\x{2029}");

bool isHex(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Escapes a literal character for PCRE2 (inside or outside a class).
QString literal(QChar c) {
  // Letters and digits must stay bare, because a backslash could give them a meaning in PCRE2: the
  // identity escape \A means "A" here but is an anchor there.
  if (c.isLetterOrNumber() || c == u'_' || c.unicode() > 0x7f) return QString(c);
  return QStringLiteral("\\") + c;
}

// Meant for a single run(), since cursor and output are not reset. It holds only a view, so the
// pattern text must outlive it.
class Translator {
 public:
  Translator(QStringView p, bool multiline) : p_(p), multiline_(multiline) {}

  TranslatedPattern run() {
    while (i_ < p_.size() && error_.isEmpty()) {
      const QChar c = p_[i_];
      if (c == u'\\') {
        escapeOutside();
      } else if (c == u'[') {
        charClass();
      } else if (c == u'.') {
        // PCRE2's own dot depends on its newline setting; the class fixes the four excluded
        // characters.
        out_ += QStringLiteral("[^") + kLineTerminators + u']';
        ++i_;
      } else if (c == u'$') {
        // A plain $ in PCRE2 also matches before a final newline, so "a$" would accept "a\n"; \z
        // does not.
        out_ += multiline_ ? QStringLiteral("(?=[") + kLineTerminators + QStringLiteral("]|\\z)")
                           : QStringLiteral("\\z");
        ++i_;
      } else if (c == u'^') {
        // The lookbehind lets a line start after any of the four terminators, not just after \n.
        out_ += multiline_ ? QStringLiteral("(?:^|(?<=[") + kLineTerminators + QStringLiteral("]))")
                           : QStringLiteral("^");
        ++i_;
      } else {
        out_ += c;
        ++i_;
      }
    }
    if (!error_.isEmpty()) return {QString(), error_};
    return {out_, QString()};
  }

 private:
  // \uHHHH (or \u{H...}) at i_ (pointing at 'u'): the code as \x{...}; false when not one.
  bool unicodeEscape(QString& into) {
    if (i_ + 4 < p_.size() && isHex(p_[i_ + 1]) && isHex(p_[i_ + 2]) && isHex(p_[i_ + 3]) &&
        isHex(p_[i_ + 4])) {
      into += QStringLiteral("\\x{") + p_.sliced(i_ + 1, 4).toString() + u'}';
      i_ += 5;
      return true;
    }
    if (i_ + 1 < p_.size() && p_[i_ + 1] == u'{') {
      const qsizetype close = p_.indexOf(u'}', i_ + 2);
      if (close > i_ + 2) {
        into += QStringLiteral("\\x{") + p_.sliced(i_ + 2, close - i_ - 2).toString() + u'}';
        i_ = close + 1;
        return true;
      }
    }
    return false;
  }

  // \p{...} / \P{...} copied as is; i_ points at 'p' or 'P'.
  bool propertyEscape(QString& into) {
    if (i_ + 1 < p_.size() && p_[i_ + 1] == u'{') {
      const qsizetype close = p_.indexOf(u'}', i_ + 2);
      if (close < 0) return false;
      into += u'\\' + p_.sliced(i_, close - i_ + 1).toString();
      i_ = close + 1;
      return true;
    }
    return false;
  }

  // The escapes both contexts share; i_ points after the backslash. False when not handled.
  bool commonEscape(QString& into) {
    // Output goes to `into`, so the same code serves the pattern itself (out_) and a class body.
    // \s, \S and \b are left to the callers because their translation depends on the context.
    const QChar c = p_[i_];
    switch (c.unicode()) {
      case u'd': case u'D': case u'w': case u'W':
      case u'n': case u'r': case u't': case u'f':
        into += u'\\' + QString(c);
        ++i_;
        return true;
      case u'v':
        // In PCRE2 \v is a whole set of vertical whitespace; in ECMAScript it is U+000B alone.
        into += QStringLiteral("\\x{0b}");
        ++i_;
        return true;
      case u'0':
        // The braces keep following digits apart: PCRE2 would read \012 as one octal character.
        into += QStringLiteral("\\x{00}");
        ++i_;
        return true;
      case u'x':
        if (i_ + 2 < p_.size() && isHex(p_[i_ + 1]) && isHex(p_[i_ + 2])) {
          into += QStringLiteral("\\x{") + p_.sliced(i_ + 1, 2).toString() + u'}';
          i_ += 3;
        } else {
          into += u'x';
          ++i_;
        }
        return true;
      case u'u':
        if (!unicodeEscape(into)) {
          into += u'u';
          ++i_;
        }
        return true;
      case u'c':
        if (i_ + 1 < p_.size() && isAsciiLetter(p_[i_ + 1])) {
          into += QStringLiteral("\\c") + p_[i_ + 1].toUpper();
          i_ += 2;
        } else {
          // Without a letter after it, \c stands for a backslash followed by "c".
          into += QStringLiteral("\\\\c");
          ++i_;
        }
        return true;
      case u'p': case u'P':
        // The cursor has not moved on failure, but both calling loops stop once error_ is set, so
        // returning true cannot repeat this escape forever.
        if (!propertyEscape(into)) error_ = QStringLiteral("malformed property escape");
        return true;
      default:
        return false;
    }
  }

  void escapeOutside() {
    ++i_;
    if (i_ >= p_.size()) {
      error_ = QStringLiteral("pattern ends with a backslash");
      return;
    }
    if (commonEscape(out_)) return;
    const QChar c = p_[i_];
    if (c == u's') {
      out_ += u'[' + kWhitespaceSet + u']';
    } else if (c == u'S') {
      out_ += QStringLiteral("[^") + kWhitespaceSet + u']';
    } else if (c == u'b' || c == u'B' || (c >= u'1' && c <= u'9')) {
      // Only one digit is taken; for \12 the "2" is copied by the main loop and the reference
      // comes out whole.
      out_ += u'\\' + QString(c);
    } else if (c == u'k' && i_ + 1 < p_.size() && p_[i_ + 1] == u'<') {
      // Only \k is written here; the main loop copies the "<name>" part. Without "<" it is an
      // ordinary letter k.
      out_ += u'\\';
      out_ += c;
    } else {
      out_ += literal(c);  // identity escape
    }
    ++i_;
  }

  // The body is collected apart from out_, because the opening bracket can only be chosen once it
  // is known whether \S occurs.
  void charClass() {
    ++i_;  // '['
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == u'^') {
      negated = true;
      ++i_;
    }
    QString body;
    bool notWhitespace = false;  // \S inside the class
    bool closed = false;
    while (i_ < p_.size() && error_.isEmpty()) {
      const QChar c = p_[i_];
      // A "]" closes the class even in first place, where PCRE2 would take it as a literal.
      if (c == u']') {
        closed = true;
        ++i_;
        break;
      }
      if (c == u'\\') {
        ++i_;
        if (i_ >= p_.size()) {
          error_ = QStringLiteral("pattern ends with a backslash");
          return;
        }
        if (commonEscape(body)) continue;
        const QChar e = p_[i_];
        if (e == u's') {
          body += kWhitespaceSet;
        } else if (e == u'S') {
          notWhitespace = true;
        } else if (e == u'b') {
          body += QStringLiteral("\\x{08}");
        } else {
          body += literal(e);
        }
        ++i_;
        continue;
      }
      // \S leaves no trace in the body, so in [\S^a] the "^" comes first there and, unescaped,
      // would negate the class. A bare "[" could open a POSIX class such as [:alpha:].
      body += (c == u'[' || c == u'^') ? literal(c) : QString(c);
      ++i_;
    }
    if (!error_.isEmpty()) return;
    if (!closed) {
      error_ = QStringLiteral("missing terminating ] for character class");
      return;
    }
    if (!notWhitespace) {
      if (body.isEmpty()) {
        // PCRE2 has no empty class: [^] becomes any character, and [] a lookahead that always
        // fails.
        out_ += negated ? QStringLiteral("[\\s\\S]") : QStringLiteral("(?!)");
      } else {
        out_ += (negated ? QStringLiteral("[^") : QStringLiteral("[")) + body + u']';
      }
      return;
    }
    // PCRE2 has no class complement inside a class: spell \S out as an alternative.
    if (!negated) {
      out_ += QStringLiteral("(?:[^") + kWhitespaceSet + u']';
      if (!body.isEmpty()) out_ += QStringLiteral("|[") + body + u']';
      out_ += u')';
    } else {
      // The complement of "\S or body" is whitespace outside the body: [^\S\n] becomes
      // (?:(?![\n])[...]) over the whitespace set, that is, whitespace except newline.
      out_ += QStringLiteral("(?:");
      if (!body.isEmpty()) out_ += QStringLiteral("(?![") + body + QStringLiteral("])");
      out_ += u'[' + kWhitespaceSet + QStringLiteral("])");
    }
  }

  QStringView p_;
  bool multiline_;
  qsizetype i_ = 0;
  QString out_;
  QString error_;
};

}  // namespace

TranslatedPattern translateEcmaPattern(QStringView pattern, bool multiline) {
  return Translator(pattern, multiline).run();
}

bool hasLoneSurrogate(QStringView text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c)) {
      if (i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
        // Steps over the low half, which would otherwise be reported as lone on the next pass.
        ++i;
        continue;
      }
      return true;
    }
    if (QChar::isLowSurrogate(c)) return true;
  }
  return false;
}

QString matchableSubject(const QString& text) {
  if (!hasLoneSurrogate(text)) return text;
  QString copy = text;
  const qsizetype n = copy.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = copy[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(copy[i + 1].unicode())) {
      ++i;
    } else if (QChar::isSurrogate(c)) {
      // One code unit replaces one, so length and offsets stay as in the original.
      copy[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  return copy;
}

EcmaRegex::EcmaRegex(QStringView pattern, EcmaRegexOptions options) {
  const TranslatedPattern t = translateEcmaPattern(pattern, options.multiline);
  if (!t.error.isEmpty()) {
    error_ = t.error;
    return;
  }
  // The Unicode properties option stays off, which keeps \d and \w to ASCII as in ECMAScript.
  QRegularExpression::PatternOptions po = QRegularExpression::NoPatternOption;
  if (options.ignoreCase) po |= QRegularExpression::CaseInsensitiveOption;
  re_ = QRegularExpression(t.pcre, po);
  // Compiles at once instead of at the first match.
  re_.optimize();
}

QRegularExpressionMatch EcmaRegex::match(const QString& subject, qsizetype from) const {
  return re_.match(subject, from);
}

// Skips the UTF-16 validity check, so the subject must already have come through matchableSubject
// or be known to be valid. This spares a rescan of the text on repeated matches with a moving
// `from`.
QRegularExpressionMatch EcmaRegex::matchMatchable(const QString& subject, qsizetype from) const {
  return re_.match(subject, from, QRegularExpression::NormalMatch,
                   QRegularExpression::DontCheckSubjectStringMatchOption);
}

bool EcmaRegex::matches(const QString& subject) const {
  return re_.match(matchableSubject(subject)).hasMatch();
}

// `original` must have the same length as the matched subject, since offsets are applied to it
// directly. A group that took no part has start -1 and gives a null string.
QString capturedFrom(const QRegularExpressionMatch& m, const QString& original, int n) {
  const qsizetype s = m.capturedStart(n);
  if (s < 0) return QString();
  return original.sliced(s, m.capturedLength(n));
}

}  // namespace kiv::messenger
