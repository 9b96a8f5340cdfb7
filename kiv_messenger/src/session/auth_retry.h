#pragma once
// The wrapper of every authenticated server call, and the failure tests with which screens
// tell a missing connection from other failures.
//
//   auto rooms = co_await withAuthRetry<std::vector<RoomSummary>>(
//       [m = &client.messenger] { return m->listRooms(...); }, manager);
//
// One call of withAuthRetry runs `call` at most four times: once more 300 ms after a transport
// failure (never after a timeout); then, on a 401 kind, a not-authenticated or an invalid-token
// record, once more (again with a transport repeat) after one shared self-heal of the session.
// `call` is run anew for every attempt, so each attempt sends a fresh request. A cancellation
// current when the wrapper starts (withTimeout's start form) covers every attempt.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "async/cancel.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

inline constexpr std::chrono::milliseconds kTransportRetryDelay{300};

// A transport failure worth one repeat: a socket failure (RpcClientException with status -1),
// a TLS handshake failure or an HTTP-layer failure. Never a timeout.
bool shouldRetryTransport(std::exception_ptr error);
// An RpcClientException of any kind with status 502, 503 or 504.
bool isServerUnavailable(std::exception_ptr error);
// No connection to the server: a timeout (the call layer's or a caller's own), a transport
// failure as for shouldRetryTransport, or isServerUnavailable.
bool isUnreachable(std::exception_ptr error);
// The server no longer accepts the session: a bare 401, MessengerNotAuthenticatedException or
// InvalidTokenException.
bool isAuthFailure(std::exception_ptr error);

template <class T>
using CallFn = std::function<QCoro::Task<T>()>;

namespace detail {

// `alive` is the scheduler's lifetime: a failure that arrives after its owner is gone (a reply
// that outlived the runtime) is passed on without a repeat, which would need the scheduler.
template <class T>
QCoro::Task<T> transportRetry(CallFn<T> call, async::Scheduler* scheduler,
                              std::weak_ptr<const void> alive) {
  // The caller's cancellation (current while this starts) covers the repeat as well.
  const std::shared_ptr<async::Cancellation> cancellation = async::Cancellation::current();
  std::exception_ptr first;
  try {
    auto attempt = call();
    if constexpr (std::is_void_v<T>) {
      co_await attempt;
      co_return;
    } else {
      T value = co_await attempt;
      co_return value;
    }
  } catch (...) {
    first = std::current_exception();
  }
  if (!shouldRetryTransport(first) || alive.expired()) std::rethrow_exception(first);
  co_await async::delay(*scheduler, kTransportRetryDelay);
  auto again = [&] {
    async::CancelScope scope(cancellation);
    return call();
  }();
  if constexpr (std::is_void_v<T>) {
    co_await again;
  } else {
    T value = co_await again;
    co_return value;
  }
}

template <class T>
QCoro::Task<T> authRetry(CallFn<T> call, std::shared_ptr<MessengerSessionManager> manager) {
  if (!manager) throw async::StateError("withAuthRetry: no MessengerSessionManager.");
  async::Scheduler* scheduler = &manager->scheduler();
  const std::weak_ptr<const void> alive = scheduler->lifetime();
  const std::shared_ptr<async::Cancellation> cancellation = async::Cancellation::current();
  std::exception_ptr first;
  try {
    auto attempt = transportRetry<T>(call, scheduler, alive);
    if constexpr (std::is_void_v<T>) {
      co_await attempt;
      co_return;
    } else {
      T value = co_await attempt;
      co_return value;
    }
  } catch (...) {
    first = std::current_exception();
  }
  if (!isAuthFailure(first) || alive.expired()) std::rethrow_exception(first);
  // A failing self-heal replaces the first failure; the token it gives is not needed here,
  // the next attempt reads it from the client's provider.
  auto healing = manager->selfHealStaleToken();
  std::optional<std::string> healed = co_await healing;
  (void)healed;
  if (alive.expired()) std::rethrow_exception(first);
  auto again = [&] {
    async::CancelScope scope(cancellation);
    return transportRetry<T>(call, scheduler, alive);
  }();
  if constexpr (std::is_void_v<T>) {
    co_await again;
  } else {
    T value = co_await again;
    co_return value;
  }
}

}  // namespace detail

template <class T>
QCoro::Task<T> withTransportRetry(CallFn<T> call, async::Scheduler& scheduler) {
  return detail::transportRetry<T>(std::move(call), &scheduler, scheduler.lifetime());
}

template <class T>
QCoro::Task<T> withAuthRetry(CallFn<T> call, std::shared_ptr<MessengerSessionManager> manager) {
  return detail::authRetry<T>(std::move(call), std::move(manager));
}

// The result type deduced from the call: withAuthRetry([&] { return stub.getRoom(id); }, m).
template <class F, class Task = std::invoke_result_t<F&>>
requires(!std::is_same_v<std::decay_t<F>, CallFn<typename Task::value_type>>) Task
    withAuthRetry(F call, std::shared_ptr<MessengerSessionManager> manager) {
  using T = typename Task::value_type;
  return detail::authRetry<T>(CallFn<T>(std::move(call)), std::move(manager));
}

}  // namespace kiv::messenger
