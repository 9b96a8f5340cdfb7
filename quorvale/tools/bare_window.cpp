// The floor of the launch figures: a bare Qt Widgets window, built apart from the application
// (Qt Widgets only), so that none of the application's libraries load before main. Prints
//   mapped_ns=<CLOCK_REALTIME when the window was first exposed> rss_kib=<VmRSS once it shows>
// and exits; tests/e2e/measure_launch.py starts it beside the program.
#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWindow>

#include <time.h>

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
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && exposedAt_ == 0) {
      if (auto* w = qobject_cast<QWindow*>(watched); w && w->isExposed()) {
        exposedAt_ = realtimeNs();
        // Let the first frames paint, then read the memory of the settled window.
        QTimer::singleShot(500, qApp, [this] {
          std::printf("mapped_ns=%lld rss_kib=%ld\n", exposedAt_, rssKib());
          std::fflush(stdout);
          qApp->quit();
        });
      }
    }
    return false;
  }

 private:
  long long exposedAt_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("Hello"));
  window.resize(1280, 720);
  ExposeWatch watch;
  window.winId();
  window.windowHandle()->installEventFilter(&watch);
  window.show();
  return app.exec();
}
