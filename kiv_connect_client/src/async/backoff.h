#pragma once
// A failed try repeated later, each wait twice the last (first, 2 x first, ... at most cap),
// or at once when the caller learns the cause has gone (the connection came back).
//
//   async::Backoff retry{scheduler};
//   ... on a failure worth repeating:  retry.retryLater([this] { fetch(); });
//   ... on a success:                  retry.reset();
//   ... on reconnect:                  retry.retryNow();
#include <algorithm>
#include <functional>
#include <utility>

#include "async/scheduler.h"

namespace kiv::async {

class Backoff {
 public:
  explicit Backoff(Scheduler& scheduler, Duration first = Duration{1'000}, Duration cap = Duration{30'000})
      : scheduler_(&scheduler), first_(first), cap_(cap) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // The wait after `failures` failures in a row (1-based).
  static constexpr Duration delayAfter(int failures, Duration first, Duration cap) {
    Duration d = first;
    for (int i = 1; i < failures && d < cap; ++i) d *= 2;
    return std::min(d, cap);
  }

  // Counts a failure and runs `retry` after the current wait, replacing a pending try.
  void retryLater(std::function<void()> retry) {
    ++failures_;
    pending_ = std::move(retry);
    timer_ = scheduler_->callAfter(delayAfter(failures_, first_, cap_), [this] { fire(); });
  }
  // Runs the pending try now, if any.
  void retryNow() {
    if (!pending_) return;
    timer_.cancel();
    fire();
  }
  // A success: the next failure waits `first` again.
  void reset() { failures_ = 0; }
  // Drops the pending try.
  void stop() {
    timer_.cancel();
    pending_ = nullptr;
  }
  bool isPending() const { return static_cast<bool>(pending_); }
  int failures() const { return failures_; }

 private:
  void fire() {
    auto retry = std::exchange(pending_, nullptr);
    if (retry) retry();
  }

  Scheduler* scheduler_;
  Duration first_;
  Duration cap_;
  int failures_ = 0;
  std::function<void()> pending_;
  TimerHandle timer_;
};

}  // namespace kiv::async
