#pragma once
// Failures nobody can catch that happen outside the UI loop's own work: a job escaping the
// cache worker, a thread-pool task, a platform callback. They are reported like the UI's own
// uncaught errors (throttled by the application), never as fatal like escaped detached work.
//
//   catch (...) { kiv::async::reportUncaughtFailure(std::current_exception()); }
#include <exception>
#include <functional>
#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

namespace kiv::async {

using UncaughtFailureHandler = std::function<void(std::exception_ptr)>;

// Set once by the application at start; always called on the application's thread.
inline UncaughtFailureHandler& uncaughtFailureHandler() {
  static UncaughtFailureHandler handler;
  return handler;
}

namespace detail {
inline void deliverUncaught(std::exception_ptr error) noexcept {
  try {
    if (const auto& handler = uncaughtFailureHandler()) {
      handler(std::move(error));
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning("Uncaught error off the UI thread: %s", e.what());
  } catch (...) {
    qWarning("Uncaught error off the UI thread");
  }
}
}  // namespace detail

// From any thread: the failure is handed over on the application's thread, so the handler
// never races the UI's own reports.
inline void reportUncaughtFailure(std::exception_ptr error) noexcept {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    detail::deliverUncaught(std::move(error));
    return;
  }
  try {
    QMetaObject::invokeMethod(
        app, [error] { detail::deliverUncaught(error); }, Qt::QueuedConnection);
  } catch (...) {
    // Out of memory while posting: nothing sensible is left to do with the report.
  }
}

}  // namespace kiv::async
