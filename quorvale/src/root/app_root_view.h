#pragma once
// The root route: shows the root state's phase in the application frame. Each phase view is
// built when the phase (or what the unauthenticated phase shows) changes, never on other
// notifications; the ready page keeps its navigator for the whole ready phase. While accounts
// switch, the frame's cover hides everything.
#include <memory>

#include <QObject>
#include <QPointer>

#include "async/scheduler.h"
#include "root/app_root_state.h"

class QWidget;

namespace quorvale {

class ApplicationFrame;

class AppRootView : public QObject {
  Q_OBJECT
 public:
  AppRootView(QuorvaleAppState* state, ApplicationFrame* frame,
              kiv::async::Scheduler* scheduler = nullptr, QObject* parent = nullptr);

  // The root navigator of the ready phase (null in other phases).
  kiv::messenger::Navigator* navigator() const { return navigator_; }
  // How many phase views were built.
  int builds() const { return builds_; }

 private:
  struct Key {
    AppPhase phase = AppPhase::bootstrap;
    bool signUp = false;
    bool reset = false;
    bool adding = false;
    bool operator==(const Key&) const = default;
  };
  void render();
  QWidget* buildUnauthenticated();
  QWidget* buildReady();

  QuorvaleAppState* state_;
  QPointer<ApplicationFrame> frame_;
  kiv::async::Scheduler* scheduler_;
  std::optional<Key> shown_;
  std::exception_ptr shownError_;
  QPointer<kiv::messenger::Navigator> navigator_;
  int builds_ = 0;
};

// The root's screens on the frame: snack bars on the window, the account-link question as a
// dialog; rooms, threads and deals as RootScreens opens them.
std::shared_ptr<RootScreens> frameScreens(ApplicationFrame* frame);

}  // namespace quorvale
