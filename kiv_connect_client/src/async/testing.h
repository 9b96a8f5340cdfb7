#pragma once
// Test helpers: watch a task's outcome without an event loop of its own, and spin the real
// event loop (sockets) until a condition holds.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include "async/loop.h"

namespace kiv::async::testing {

template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  // Rethrows the failure as the given type and returns it; fails the test elsewhere.
  template <class E>
  std::optional<E> errorAs() const {
    if (!error) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }
};

namespace detail {
template <class T>
QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      out->value = true;
    } else {
      T v = co_await task;
      out->value.emplace(std::move(v));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
}  // namespace detail

template <class T>
std::shared_ptr<Outcome<T>> capture(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  detail::watch(std::move(task), out);
  return out;
}

// How long a wait that should succeed may take in real time before the test gives up. Only a
// guard against a hang: a loaded machine (sanitizers, every test at once) is slow, not wrong, so
// an expected event is never given less (a wait expected to fail passes its own short limit).
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::seconds(60);

// Processes real events (sockets, posted work) until `done()` or the real-time limit.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    drain();
  }
  return true;
}

// Ends a test on a condition rather than on a fixed wait: processes events until `done()` holds
// (for example no stream open left pending and the server has seen the close), then runs the
// posted work that is left, the resumptions of coroutines included. A resumption still queued
// when the application ends is lost, and its coroutine frame with everything it holds leaks.
inline bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
  const bool reached = runUntil(done, limit);
  drain();
  return reached;
}

}  // namespace kiv::async::testing
