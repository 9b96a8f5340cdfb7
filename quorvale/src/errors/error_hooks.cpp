/*
 * Takes failures that nobody caught and passes them through a noise filter and a shared throttle
 * to the report client. Until install() supplies the throttle, they are only printed. The free
 * functions lead the async library's uncaught failures to whichever hooks the process pointer
 * names at that moment, or to a warning when it is null.
 */
#include "errors/error_hooks.h"

#include <QDebug>

#include "async/uncaught.h"
#include "errors/diagnostics.h"
#include "errors/error_text.h"

namespace quorvale {

void ErrorHooks::install(std::shared_ptr<ErrorReportThrottle> throttle) {
  throttle_ = std::move(throttle);
}

void ErrorHooks::onFrameworkError(const std::exception_ptr& error) {
  // Printed whatever happens next, like the toolkit's own console presenter.
  qWarning("Error while handling an event: %s", describeError(error).textForm().c_str());
  // Noise is sorted out before decide() is called, so it does not affect the throttle's counts.
  if (!throttle_ || isKnownTransportNoise(error)) return;
  reportThrottled(error);
}

bool ErrorHooks::onUncaughtError(const std::exception_ptr& error) {
  // Unlike framework errors, these are printed only while no throttle is installed.
  if (!throttle_) {
    qWarning("Uncaught error: %s", describeError(error).textForm().c_str());
    return true;
  }
  if (isKnownTransportNoise(error)) return true;
  reportThrottled(error);
  return true;
}

void ErrorHooks::reportThrottled(const std::exception_ptr& error) {
  const ThrottleDecision decision = throttle_->decide(error);
  if (!decision.report || !client_) return;
  CaptureScope scope;
  // After three dropped reports the next one carries the tag "3"; with none dropped there is no
  // tag.
  if (decision.droppedBefore > 0)
    scope.tag("suppressed_before", std::to_string(decision.droppedBefore));
  client_->captureException(error, std::move(scope));
}

void ErrorHooks::installPersistentFailureHook() {
  kiv::messenger::KivMessengerDiagnostics::onPersistentFailure() =
      [client = client_](std::exception_ptr error,
                         const std::map<std::string, std::string>& context) {
        if (!client) return;
        CaptureScope scope;
        scope.tag("phase", "sdk.persistentFailure");
        SentryJson kiv = SentryJson::object();
        for (const auto& [key, value] : context) kiv[key] = value;
        scope.contexts["kiv"] = std::move(kiv);
        client->captureException(std::move(error), std::move(scope));
      };
}

// Returned by reference so that start-up can set it. The pointer owns nothing and must be cleared
// before the hooks it names are destroyed.
ErrorHooks*& processErrorHooks() {
  static ErrorHooks* hooks = nullptr;
  return hooks;
}

void reportUncaughtError(const std::exception_ptr& error) {
  if (ErrorHooks* hooks = processErrorHooks()) {
    hooks->onUncaughtError(error);
    return;
  }
  qWarning("Uncaught error: %s", describeError(error).textForm().c_str());
}

void installUncaughtFailureRoute() {
  // Looks the hooks up at each failure, so the route can be installed before they exist.
  kiv::async::uncaughtFailureHandler() = [](std::exception_ptr error) { reportUncaughtError(error); };
}

}  // namespace quorvale
