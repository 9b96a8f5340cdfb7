/*
 * Turns values the caller has already read into plain results, keeping no state between calls.
 * Encoding and decoding forwarded arguments are a pair that must agree on the size limit and on
 * the NUL after each argument.
 */
#include "window_rules.h"

namespace hostcore {

PopupRect scaleWindowRect(PopupRect logical, std::int32_t dpi) {
  const double scale = dpi / 96.0;
  auto scaled = [scale](std::int32_t v) { return static_cast<std::int32_t>(v * scale); };
  return PopupRect{scaled(logical.x), scaled(logical.y), scaled(logical.width),
                   scaled(logical.height)};
}

std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme) {
  if (!appsUseLightTheme) return std::nullopt;
  return *appsUseLightTheme == 0;
}

std::optional<std::string> encodeForwardedArguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    // An argument holding a NUL would split in two on the other side.
    if (a.find('\0') != std::string::npos) return std::nullopt;
    out += a;
    out.push_back('\0');
    // The ending NUL counts towards the limit, and checking inside the loop stops the text from
    // growing on.
    if (out.size() > kForwardedArgumentsMax) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> decodeForwardedArguments(std::string_view data) {
  if (data.size() > kForwardedArgumentsMax) return std::nullopt;
  if (!data.empty() && data.back() != '\0') return std::nullopt;
  // Valid UTF-8 survives the round trip unchanged; anything else comes back with U+FFFD.
  const auto roundTrip = utf16ToUtf8(utf8ToUtf16(data));
  // Comparing with the input, rather than searching for U+FFFD, lets through text that really
  // contains that character.
  if (!roundTrip || *roundTrip != data) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    // The data is known to end in a NUL, so the search always finds one; two in a row give an
    // empty argument.
    const std::size_t end = data.find('\0', start);
    out.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

VersionParts splitProductVersion(std::string_view productVersion) {
  const std::size_t plus = productVersion.find('+');
  if (plus == std::string_view::npos) return VersionParts{std::string(productVersion), {}};
  // If the plus comes last, plus + 1 equals the size, which substr accepts and answers with empty
  // text.
  return VersionParts{std::string(productVersion.substr(0, plus)),
                      std::string(productVersion.substr(plus + 1))};
}

}  // namespace hostcore
