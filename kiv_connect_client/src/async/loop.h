#pragma once
// Resumption on the event loop: waiters of a completion, a mutex or a stream are resumed from
// a posted event, never from inside the call that completed them, so the completing code
// finishes its own state changes first.
#include <functional>

namespace kiv::async {

// Runs `fn` on a later turn of the (main) thread's event loop.
void post(std::function<void()> fn);

// Runs posted work until none is left (also work posted while draining). For tests and the
// virtual scheduler; the application's event loop does this by itself.
void drain();

// Deletes what was left to deleteLater, for a main whose last event loop has run: called just
// before the application object ends. A network manager among those objects still runs its own
// thread, which must not deliver events while the application object is torn down.
void deleteLeftovers();

}  // namespace kiv::async
