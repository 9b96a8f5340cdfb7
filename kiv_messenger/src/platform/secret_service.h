#pragma once
// Whether the desktop's Secret Service can be reached at all, asked of the session bus
// itself: a store call to a name nobody owns and nothing can start would otherwise wait out
// its whole time limit.

namespace kiv::messenger {

// True when the session bus is reachable and the Secret Service's name is owned or can be
// started on demand; false when no bus answers or neither holds. On platforms without the
// Secret Service it is always true (their store answers on its own).
bool secretServiceReachable();

}  // namespace kiv::messenger
