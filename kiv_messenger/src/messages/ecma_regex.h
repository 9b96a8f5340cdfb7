#pragma once
// Regular expressions written with ECMAScript semantics, run on PCRE2 (QRegularExpression).
//
// The message patterns are written the way they read in the product's other clients; PCRE2
// differs on a few points, which the translator closes:
// - \s and \S become the explicit ECMAScript white-space set (U+0085 is not in it, U+FEFF is);
// - . becomes [^\n\r\x{2028}\x{2029}] (PCRE2's dot stops only at \n);
// - $ becomes \z without the multi-line flag (PCRE2's $ also matches before a final \n), and a
//   look-ahead for a line terminator with it; ^ with it also matches after \r, U+2028, U+2029;
// - \v is the vertical-tab character, \uHHHH a code unit, identity escapes of letters literal.
// \w, \d and \b stay ASCII (no Unicode properties option); \p{L} and \p{N} work natively.
#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace kiv::messenger {

struct EcmaRegexOptions {
  bool multiline = false;
  bool ignoreCase = false;
};

struct TranslatedPattern {
  QString pcre;
  QString error;  // empty when the pattern translated
};

TranslatedPattern translateEcmaPattern(QStringView pattern, bool multiline = false);

// PCRE2 refuses subjects with unpaired surrogates; this copy has U+FFFD in their place, so
// every offset into it is an offset into the original. Shares the text when nothing changes.
QString matchableSubject(const QString& text);
bool hasLoneSurrogate(QStringView text);

// A compiled ECMAScript pattern. Build each once (function-local statics) and share it.
class EcmaRegex {
 public:
  explicit EcmaRegex(QStringView pattern, EcmaRegexOptions options = {});

  bool isValid() const { return error_.isEmpty() && re_.isValid(); }
  QString errorString() const { return error_.isEmpty() ? re_.errorString() : error_; }
  const QRegularExpression& regex() const { return re_; }

  // First match at or after `from`; `subject` must already be matchable (see above).
  QRegularExpressionMatch match(const QString& subject, qsizetype from = 0) const;
  // The same without PCRE2's validation of the subject, which walks the whole rest of the text
  // on every call: for loops that search one matchable subject many times.
  QRegularExpressionMatch matchMatchable(const QString& subject, qsizetype from = 0) const;
  // The whole subject matches (ECMAScript test of a pattern anchored by ^ and $).
  bool matches(const QString& subject) const;
  // Replaces every match, left to right, by what `replace` returns for it; the text may hold
  // lone surrogates (they are matched as U+FFFD and copied through unchanged).
  template <class F>
  QString replaceAll(const QString& text, F&& replace) const;

 private:
  QRegularExpression re_;
  QString error_;
};

template <class F>
QString EcmaRegex::replaceAll(const QString& text, F&& replace) const {
  const QString subject = matchableSubject(text);
  QString out;
  qsizetype pos = 0;
  qsizetype from = 0;
  while (from <= subject.size()) {
    const QRegularExpressionMatch m = match(subject, from);
    if (!m.hasMatch()) break;
    out += QStringView(text).sliced(pos, m.capturedStart() - pos);
    out += replace(m, text);
    pos = m.capturedEnd();
    from = m.capturedLength() == 0 ? pos + 1 : pos;
  }
  if (pos == 0) return text;
  out += QStringView(text).sliced(pos);
  return out;
}

// Group `n` of a match taken from the original text (empty when the group did not take part).
QString capturedFrom(const QRegularExpressionMatch& m, const QString& original, int n = 0);

}  // namespace kiv::messenger
