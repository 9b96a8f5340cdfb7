// Status events through the monitoring section, repaint included, at 1,000 and 10,000 monitors
// in folders six deep, on the Sunset wallpaper as in the program (its rows pick their ink by
// what lies under them), next to the floor of any list that copies on change: one copy of the
// monitor list per event. An outage (1,000 events arriving together) is measured against one
// event's rebuild of the same tree, with the longest single event-loop turn as "stall_ms".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTreeView>

#include "async/scheduler.h"
#include "async/stream.h"
#include "bench/ratio_main.h"
#include "client/client.h"
#include "pulse/pulse_screen.h"
#include "ui/wallpaper.h"

namespace {

using namespace kiv;
using namespace kiv::messenger;

struct Fixture {
  std::vector<proto::PulseFolder> folders;
  std::vector<proto::PulseMonitor> monitors;
};

Fixture seeded(int count) {
  Fixture f;
  std::int64_t id = 1;
  std::vector<std::int64_t> leaves;
  for (int top = 0; top < 4; ++top) {
    std::optional<std::int64_t> parent;
    for (int level = 0; level < 6; ++level) {
      f.folders.push_back({.id = id, .parentId = parent, .name = "Level " + std::to_string(level)});
      parent = id++;
      leaves.push_back(*parent);
    }
  }
  static const char* const statuses[] = {"ok", "ok", "late", "warn", "error", "down"};
  for (int i = 0; i < count; ++i) {
    proto::PulseMonitor m;
    m.id = id++;
    m.folderId = leaves[static_cast<std::size_t>(i) % leaves.size()];
    m.name = "Service " + std::to_string(i);
    m.status = statuses[i % 6];
    f.monitors.push_back(std::move(m));
  }
  return f;
}

template <class T>
QCoro::Task<T> ready(T value) {
  co_return value;
}

// The screen on a facade whose lists answer at once and whose stream the benchmark feeds.
struct ScreenUnderTest {
  explicit ScreenUnderTest(const Fixture& f) {
    static auto client = std::make_shared<rpc::Client>(rpc::ClientOptions{.baseUrl = QStringLiteral("http://127.0.0.1:9/")});
    KivMessengerPulse ops = *KivMessengerPulse::attach(client);
    ops.listFolders = [f] { return ready(f.folders); };
    ops.listMonitors = [f] { return ready(f.monitors); };
    ops.listMyAccess = [] { return ready(std::vector<proto::PulseAccessEntry>{}); };
    ops.listTlsProbes = [] { return ready(std::vector<proto::PulseTlsProbe>{}); };
    auto controller = events;
    ops.statusStream = [controller] { return controller->stream(); };
    // The screen over the wallpaper, as the program's window lays it.
    window.resize(600, 800);
    auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, &window);
    wallpaper->setGeometry(window.rect());
    wallpaper->ensureImage();
    screen = std::make_unique<PulseScreen>(KivMessengerPulse::withRpcs(ops), async::Scheduler::real(), nullptr, nullptr);
    screen->setParent(&window);
    screen->setGeometry(window.rect());
    window.show();
    while (screen->model()->state() == PulseScreenModel::State::loading) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  ~ScreenUnderTest() {
    // The stream's reader finishes on the event loop once the screen is gone.
    screen.reset();
    events->close();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  std::shared_ptr<async::StreamController<proto::PulseEvent>> events =
      std::make_shared<async::StreamController<proto::PulseEvent>>();
  QWidget window;
  std::unique_ptr<PulseScreen> screen;
};

// Counts the tree's paints: a repaint that never ran would leave it out of the figure.
class PaintCounter : public QObject {
 public:
  std::int64_t paints = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

void BM_StatusEvent(benchmark::State& state) {
  const Fixture f = seeded(qv::bench::scaled(static_cast<int>(state.range(0))));
  ScreenUnderTest s(f);
  PaintCounter counter;
  s.screen->tree()->viewport()->installEventFilter(&counter);
  static const char* const statuses[] = {"down", "ok", "warn", "late"};
  std::size_t i = 0;
  for (auto _ : state) {
    proto::PulseMonitor m = f.monitors[(i * 7919) % f.monitors.size()];
    m.status = statuses[i % 4];
    ++i;
    s.events->add(proto::PulseEvent{.eventType = "monitor.changed", .monitor = m});
    QCoreApplication::processEvents();
    s.screen->tree()->viewport()->repaint();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["paints_per_event"] =
      static_cast<double>(counter.paints) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  if (counter.paints == 0) state.SkipWithError("the tree was never painted");
}

// Turns of the event loop until the tree was rebuilt `rebuilds` times; the longest turn.
double runUntilRebuilt(const int& count, int rebuilds) {
  double longest = 0;
  QElapsedTimer turn;
  while (count < rebuilds) {
    turn.start();
    QCoreApplication::processEvents();
    longest = std::max(longest, static_cast<double>(turn.nsecsElapsed()) / 1e6);
  }
  return longest;
}

// `burst` events arriving together, until the tree shows them.
void runBurst(benchmark::State& state, int burst) {
  const Fixture f = seeded(qv::bench::scaled(static_cast<int>(state.range(0))));
  ScreenUnderTest s(f);
  int rebuilt = 0;
  QObject::connect(s.screen->model(), &PulseScreenModel::monitorsChanged, [&rebuilt] { ++rebuilt; });
  static const char* const statuses[] = {"down", "ok"};
  double stall = 0;
  int round = 0;
  for (auto _ : state) {
    const char* status = statuses[round++ % 2];
    for (int i = 0; i < burst; ++i) {
      proto::PulseMonitor m = f.monitors[(static_cast<std::size_t>(i) * 7919) % f.monitors.size()];
      m.status = status;
      s.events->add(proto::PulseEvent{.eventType = "monitor.changed", .monitor = m});
    }
    stall = std::max(stall, runUntilRebuilt(rebuilt, rebuilt + 1));
  }
  state.counters["stall_ms"] = stall;
  state.counters["rebuilds_per_round"] =
      static_cast<double>(rebuilt) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// Floor of an outage: one event through the same screen until its tree is rebuilt; a burst
// shown with one rebuild costs no more than that.
void BM_OutageBurst(benchmark::State& state) { runBurst(state, qv::bench::scaled(1000)); }
void BM_OneEventRebuild(benchmark::State& state) { runBurst(state, 1); }

// Reference rather than a least-work floor: one copy of the monitor list, what a list that
// copies on change pays per event before anything is painted; a change in place pays less.
void BM_CopyMonitorList(benchmark::State& state) {
  const Fixture f = seeded(qv::bench::scaled(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::vector<proto::PulseMonitor> copy = f.monitors;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_StatusEvent)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMonitorList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutageBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneEventRebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
QV_BENCH_RATIO("BM_StatusEvent/1000", "BM_CopyMonitorList/1000",
               "one copy of the 1,000 monitors (a list that copies on change), no repaint");
QV_BENCH_RATIO("BM_StatusEvent/10000", "BM_CopyMonitorList/10000",
               "one copy of the 10,000 monitors (a list that copies on change), no repaint");
QV_BENCH_RATIO("BM_OutageBurst/1000", "BM_OneEventRebuild/1000",
               "one event through the same screen until its tree is rebuilt");
QV_BENCH_RATIO("BM_OutageBurst/10000", "BM_OneEventRebuild/10000",
               "one event through the same screen until its tree is rebuilt");

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
