#pragma once
// The application's lifecycle as the runtime sees it, independent of the UI toolkit.
#include <cstdint>
#include <string_view>

namespace kiv::messenger {

// resumed: in the foreground with input focus; inactive: visible without focus; hidden: no
// window is shown; paused: suspended by the platform; detached: no UI at all.
enum class AppLifecycleState : std::uint8_t { resumed, inactive, hidden, paused, detached };

constexpr std::string_view appLifecycleStateName(AppLifecycleState s) {
  switch (s) {
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
    case AppLifecycleState::detached: return "detached";
  }
  return "unknown";
}

}  // namespace kiv::messenger
