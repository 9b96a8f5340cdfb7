#pragma once
// The platform binding of the application lifecycle on Qt: follows QGuiApplication's
// application state, keeps AppVisibility's lifecycle state current and tells observers (the
// runtime, which forwards to the event bus) about every change.
//
// Mapping: ApplicationActive -> resumed, ApplicationInactive -> inactive (a desktop window
// that lost focus; live events keep flowing), ApplicationHidden -> hidden, ApplicationSuspended
// -> paused. The main window hidden to the tray is not a lifecycle state: the window
// visibility sync reports it through AppVisibility::setHidden.
#include <functional>
#include <optional>

#include <QObject>

#include "async/stream.h"
#include "runtime/app_lifecycle.h"
#include "runtime/app_visibility.h"

namespace kiv::messenger {

class QtAppLifecycle : public QObject {
  Q_OBJECT

 public:
  // Reads the current state when a QGuiApplication exists and follows its changes.
  explicit QtAppLifecycle(AppVisibility& visibility = AppVisibility::instance(),
                          QObject* parent = nullptr);
  // The platform binding is gone: AppVisibility counts the state as unknown again.
  ~QtAppLifecycle() override;

  static AppLifecycleState fromQt(Qt::ApplicationState state);

  std::optional<AppLifecycleState> current() const { return current_; }

  // Called with every change of the mapped state (never with a repeated one).
  [[nodiscard]] async::Subscription observe(std::function<void(const AppLifecycleState&)> fn) {
    return changes_.listen(std::move(fn));
  }

 public Q_SLOTS:
  // One state report of the platform.
  void handleApplicationState(Qt::ApplicationState state);

 private:
  AppVisibility* visibility_;
  std::optional<AppLifecycleState> current_;
  async::Broadcast<AppLifecycleState> changes_;
};

}  // namespace kiv::messenger
