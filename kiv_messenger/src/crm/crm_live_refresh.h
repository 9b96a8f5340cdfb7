#pragma once
// Refreshes one proposal card while the user can see it: every 120 s while it is visible, the
// application is in the foreground and the proposal is not final, and at once when the
// application comes back to the foreground. Never polls otherwise.
//
//   CrmLiveRefresh live([this] { refreshStatus(); }, scheduler, CrmLifecycleSource::ofRuntime());
//   live.update(/*visible=*/true, std::nullopt);
//   live.update(std::nullopt, /*terminal=*/true);   // a final status: no more ticks
//
// Every update and lifecycle change restarts the period. The foreground is the lifecycle state
// resumed, or no state known yet.
#include <functional>
#include <optional>

#include "async/scheduler.h"
#include "async/stream.h"
#include "runtime/app_lifecycle.h"

namespace kiv::messenger {

class MessengerRuntime;

// Where the application's lifecycle state comes from: its current value (none while unknown)
// and its changes.
struct CrmLifecycleSource {
  std::function<std::optional<AppLifecycleState>()> current;
  std::function<async::Subscription(std::function<void(const AppLifecycleState&)>)> observe;

  // The source the runtime observes.
  static CrmLifecycleSource ofRuntime(MessengerRuntime& runtime);
};

class CrmLiveRefresh {
 public:
  static constexpr async::Duration kPeriod{120'000};

  CrmLiveRefresh(std::function<void()> callback, async::Scheduler& scheduler, CrmLifecycleSource lifecycle);
  ~CrmLiveRefresh();
  CrmLiveRefresh(const CrmLiveRefresh&) = delete;
  CrmLiveRefresh& operator=(const CrmLiveRefresh&) = delete;

  // Replaces the given flags only, then starts or stops the periodic timer.
  void update(std::optional<bool> visible, std::optional<bool> terminal);
  // Stops the timer and the lifecycle observation for good.
  void dispose();

  bool visible() const { return visible_; }
  bool terminal() const { return terminal_; }
  bool isTicking() const { return timer_.isActive(); }
  bool inForeground() const;

 private:
  void reevaluate();
  void lifecycleChanged(AppLifecycleState state);

  std::function<void()> callback_;
  async::Timer timer_;
  std::optional<AppLifecycleState> state_;
  async::Subscription observation_;
  bool visible_ = false;
  bool terminal_ = false;
  bool disposed_ = false;
};

}  // namespace kiv::messenger
