/*
 * Judges one error at a time, testing for a stack overflow before the window is looked at, and
 * counts refusals until allow() hands the total over.
 */
#include "errors/error_report_throttle.h"

#include "errors/error_text.h"

namespace quorvale {

ThrottleDecision ErrorReportThrottle::decide(const std::exception_ptr& error) {
  if (isStackOverflow(error)) {
    if (stackOverflowSeen_) {
      ++dropped_;
      return {};
    }
    stackOverflowSeen_ = true;
    return allow();
  }
  const kiv::async::Duration now = clock_->now();
  if (!windowStart_ || now - *windowStart_ >= kWindow) {
    windowStart_ = now;
    count_ = 1;
    return allow();
  }
  if (count_ >= kLimit) {
    ++dropped_;
    return {};
  }
  ++count_;
  return allow();
}

ThrottleDecision ErrorReportThrottle::allow() {
  // Copied out before the reset, so a drop is carried by one decision only.
  ThrottleDecision out{true, dropped_};
  dropped_ = 0;
  return out;
}

}  // namespace quorvale
