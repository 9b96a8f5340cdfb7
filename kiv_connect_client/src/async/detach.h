#pragma once
// Fire-and-forget work: a task nobody awaits. A failure that escapes it would otherwise be
// lost with the task, so it goes to the process's unhandled-error handler (the application
// reports it as fatal); without a handler it is written to the debug console.
//
//   kiv::async::detach(refreshSomething(self));
#include <exception>
#include <functional>
#include <utility>

#include <QDebug>

#include <qcoro/qcorotask.h>

namespace kiv::async {

using UnhandledErrorHandler = std::function<void(std::exception_ptr)>;

// Set once by the application at start.
inline UnhandledErrorHandler& unhandledErrorHandler() {
  static UnhandledErrorHandler handler;
  return handler;
}

// Hands an escaped failure to the handler; whatever the handler throws is swallowed.
inline void reportUnhandled(std::exception_ptr error) noexcept {
  try {
    if (const auto& handler = unhandledErrorHandler()) {
      handler(std::move(error));
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning("Unhandled error in detached work: %s", e.what());
  } catch (...) {
    qWarning("Unhandled error in detached work");
  }
}

namespace detail {
template <class T>
QCoro::Task<> runDetached(QCoro::Task<T> task) {
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reportUnhandled(failure);
}
}  // namespace detail

template <class T>
void detach(QCoro::Task<T> task) {
  detail::runDetached(std::move(task));
}

}  // namespace kiv::async
