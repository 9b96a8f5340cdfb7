#pragma once
// One request of a feature facade: the runtime's session manager at the moment of the call (its
// state error, before anything is sent, when there is none), then the call under withAuthRetry.
//
//   return sessionSend<proto::Bot>([client, id] { return client->myBots.rotateToken(id); });
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "runtime/kiv_messenger.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

// Where a facade finds the session manager when a call runs.
using SessionManagerLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

template <class T>
QCoro::Task<T> sessionRequestWith(SessionManagerLookup lookup, CallFn<T> call) {
  std::shared_ptr<MessengerSessionManager> manager = lookup();
  auto running = withAuthRetry<T>(std::move(call), std::move(manager));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

// Through the installed runtime.
template <class T>
QCoro::Task<T> sessionRequest(CallFn<T> call) {
  return sessionRequestWith<T>([] { return KivMessenger::runtime().sessionManager(); },
                               std::move(call));
}

template <class T, class F>
QCoro::Task<T> sessionSend(F call) {
  return sessionRequest<T>(CallFn<T>(std::move(call)));
}

}  // namespace kiv::messenger
