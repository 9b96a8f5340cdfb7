/*
 * Runs a callback at a fixed period while three inputs allow it: the visible flag, the terminal
 * flag and the lifecycle state. update() and lifecycleChanged() store what changed and go through
 * reevaluate(), which stops the timer and starts it again if the conditions hold. After dispose()
 * both return at once.
 */
#include "crm/crm_live_refresh.h"

#include "runtime/app_visibility.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

CrmLifecycleSource CrmLifecycleSource::ofRuntime(MessengerRuntime& runtime) {
  MessengerRuntime* rt = &runtime;
  CrmLifecycleSource source;
  source.current = [] { return AppVisibility::instance().lifecycleState(); };
  source.observe = [rt](std::function<void(const AppLifecycleState&)> fn) { return rt->observeLifecycle(std::move(fn)); };
  return source;
}

CrmLiveRefresh::CrmLiveRefresh(std::function<void()> callback, async::Scheduler& scheduler,
                               CrmLifecycleSource lifecycle)
    : callback_(std::move(callback)), timer_(scheduler, [this] {
        if (callback_) callback_();
      }) {
  // Read before observing, so the first update() already works with a known state. An empty source
  // leaves state_ unset, which counts as foreground.
  if (lifecycle.current) state_ = lifecycle.current();
  if (lifecycle.observe) {
    observation_ = lifecycle.observe([this](const AppLifecycleState& state) { lifecycleChanged(state); });
  }
}

CrmLiveRefresh::~CrmLiveRefresh() { dispose(); }

bool CrmLiveRefresh::inForeground() const {
  return !state_ || *state_ == AppLifecycleState::resumed;
}

void CrmLiveRefresh::update(std::optional<bool> visible, std::optional<bool> terminal) {
  if (disposed_) return;
  if (visible) visible_ = *visible;
  if (terminal) terminal_ = *terminal;
  reevaluate();
}

void CrmLiveRefresh::dispose() {
  disposed_ = true;
  timer_.stop();
  observation_.cancel();
}

void CrmLiveRefresh::reevaluate() {
  timer_.stop();
  if (visible_ && !terminal_ && inForeground()) timer_.startPeriodic(kPeriod);
}

void CrmLiveRefresh::lifecycleChanged(AppLifecycleState state) {
  if (disposed_) return;
  state_ = state;
  reevaluate();
  // Calls back at once on a return to the foreground; reevaluate() alone would wait a full period.
  if (state == AppLifecycleState::resumed && visible_ && !terminal_ && callback_) callback_();
}

}  // namespace kiv::messenger
