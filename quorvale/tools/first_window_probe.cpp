// Time to the first mapped window and the resident memory once it shows, for the application
// frame's splash or (--trivial) a plain label inside this program, which loads all of the
// application's libraries (the floor is quorvale-bare-window, built apart). With --prefs the
// start-up's preference reads go to the Secret Service first, one after another as start-up
// awaits them (--prefs-together: all started at once, awaited in the same order); --seed
// stores a value under each of those keys and exits. Prints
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

#include "async/detach.h"
#include "async/scheduler.h"
#include "frame/application_frame.h"
#include "utils/secure_key_value_store.h"
#include "window_timing.h"

namespace {

using quorvale::tools::ExposeWatch;
using quorvale::tools::rssKib;

// What start-up reads before its first window, in its order, with values a user would have.
const std::pair<const char*, const char*> kStartupPreferences[] = {
    {"quorvale_ui_locale_v1", "ru"},
    {"quorvale_close_to_tray_v1", "1"},
    {"quorvale_desktop_notif_sound_v1", "1"},
    {"quorvale_desktop_notif_snooze_until_v1", "2026-12-15T18:00:00.000Z"},
    {"quorvale_window_size_v1", "1280.0;800.0"},
    {"quorvale_nav_style_v1", "kebab"},
    {"quorvale_text_scale_v1", "1.15"},
    {"quorvale_sidebar_width_v1", "360"},
};

QCoro::Task<> seed(kiv::messenger::KeyValueStore* store, bool* done) {
  try {
    for (const auto& [key, value] : kStartupPreferences) {
      auto writing = store->write(QString::fromLatin1(key), QString::fromLatin1(value));
      co_await writing;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first-window probe: seeding failed: %s\n", e.what());
  }
  *done = true;
}

QCoro::Task<> readPreferences(kiv::messenger::KeyValueStore* store, bool together, int* found,
                              bool* done) {
  try {
    if (together) {
      std::vector<QCoro::Task<std::optional<QString>>> reads;
      for (const auto& [key, value] : kStartupPreferences) reads.push_back(store->read(QString::fromLatin1(key)));
      for (auto& read : reads) {
        const auto value = co_await read;
        if (value) ++*found;
      }
    } else {
      for (const auto& [key, value] : kStartupPreferences) {
        auto reading = store->read(QString::fromLatin1(key));
        const auto read = co_await reading;
        if (read) ++*found;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first-window probe: reading failed: %s\n", e.what());
  }
  *done = true;
}

}  // namespace

int main(int argc, char** argv) {
  bool trivial = false;
  bool prefs = false;
  bool together = false;
  bool seeding = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    trivial = trivial || arg == "--trivial";
    prefs = prefs || arg == "--prefs" || arg == "--prefs-together";
    together = together || arg == "--prefs-together";
    seeding = seeding || arg == "--seed";
  }
  QApplication app(argc, argv);
  if (seeding || prefs) {
    kiv::messenger::SecureKeyValueStore store;
    bool done = false;
    int found = 0;
    kiv::async::detach(seeding ? seed(&store, &done) : readPreferences(&store, together, &found, &done));
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (seeding) return 0;
    if (found != static_cast<int>(std::size(kStartupPreferences))) {
      std::fprintf(stderr, "first-window probe: %d of the stored preferences read\n", found);
      return 1;
    }
  }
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
