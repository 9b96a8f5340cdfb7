#pragma once
// What the first-window programs measure: when a window was first exposed (CLOCK_REALTIME) and
// the resident memory. Header-only and Qt Gui only, so that the bare window stays apart from
// the application.
#include <fstream>
#include <string>

#include <QEvent>
#include <QObject>
#include <QWindow>

#include <time.h>

namespace quorvale::tools {

inline long long realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// The calling thread's processor time (ns).
inline long long threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

inline long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Installed on a window's handle: notes the first expose, and the UI thread's processor time
// by then.
class ExposeWatch : public QObject {
 public:
  long long exposedAt = 0;
  long long exposedCpuNs = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && exposedAt == 0) {
      if (auto* w = qobject_cast<QWindow*>(watched); w && w->isExposed()) {
        exposedAt = realtimeNs();
        exposedCpuNs = threadCpuNs();
      }
    }
    return false;
  }
};

}  // namespace quorvale::tools
