#pragma once
// Keeps uncaught-error hooks from flooding the error service: at most 20 reports in a 60 s
// window measured from the window's first report, a stack overflow reported once per process
// and outside the count, and the number dropped carried by the next report let through.
#include <exception>
#include <optional>

#include "async/scheduler.h"

namespace quorvale {

struct ThrottleDecision {
  bool report = false;
  int droppedBefore = 0;  // meaningful only when reporting
};

class ErrorReportThrottle {
 public:
  static constexpr kiv::async::Duration kWindow{60'000};
  static constexpr int kLimit = 20;

  explicit ErrorReportThrottle(kiv::async::Scheduler& clock) : clock_(&clock) {}

  ThrottleDecision decide(const std::exception_ptr& error);

  int dropped() const { return dropped_; }

 private:
  ThrottleDecision allow();

  kiv::async::Scheduler* clock_;
  std::optional<kiv::async::Duration> windowStart_;
  int count_ = 0;
  int dropped_ = 0;
  bool stackOverflowSeen_ = false;
};

}  // namespace quorvale
