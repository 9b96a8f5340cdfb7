// The floor of the launch figures: a bare Qt Widgets window, built apart from the application
// (Qt Widgets only), so that none of the application's libraries load before main. Prints
//   mapped_ns=<CLOCK_REALTIME when the window was first exposed> rss_kib=<VmRSS once it shows>
//   cpu_ns=<the UI thread's processor time by the first expose>
// and exits; tests/e2e/measure_launch.py starts it beside the program.
#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "window_timing.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("Hello"));
  window.resize(1280, 720);
  quorvale::tools::ExposeWatch watch;
  window.winId();
  window.windowHandle()->installEventFilter(&watch);
  window.show();
  // Once exposed, let the first frames paint, then read the memory of the settled window.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (watch.exposedAt == 0) return;
    poll.stop();
    QTimer::singleShot(500, &app, [&] {
      std::printf("mapped_ns=%lld rss_kib=%ld cpu_ns=%lld\n", watch.exposedAt, quorvale::tools::rssKib(),
                  watch.exposedCpuNs);
      std::fflush(stdout);
      app.quit();
    });
  });
  poll.start(1);
  return app.exec();
}
