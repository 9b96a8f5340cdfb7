#pragma once
// Whether the user can see the application right now. Process-wide: it outlives messenger
// sessions. The lifecycle state comes from the platform binding (QtAppLifecycle); the hidden
// flag from the window visibility sync (the main window hidden to the tray counts as hidden
// even while the platform still reports the application as active).
#include <optional>

#include "runtime/app_lifecycle.h"

namespace kiv::messenger {

class AppVisibility {
 public:
  AppVisibility() = default;
  AppVisibility(const AppVisibility&) = delete;
  AppVisibility& operator=(const AppVisibility&) = delete;

  static AppVisibility& instance();

  // True when the window is not hidden and the lifecycle state is resumed; without a platform
  // binding, or before it reports a state, the state counts as resumed.
  bool isActive() const {
    return !hidden_ && lifecycleState_.value_or(AppLifecycleState::resumed) == AppLifecycleState::resumed;
  }

  void setHidden(bool hidden) { hidden_ = hidden; }
  bool isHidden() const { return hidden_; }

  // The platform's current lifecycle state; nullopt while no binding reports one.
  std::optional<AppLifecycleState> lifecycleState() const { return lifecycleState_; }
  void setLifecycleState(std::optional<AppLifecycleState> state) { lifecycleState_ = state; }

 private:
  bool hidden_ = false;
  std::optional<AppLifecycleState> lifecycleState_;
};

}  // namespace kiv::messenger
