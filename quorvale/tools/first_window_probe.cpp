// Time to the first mapped window and the resident memory once it shows, for the application
// frame's splash or (--trivial) a bare Qt Widgets window as the floor. Prints
//   mapped_ns=<CLOCK_REALTIME when the window was first exposed> rss_kib=<VmRSS at the splash>
// and exits; first_window.py runs both under Xvfb and compares.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QWindow>

#include "async/scheduler.h"
#include "frame/application_frame.h"

namespace {

long long realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class ExposeWatch : public QObject {
 public:
  long long exposedAt = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && exposedAt == 0) {
      if (auto* w = qobject_cast<QWindow*>(watched); w && w->isExposed()) exposedAt = realtimeNs();
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool trivial = false;
  for (int i = 1; i < argc; ++i) trivial = trivial || std::string(argv[i]) == "--trivial";
  QApplication app(argc, argv);
  std::unique_ptr<QWidget> window;
  if (trivial) {
    window = std::make_unique<QLabel>(QStringLiteral("Hello"));
  } else {
    auto frame = quorvale::createApplicationFrame({});
    frame->showSplash();
    window = std::move(frame);
  }
  window->resize(1280, 720);
  ExposeWatch watch;
  window->winId();
  window->windowHandle()->installEventFilter(&watch);
  window->show();
  kiv::async::TimerHandle poll;
  std::function<void()> check = [&] {
    if (watch.exposedAt != 0) {
      // Let the first frames paint, then read the memory of the settled splash.
      poll = kiv::async::Scheduler::real().callAfter(std::chrono::milliseconds(500), [&] {
        std::printf("mapped_ns=%lld rss_kib=%ld\n", watch.exposedAt, rssKib());
        std::fflush(stdout);
        app.quit();
      });
      return;
    }
    poll = kiv::async::Scheduler::real().callAfter(std::chrono::milliseconds(1), check);
  };
  check();
  return app.exec();
}
