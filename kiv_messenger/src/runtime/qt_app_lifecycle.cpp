/*
 * Feeds Qt's application state into AppVisibility and to observers. The constructor seeds the
 * state and connects to later changes only when the running instance is a QGuiApplication;
 * otherwise the state stays empty.
 */
#include "runtime/qt_app_lifecycle.h"

#include <QGuiApplication>

namespace kiv::messenger {

QtAppLifecycle::QtAppLifecycle(AppVisibility& visibility, QObject* parent)
    : QObject(parent), visibility_(&visibility) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    current_ = fromQt(QGuiApplication::applicationState());
    visibility_->setLifecycleState(current_);
    connect(app, &QGuiApplication::applicationStateChanged, this,
            &QtAppLifecycle::handleApplicationState);
  }
}

QtAppLifecycle::~QtAppLifecycle() {
  // The AppVisibility passed in must outlive this object, since it is written to here.
  visibility_->setLifecycleState(std::nullopt);
}

AppLifecycleState QtAppLifecycle::fromQt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return AppLifecycleState::resumed;
    case Qt::ApplicationInactive: return AppLifecycleState::inactive;
    case Qt::ApplicationHidden: return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended: return AppLifecycleState::paused;
  }
  return AppLifecycleState::inactive;
}

void QtAppLifecycle::handleApplicationState(Qt::ApplicationState state) {
  const AppLifecycleState mapped = fromQt(state);
  // Stored state and AppVisibility are both updated before publishing, so an observer that reads
  // either one sees the new state.
  if (current_ == mapped) return;
  current_ = mapped;
  visibility_->setLifecycleState(mapped);
  changes_.publish(mapped);
}

}  // namespace kiv::messenger
