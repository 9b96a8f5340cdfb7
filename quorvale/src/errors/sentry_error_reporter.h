#pragma once
// The messenger library's reporter: every report carries "source" = "kiv_sdk" first, then the
// caller's tags in order (a caller's own "source" replaces it). Sent at once, not throttled.
#include <QPointer>

#include "errors/error_report_client.h"
#include "errors/error_reporter.h"

namespace quorvale {

class SentryErrorReporter : public kiv::messenger::ErrorReporter {
 public:
  explicit SentryErrorReporter(ErrorReportClient* client) : client_(client) {}

  void report(std::exception_ptr error, const kiv::messenger::ErrorTags& tags) override;
  void reportMessage(const std::string& message, const kiv::messenger::ErrorTags& tags) override;

 private:
  static CaptureScope scopeFor(const kiv::messenger::ErrorTags& tags);
  QPointer<ErrorReportClient> client_;
};

// The program's own reports (start-up, session start, contact sync, account switching): through
// the process's reporting client with the caller's tags only, so they never pass for reports
// of the messenger library. Nothing without a client.
void captureProgramError(std::exception_ptr error, const kiv::messenger::ErrorTags& tags);

}  // namespace quorvale
