#pragma once
// One guarded server call of the people facades: the session manager looked up when the call
// runs (its state error, with nothing sent, when there is none), then the call under
// withAuthRetry.
#include <functional>
#include <memory>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "session/auth_retry.h"

namespace kiv::messenger {

class MessengerSessionManager;

using PeopleSessionLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

template <class T>
QCoro::Task<T> peopleCall(PeopleSessionLookup lookup, CallFn<T> call) {
  std::shared_ptr<MessengerSessionManager> manager = lookup();
  auto running = withAuthRetry<T>(std::move(call), std::move(manager));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

}  // namespace kiv::messenger
