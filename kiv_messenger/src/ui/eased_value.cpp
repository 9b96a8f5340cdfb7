/*
 * Derives an eased number from the scheduler's clock whenever it is asked for, while a timer
 * merely tells the owner when to repaint.
 */
#include "ui/eased_value.h"

#include <algorithm>

namespace kiv::messenger {

namespace {
// About one frame at 60 Hz.
constexpr async::Duration kFrame{16};
}  // namespace

EasedValue::EasedValue(async::Scheduler& scheduler, std::chrono::milliseconds duration, std::function<void()> onFrame,
                       double initial)
    : scheduler_(&scheduler),
      duration_(duration),
      onFrame_(std::move(onFrame)),
      from_(initial),
      to_(initial),
      timer_(scheduler, [this] { tick(); }) {}

double EasedValue::value() const {
  if (!timer_.isActive() || duration_.count() <= 0) return to_;
  const double x = std::clamp(static_cast<double>((scheduler_->now() - start_).count()) / duration_.count(), 0.0, 1.0);
  // Halfway, x = 0.5 gives 1 - 0.125 = 0.875, so a run from 0 to 10 stands at 8.75.
  const double eased = 1.0 - (1.0 - x) * (1.0 - x) * (1.0 - x);
  return from_ + (to_ - from_) * eased;
}

void EasedValue::animateTo(double target) {
  if (target == to_ && !timer_.isActive()) return;
  // Read before to_ and start_ change, so an interrupted ease continues from the number shown.
  from_ = value();
  to_ = target;
  start_ = scheduler_->now();
  timer_.startPeriodic(kFrame);
  if (onFrame_) onFrame_();
}

void EasedValue::setValue(double value) {
  timer_.stop();
  from_ = to_ = value;
  if (onFrame_) onFrame_();
}

void EasedValue::tick() {
  // Stopped before the callback, so the last frame reads exactly to_.
  if (scheduler_->now() - start_ >= duration_) timer_.stop();
  if (onFrame_) onFrame_();
}

}  // namespace kiv::messenger
