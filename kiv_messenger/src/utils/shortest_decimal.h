#pragma once
// The shortest decimal text that reads back as the same double, locale-free, with ".0" on
// whole numbers: 1280 → "1280.0", 1.15 → "1.15", 0.1 + 0.2 → "0.30000000000000004".
// Stored preference values use it, so they read the same on every machine.
#include <QString>

namespace kiv::messenger {

// Non-finite values give "nan", "inf" or "-inf".
QString shortestDecimal(double value);

}  // namespace kiv::messenger
