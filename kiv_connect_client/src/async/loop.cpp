#include "async/loop.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kiv::async {

namespace {
int outstanding = 0;  // posted and not yet run; main thread only
}

void post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    fn();
    return;
  }
  ++outstanding;
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)]() {
        --outstanding;
        fn();
      },
      Qt::QueuedConnection);
}

void drain() {
  // Each round runs what was posted before it; work posted meanwhile waits for the next.
  for (int round = 0; outstanding > 0 && round < 100000; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  }
}

void deleteLeftovers() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace kiv::async
