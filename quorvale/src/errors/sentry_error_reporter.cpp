/*
 * Adapts the messenger library's reporting interface to the reporting client by turning tags into
 * a capture scope. The reporter keeps the client it was given, while captureProgramError() looks
 * up the current one at each call.
 */
#include "errors/sentry_error_reporter.h"

namespace quorvale {

CaptureScope SentryErrorReporter::scopeFor(const kiv::messenger::ErrorTags& tags) {
  CaptureScope scope;
  scope.tag("source", "kiv_sdk");
  for (const auto& [key, value] : tags) scope.tag(key, value);
  return scope;
}

void SentryErrorReporter::report(std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
  // The QPointer turns null once the client is destroyed, so a late report does nothing.
  if (client_) client_->captureException(std::move(error), scopeFor(tags));
}

void SentryErrorReporter::reportMessage(const std::string& message,
                                        const kiv::messenger::ErrorTags& tags) {
  if (client_) client_->captureMessage(message, scopeFor(tags));
}

void captureProgramError(std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
  auto* client = ErrorReportClient::current();
  if (client == nullptr) return;
  CaptureScope scope;
  for (const auto& [key, value] : tags) scope.tag(key, value);
  client->captureException(std::move(error), std::move(scope));
}

}  // namespace quorvale
