#include "async/mutex.h"

#include "async/loop.h"

namespace kiv::async {

void AsyncMutex::Lock::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  if (state->waiters.empty()) {
    state->locked = false;
    return;
  }
  // Hand the lock straight to the next waiter so nobody can barge in before it runs.
  auto next = state->waiters.front();
  state->waiters.pop_front();
  post([next, state] { next.resume(); });
}

}  // namespace kiv::async
