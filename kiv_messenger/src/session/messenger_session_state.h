#pragma once
// The lifecycle of the messenger session as the runtime publishes it.
#include <cstdint>

namespace kiv::messenger {

enum class MessengerSessionState : std::uint8_t { uninitialised, active, refreshing, expired, error };

}  // namespace kiv::messenger
