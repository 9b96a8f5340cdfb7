// Desktop pop-ups under load.
//  - A flood: 1,000 new messages from another account in one second against the loopback test
//    server while the main window lacks the focus, next to the same flood with the window in
//    front (every message stops at the focus check). Counters: server requests made during the
//    flood, time to the first pop-up, the most pop-ups open at once, pop-ups asked for.
//  - 200 pop-ups shown through the channel and the painted host and closed, next to 200 plain
//    frameless windows shown and closed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "async/loop.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "desktop/desktop_popup.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"
#include "quorvale/tests/desktop/notifying_program.h"

namespace {

using namespace std::chrono_literals;
using quorvale::desktop_testing::NotifyingProgram;

int floodSize() { return qv::bench::scaled(1000); }
int floodMs() { return qv::bench::smokeFlag() ? 50 : 1000; }
int windowCount() { return qv::bench::scaled(200); }

// Signed in once, on first use; main ends it before the application goes.
std::unique_ptr<NotifyingProgram> sharedProgram;

NotifyingProgram& program() {
  if (!sharedProgram) {
    sharedProgram = std::make_unique<NotifyingProgram>();
    kiv::async::testing::runUntil(
        [] { return sharedProgram->state->phase() == quorvale::AppPhase::ready; }, 20s);
  }
  return *sharedProgram;
}

struct FloodFigures {
  double requests = 0;
  double firstPopupMs = -1;
  double peakOpen = 0;
  double popupsAsked = 0;
};

// Posts the flood evenly over its second and waits until the program is quiet again.
FloodFigures flood(NotifyingProgram& p) {
  const std::int64_t room = p.demo.rooms.at(0);
  const auto sender = p.demo.contacts.at(0).userId;
  p.server.http().clearRecord();
  const std::int64_t idsBefore = p.popup->nextId();
  FloodFigures out;
  const int total = floodSize();
  int posted = 0;
  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto open = static_cast<double>(p.popups().size());
    out.peakOpen = std::max(out.peakOpen, open);
    if (open > 0 && out.firstPopupMs < 0) out.firstPopupMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const int due = std::min<int>(total, static_cast<int>(clock.elapsed() * total / floodMs()) + 1);
    for (; posted < due; ++posted) p.server.model().postMessage(room, sender, "flood " + std::to_string(posted));
  });
  tick.start(1);
  kiv::async::testing::runUntil([&] { return posted >= total; }, 30s);
  // The tail: until no request was made for 300 ms after the first one. On a loaded machine
  // the first request can come later than that after the last message was posted.
  std::size_t seen = 0;
  QElapsedTimer quiet;
  quiet.start();
  kiv::async::testing::runUntil(
      [&] {
        if (p.server.http().requests().size() != seen) {
          seen = p.server.http().requests().size();
          quiet.restart();
        }
        return seen > 0 && quiet.elapsed() > 300;
      },
      30s);
  tick.stop();
  out.requests = static_cast<double>(p.server.http().requests().size());
  out.popupsAsked = static_cast<double>(p.popup->nextId() - idsBefore);
  p.popupHost->closeAll();
  return out;
}

void runFlood(benchmark::State& state, bool focused) {
  NotifyingProgram& p = program();
  p.focusOverride = focused;
  FloodFigures sum;
  for (auto _ : state) {
    const FloodFigures f = flood(p);
    sum.requests += f.requests;
    sum.firstPopupMs = f.firstPopupMs;
    sum.peakOpen = std::max(sum.peakOpen, f.peakOpen);
    sum.popupsAsked += f.popupsAsked;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["messages"] = floodSize();
  state.counters["requests"] = sum.requests / n;
  state.counters["first_popup_ms"] = sum.firstPopupMs;
  state.counters["peak_open"] = sum.peakOpen;
  state.counters["popups_asked"] = sum.popupsAsked / n;
  if (sum.requests == 0) state.SkipWithError("the flood made no request");
  // In front, every message stops at the focus check: no pop-up is the right count there.
  if (!focused && sum.popupsAsked == 0) state.SkipWithError("the flood asked for no pop-up");
}

// Floor of a flood: the same flood with the window in front, where every message stops at the
// focus check; behind it, the messages should cost little more than that check.
void BM_FloodWindowFocused(benchmark::State& state) { runFlood(state, true); }
void BM_FloodWindowUnfocused(benchmark::State& state) { runFlood(state, false); }

// Floor: as many plain frameless tool windows shown and closed; a pop-up is such a window, so
// no pop-up can be shown with less.
void BM_PlainFramelessWindows(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<QWidget>> windows;
    for (int i = 0; i < windowCount(); ++i) {
      auto w = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                      Qt::WindowStaysOnTopHint);
      w->setAttribute(Qt::WA_ShowWithoutActivating);
      w->setGeometry(100, 100 + (i % 8) * 98, 372, 92);
      w->show();
      QCoreApplication::processEvents();
      windows.push_back(std::move(w));
    }
    windows.clear();
    QCoreApplication::processEvents();
  }
}

void BM_PopupsShownAndClosed(benchmark::State& state) {
  auto channel = std::make_shared<quorvale::InProcessPopupChannel>();
  auto host = quorvale::createPlatformPopupHost(channel, std::make_shared<quorvale::desktop_testing::QuietSound>());
  quorvale::DesktopPopup popup(channel);
  double peak = 0;
  for (auto _ : state) {
    for (int i = 0; i < windowCount(); ++i) {
      kiv::async::testing::capture(popup.show(QStringLiteral("Weekend hike"),
                                              QStringLiteral("Meet at the trailhead at 9?"), i % 7, [] {}));
      kiv::async::drain();
      QCoreApplication::processEvents();
      peak = std::max(peak, static_cast<double>(host->windows().size()));
    }
    host->closeAll();
    QCoreApplication::processEvents();
  }
  state.counters["peak_open"] = peak;
  if (peak == 0) state.SkipWithError("no pop-up was shown");
}

BENCHMARK(BM_FloodWindowFocused)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloodWindowUnfocused)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlainFramelessWindows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopupsShownAndClosed)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_FloodWindowUnfocused/iterations:1", "BM_FloodWindowFocused/iterations:1",
               "the same flood with the window in front: every message stops at the focus check");
QV_BENCH_RATIO("BM_PopupsShownAndClosed", "BM_PlainFramelessWindows",
               "as many plain frameless tool windows shown and closed");

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int code = qv::bench::runWithRatios(argc, argv);
  sharedProgram.reset();
  return code;
}
