#pragma once
// The one notion of white space of message text: trimming, blank tests and trailing cuts.
// Wider than QChar::isSpace: U+FEFF counts (a pasted byte-order mark must not survive a trim).
#include <QString>
#include <QStringView>

namespace kiv::messenger {

// Tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isMessageWhitespace(char16_t c);

QString trimMessageText(QStringView text);
QString trimTrailingWhitespace(QStringView text);
// Where the trailing white space starts: the length trimTrailingWhitespace keeps.
qsizetype endOfNonBlank(QStringView text);
QString trimLeadingWhitespace(QStringView text);
// Empty, or white space only.
bool isBlankText(QStringView text);

}  // namespace kiv::messenger
