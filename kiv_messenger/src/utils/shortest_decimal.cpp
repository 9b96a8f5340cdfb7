#include "utils/shortest_decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kiv::messenger {

QString shortestDecimal(double value) {
  char buffer[64];
  // Fixed notation keeps "16000.0" from turning into "1.6e+04"; the shortest digits that
  // round-trip are what to_chars picks without a precision.
  const bool plain = std::isfinite(value) && std::fabs(value) < 1e16 &&
                     (value == 0.0 || std::fabs(value) >= 1e-5);
  const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                            : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  QString out = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  if (std::isfinite(value) && text.find_first_of(".e") == std::string_view::npos)
    out += QStringLiteral(".0");
  return out;
}

}  // namespace kiv::messenger
