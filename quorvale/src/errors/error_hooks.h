#pragma once
// The hooks for errors nobody caught: exceptions that escape Qt's event handling (the
// application's notify override hands them here) and exceptions from platform callbacks and
// workers. Until the hooks are installed, framework errors are only printed. Once installed,
// transport noise is neither reported nor counted, and everything else passes the throttle;
// a report after dropped ones carries "suppressed_before".
//
// Also the persistent-failure hook of the messenger library's diagnostics.
#include <exception>
#include <memory>

#include <QPointer>

#include "errors/error_report_client.h"
#include "errors/error_report_throttle.h"

namespace quorvale {

class ErrorHooks {
 public:
  explicit ErrorHooks(ErrorReportClient* client) : client_(client) {}

  // Both throttled hooks, sharing one throttle.
  void install(std::shared_ptr<ErrorReportThrottle> throttle);
  bool isInstalled() const { return throttle_ != nullptr; }

  // An exception raised while Qt delivered an event: printed, then reported when installed.
  void onFrameworkError(const std::exception_ptr& error);
  // An exception from a platform callback or a worker; always answers "handled".
  bool onUncaughtError(const std::exception_ptr& error);

  // Makes KivMessengerDiagnostics report persistent failures (unthrottled, "phase"
  // "sdk.persistentFailure", the library's tags as the context "kiv").
  void installPersistentFailureHook();

 private:
  void reportThrottled(const std::exception_ptr& error);

  QPointer<ErrorReportClient> client_;
  std::shared_ptr<ErrorReportThrottle> throttle_;
};

// The process's hooks while the application runs (set by start-up, read by the notify
// override and by whoever catches a platform or worker failure); may be null.
ErrorHooks*& processErrorHooks();
// For platform callbacks and workers: hands the failure to the process's hooks.
void reportUncaughtError(const std::exception_ptr& error);
// Routes the libraries' uncaught failures (cache worker, thread-pool tasks, platform
// callbacks: kiv::async::reportUncaughtFailure) to reportUncaughtError.
void installUncaughtFailureRoute();

}  // namespace quorvale
