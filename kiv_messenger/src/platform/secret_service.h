#pragma once
// Whether the desktop's Secret Service can be reached at all, asked of the session bus
// itself: a store call to a name nobody owns and nothing can start would otherwise wait out
// its whole time limit.

#include <functional>

namespace kiv::messenger {

// True when the session bus is reachable and the Secret Service's name is owned or can be
// started on demand; false when no bus answers or neither holds. On platforms without the
// Secret Service it is always true (their store answers on its own). It may wait for the bus
// (its connection, the daemon's answers): the protected store asks it on its keyring thread,
// never on the application's. A name once seen owned counts as there until the bus says its
// owner changed.
bool secretServiceReachable();

// True when no session bus can be there at all, read from the environment alone (no bus
// address, no bus socket in the runtime directory, no display to start one for): never waits.
// Always false where there is no Secret Service to ask.
bool noSessionBusAtAll();

// Tests: `probe` answers in place of the bus, on whatever thread asks, every time (null: the
// bus again).
void setSecretServiceProbeForTesting(std::function<bool()> probe);

// From any thread, ahead of the first store call: connects to the session bus and asks after
// the Secret Service there, so the application's thread later finds both done instead of
// waiting for the bus (its connection, the owner watch) itself. Does nothing elsewhere.
void askAheadForSecretService();

}  // namespace kiv::messenger
