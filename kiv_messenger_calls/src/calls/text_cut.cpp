#include "calls/text_cut.h"

#include <QString>

namespace kiv::messenger {

namespace {

std::string firstUnits(const QString& s, int n) {
  // A high surrogate at the cut would leave half a character: drop it.
  if (n > 0 && n < s.size() && s.at(n - 1).isHighSurrogate()) --n;
  return s.left(n).toStdString();
}

}  // namespace

std::string cutWithEllipsis(const std::string& utf8, int max) {
  const QString s = QString::fromStdString(utf8);
  if (s.size() <= max) return utf8;
  return firstUnits(s, max - 3) + "...";
}

std::string cutPlain(const std::string& utf8, int max) {
  const QString s = QString::fromStdString(utf8);
  if (s.size() <= max) return utf8;
  return firstUnits(s, max);
}

}  // namespace kiv::messenger
