#pragma once
// Health of the user event stream as the event bus publishes it.
#include <cstdint>
#include <string_view>

namespace kiv::messenger {

// healthy: the stream runs, or has not failed since it was last confirmed; reconnecting: one or
// two failed attempts in a row; disconnected: three or more.
enum class MessengerConnectionState : std::uint8_t { healthy, reconnecting, disconnected };

constexpr std::string_view connectionStateName(MessengerConnectionState s) {
  switch (s) {
    case MessengerConnectionState::healthy: return "healthy";
    case MessengerConnectionState::reconnecting: return "reconnecting";
    case MessengerConnectionState::disconnected: return "disconnected";
  }
  return "unknown";
}

}  // namespace kiv::messenger
