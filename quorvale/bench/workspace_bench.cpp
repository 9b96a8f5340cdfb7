// The chats section on a wide window of the signed-in program against the loopback test
// server, with six rooms of 50 messages each.
//  - Memory: resident set size with the workspace empty, with one chat open and with six, each
//    read once the program made no call to the server for half a second; the growth over the
//    empty workspace is the figure to compare.
//  - A tab click until the new primary pane is painted, next to a plain stacked widget of the
//    same size switching to one of six pages of 50 text rows.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTemporaryDir>

#include "async/loop.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "quorvale/tests/desktop/notifying_program.h"
#include "workspace/chat_workspace.h"
#include "workspace/chats_desktop.h"

namespace {

using namespace std::chrono_literals;
using kiv::messenger::GlassChatsDesktop;
using quorvale::desktop_testing::NotifyingProgram;

constexpr int kRooms = 6;
const QSize kWindow(1680, 1000);

int messagesPerRoom() { return qv::bench::smokeFlag() ? 5 : 50; }

QString messageText(int n) {
  return QStringLiteral("Message %1: the schedule for Saturday moved to the north field, bring water")
      .arg(n);
}

double rssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Counts the paint events one widget receives.
class PaintWatch : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct MemoryFigures {
  double empty = 0, one = 0, six = 0;
};

struct Program {
  std::vector<std::int64_t> rooms;
  std::unique_ptr<NotifyingProgram> program;
  GlassChatsDesktop* desktop = nullptr;
  // Memory hardly shrinks once chats closed, so it is read once, while the workspace is new.
  std::optional<MemoryFigures> memory;

  bool start() {
    // The rooms and their history are on the server before the account signs in.
    quorvale::desktop_testing::NotifyingProgramOptions options;
    options.behindFacade = true;
    options.beforeSignIn = [this](kiv::testserver::TestServer& server,
                                  const kiv::testserver::DemoSeed& demo) {
      auto& model = server.model();
      std::vector<kiv::testserver::UserId> people;
      for (const auto& c : demo.contacts) people.push_back(c.userId);
      const auto me = demo.demo.userId;
      for (int r = 0; r < kRooms; ++r) {
        const auto room = model.addGroupRoom(me, "Bench room " + std::to_string(r + 1), people);
        for (int m = 0; m < messagesPerRoom(); ++m) {
          const auto sender = m % 3 == 0 ? me : people.at(static_cast<std::size_t>(m) % people.size());
          model.postMessage(room, sender, messageText(m + 1).toStdString());
        }
        rooms.push_back(room);
      }
    };
    program = std::make_unique<NotifyingProgram>(options);
    program->focusOverride = true;  // no pop-ups
    if (!program->waitReady()) return false;
    program->window.resize(kWindow);
    desktop = program->window.findChild<GlassChatsDesktop*>();
    return desktop && quiet() && desktop->isWide();
  }

  // Until no request reached the server for half a second.
  bool quiet() {
    std::size_t seen = 0;
    QElapsedTimer calm;
    calm.start();
    return kiv::async::testing::runUntil(
        [&] {
          const std::size_t now = program->server.http().requests().size();
          if (now != seen) {
            seen = now;
            calm.restart();
          }
          return calm.elapsed() > 500;
        },
        60s);
  }
};

// Started once on first use; main ends it before the application goes.
std::unique_ptr<Program> shared;

Program* program() {
  if (!shared) {
    shared = std::make_unique<Program>();
    if (!shared->start()) return nullptr;
  }
  return shared->desktop ? shared.get() : nullptr;
}

void Workspace_Memory(benchmark::State& state) {
  Program* p = program();
  if (!p) {
    state.SkipWithError("the program did not start");
    return;
  }
  auto* controller = p->desktop->controller();
  for (auto _ : state) {
    if (p->memory) continue;
    MemoryFigures m;
    for (auto id : controller->openRoomIds()) controller->close(id);
    p->quiet();
    m.empty = rssMiB();
    controller->open(p->rooms.front());
    p->quiet();
    m.one = rssMiB();
    for (std::size_t i = 1; i < p->rooms.size(); ++i) controller->open(p->rooms[i]);
    p->quiet();
    m.six = rssMiB();
    p->memory = m;
  }
  // The figures speak of real chat pages only.
  if (p->desktop->findChild<QWidget*>(QStringLiteral("placeholderChatPage"))) {
    state.SkipWithError("the panes hold stand-in pages");
    return;
  }
  const MemoryFigures& m = *p->memory;
  if (m.empty <= 0 || m.six <= 0) {
    state.SkipWithError("the resident set was not read");
    return;
  }
  state.counters["rss_empty_MiB"] = m.empty;
  state.counters["rss_1_pane_MiB"] = m.one;
  state.counters["rss_6_panes_MiB"] = m.six;
  state.counters["growth_1_pane_MiB"] = m.one - m.empty;
  state.counters["growth_6_panes_MiB"] = m.six - m.empty;
  state.counters["per_further_pane_MiB"] = (m.six - m.one) / (kRooms - 1);
}
BENCHMARK(Workspace_Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Presses the tab of an open room other than the primary and waits until its pane is painted.
void Workspace_TabClick(benchmark::State& state) {
  Program* p = program();
  if (!p) {
    state.SkipWithError("the program did not start");
    return;
  }
  auto* controller = p->desktop->controller();
  for (auto id : p->rooms) controller->open(id);
  p->quiet();
  auto* workspace = p->desktop->workspace();
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::int64_t target = p->rooms[next++ % p->rooms.size()];
    if (controller->primaryRoomId() == target) target = p->rooms[next++ % p->rooms.size()];
    auto* tab = workspace->findChild<QWidget*>(QStringLiteral("tab-%1").arg(target));
    QWidget* pane = workspace->paneOf(target);
    if (!tab || !pane) {
      state.SkipWithError("no tab or pane");
      return;
    }
    PaintWatch watch;
    pane->installEventFilter(&watch);
    const QPointF at(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, at, tab->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    state.ResumeTiming();
    QApplication::sendEvent(tab, &press);
    const bool painted = kiv::async::testing::runUntil([&] { return watch.paints > 0; }, 5s);
    state.PauseTiming();
    pane->removeEventFilter(&watch);
    if (!painted || controller->primaryRoomId() != target) {
      state.SkipWithError("the pane was not painted");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(Workspace_TabClick)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: a stacked widget of the same size switching to one of six pages of 50 text rows, until
// painted; a tab click must at least show another page, which this does with nothing more.
void PlainStack_PageSwitch(benchmark::State& state) {
  QWidget window;
  window.resize(kWindow);
  auto* stack = new QStackedWidget(&window);
  stack->setGeometry(QRect(QPoint(360, 46), kWindow - QSize(360, 46)));
  for (int r = 0; r < kRooms; ++r) {
    auto* page = new QListWidget(stack);
    for (int m = 0; m < messagesPerRoom(); ++m) page->addItem(messageText(m + 1));
    stack->addWidget(page);
  }
  window.show();
  kiv::async::testing::runUntil([] { return false; }, 200ms);
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    next = (next + 1) % kRooms;
    QWidget* page = stack->widget(next);
    PaintWatch watch;
    page->installEventFilter(&watch);
    state.ResumeTiming();
    stack->setCurrentIndex(next);
    const bool painted = kiv::async::testing::runUntil([&] { return watch.paints > 0; }, 5s);
    state.PauseTiming();
    page->removeEventFilter(&watch);
    if (!painted) {
      state.SkipWithError("the page was not painted");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(PlainStack_PageSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

QV_BENCH_RATIO("Workspace_TabClick", "PlainStack_PageSwitch",
               "a QStackedWidget of the same size switching to one of six pages of 50 text rows, until painted");

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int code = qv::bench::runWithRatios(argc, argv);
  shared.reset();
  kiv::async::deleteLeftovers();
  return code;
}
