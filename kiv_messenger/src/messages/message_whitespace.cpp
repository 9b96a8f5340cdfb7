/*
 * Decides which UTF-16 units count as white space and builds the trims and the blank test on two
 * scans, one from each end.
 */
#include "messages/message_whitespace.h"

namespace kiv::messenger {

bool isMessageWhitespace(char16_t c) {
  // Of the units up to 0x20 the other control characters, such as 0x00 or 0x1F, do not count.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
qsizetype firstNonBlank(QStringView text) {
  qsizetype i = 0;
  while (i < text.size() && isMessageWhitespace(text[i].unicode())) ++i;
  return i;
}
}  // namespace

qsizetype endOfNonBlank(QStringView text) {
  qsizetype e = text.size();
  while (e > 0 && isMessageWhitespace(text[e - 1].unicode())) --e;
  return e;
}

QString trimMessageText(QStringView text) {
  const qsizetype e = endOfNonBlank(text);
  // Searching only the part before e keeps b at or below e: a blank text gives e = 0, b = 0 and an
  // empty string.
  const qsizetype b = firstNonBlank(text.first(e));
  return text.sliced(b, e - b).toString();
}

QString trimTrailingWhitespace(QStringView text) { return text.first(endOfNonBlank(text)).toString(); }

QString trimLeadingWhitespace(QStringView text) { return text.sliced(firstNonBlank(text)).toString(); }

bool isBlankText(QStringView text) { return firstNonBlank(text) == text.size(); }

}  // namespace kiv::messenger
