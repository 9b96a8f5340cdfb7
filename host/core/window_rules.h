#pragma once
// Decisions of the native main window and start-up that need no window system: DPI scaling,
// the title bar's theme, the forwarded command line of a second start and the version text.
// Standard library only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "popup_core.h"

namespace hostcore {

// The main window's rectangle at `dpi`: each logical value times dpi / 96, truncated towards
// zero (not rounded as mulDiv does: 120 DPI gives 12, 12 and 1600 × 900 for 10, 10, 1280 × 720).
PopupRect scaleWindowRect(PopupRect logical, std::int32_t dpi);

// The title bar's dark mode from the "AppsUseLightTheme" value: nothing when the value could
// not be read (the title bar keeps the system default), else dark exactly when it is 0.
std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme);

// A second start hands its arguments to the running instance: UTF-8, each argument ended by
// a NUL, at most this many bytes in all.
inline constexpr std::size_t kForwardedArgumentsMax = 64 * 1024;
// Nothing when the arguments do not fit.
std::optional<std::string> encodeForwardedArguments(const std::vector<std::string>& arguments);
// Nothing when the data is too large, does not end an argument, or is not valid UTF-8.
std::optional<std::vector<std::string>> decodeForwardedArguments(std::string_view data);

// "1.1.79+182" read as the version and the build number: split at the first "+" (no "+": the
// build number is empty).
struct VersionParts {
  std::string version;
  std::string buildNumber;
  bool operator==(const VersionParts&) const = default;
};
VersionParts splitProductVersion(std::string_view productVersion);

}  // namespace hostcore
