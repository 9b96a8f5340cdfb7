// The rooms facade's full walk over an account of 10,050 rooms (50 pages of 200, then the page
// cap) on a loopback test server that runs on its own thread, as a server does beside the
// program, next to the same 50 pages asked one after another through the endpoint stub. Each
// run waits in a blocking event loop, so the processor time is this (the window's) thread's own
// work, not a polling wait.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "async/loop.h"
#include "bench/ratio_main.h"
#include "bench_runtime.h"
#include "client/client.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "testserver/threaded_test_server.h"
#include "tests/support/run_sync.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using kiv::messenger::bench::finish;

QCoro::Task<std::size_t> stubPages(std::shared_ptr<kiv::rpc::Client> client, int pages) {
  std::size_t rooms = 0;
  std::optional<std::string> cursor;
  for (int i = 0; i < pages; ++i) {
    auto asking = client->messenger.listRoomsPage(std::nullopt, std::nullopt, std::nullopt, false,
                                                  KivMessengerRooms::kFullPageSize, cursor);
    proto::RoomListPage page = co_await asking;
    rooms += page.rooms.size();
    cursor = page.nextCursor;
    if (!cursor || cursor->empty()) break;
  }
  co_return rooms;
}

struct World {
  int rooms = qv::bench::scaled(10'050);
  kiv::testserver::ManyRoomsServer server{rooms};
  QTemporaryDir appSupport;
  std::unique_ptr<MessengerRuntime> runtime;

  World() {
    MessengerRuntimeOptions options;
    options.baseUrl = server.server.baseUrl();
    options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
    const QString dir = appSupport.path();
    options.appSupportDirectory = [dir]() -> std::optional<QString> { return dir; };
    options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
    options.eventBus.isAppActive = [] { return true; };
    runtime = std::make_unique<MessengerRuntime>(options);
    finish(runtime->init(std::make_shared<kiv::messenger::bench::FixedAuth>(server.context), nullptr,
                         KivMessengerLocale(), {}));
  }

  void dispose() {
    if (runtime) finish(runtime->dispose());
    server.server.stop();
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

std::size_t expectedRooms(const World& w) {
  return static_cast<std::size_t>(
      std::min<int>(w.rooms, KivMessengerRooms::kMaxFullPages * KivMessengerRooms::kFullPageSize));
}

// Floor: the same pages asked one after another through the endpoint stub, each decoded, nothing
// kept; the walk must fetch and decode every page, so it cannot do less.
void BM_StubPages(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const std::size_t got =
        qv::test::runSync(stubPages(w.runtime->sharedClient(), KivMessengerRooms::kMaxFullPages));
    if (got != expectedRooms(w)) {
      state.SkipWithError("the pages held another number of rooms");
      break;
    }
  }
}

void BM_ListAll(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.runtime->rooms().invalidate();
    const KivMessengerRooms::RoomList all = qv::test::runSync(w.runtime->rooms().listAll(false));
    if (!all || all->size() != expectedRooms(w)) {
      state.SkipWithError("the walk gathered another number of rooms");
      break;
    }
  }
}

BENCHMARK(BM_StubPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QV_BENCH_RATIO("BM_ListAll", "BM_StubPages",
               "the same pages asked one after another through the endpoint stub, each decoded, "
               "nothing kept");

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int rc = qv::bench::runWithRatios(argc, argv);
  world().dispose();
  kiv::async::deleteLeftovers();
  return rc;
}
