#pragma once
// A number easing out towards a target over a fixed time, on the scheduler seam so tests step
// it on virtual time. Visual only: the owner paints value() and is told when to repaint.
//
//   EasedValue glow(scheduler, 220ms, [this] { update(); }, 0.0);
//   glow.animateTo(1.0);   // ... paint with glow.value()
#include <chrono>
#include <functional>
#include <memory>

#include "async/scheduler.h"

namespace kiv::messenger {

class EasedValue {
 public:
  EasedValue(async::Scheduler& scheduler, std::chrono::milliseconds duration, std::function<void()> onFrame,
             double initial = 0.0);
  // From the value shown now to `target`, cubic ease-out.
  void animateTo(double target);
  // Jumps there without easing.
  void setValue(double value);
  double value() const;
  double target() const { return to_; }
  bool isRunning() const { return timer_.isActive(); }

 private:
  void tick();
  async::Scheduler* scheduler_;
  std::chrono::milliseconds duration_;
  std::function<void()> onFrame_;
  double from_;
  double to_;
  async::Duration start_{0};
  async::Timer timer_;
};

}  // namespace kiv::messenger
