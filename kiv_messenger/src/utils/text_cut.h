#pragma once
// Cuts of texts (reports, bot descriptions), counted in UTF-16 units and never splitting a
// surrogate pair.
#include <string>

#include <QString>

namespace kiv::messenger {

// Longer than `max` units: the first max - 3 units and "...".
std::string cutWithEllipsis(const std::string& utf8, int max = 190);
// Longer than `max` units: the first `max` units.
std::string cutPlain(const std::string& utf8, int max = 190);
QString cutPlain(const QString& text, int max);

}  // namespace kiv::messenger
