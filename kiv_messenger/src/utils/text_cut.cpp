/*
 * Shortens text to a limit counted in UTF-16 units. UTF-8 input is converted to QString to be
 * measured and cut, and text within the limit comes back unchanged.
 */
#include "utils/text_cut.h"

#include <QString>

namespace kiv::messenger {

namespace {

QString firstUnitsOf(const QString& s, int n) {
  // A high surrogate at the cut would leave half a character: drop it.
  if (n > 0 && n < s.size() && s.at(n - 1).isHighSurrogate()) --n;
  return s.left(n);
}

std::string firstUnits(const QString& s, int n) { return firstUnitsOf(s, n).toStdString(); }

}  // namespace

std::string cutWithEllipsis(const std::string& utf8, int max) {
  const QString s = QString::fromStdString(utf8);
  if (s.size() <= max) return utf8;
  // With max 190 the text keeps 187 units, or 186 when unit 187 is a high surrogate, so the dots
  // still fit the limit.
  return firstUnits(s, max - 3) + "...";
}

QString cutPlain(const QString& text, int max) {
  if (text.size() <= max) return text;
  return firstUnitsOf(text, max);
}

std::string cutPlain(const std::string& utf8, int max) {
  const QString s = QString::fromStdString(utf8);
  if (s.size() <= max) return utf8;
  return firstUnits(s, max);
}

}  // namespace kiv::messenger
