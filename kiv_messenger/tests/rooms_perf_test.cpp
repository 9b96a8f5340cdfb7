// Measurements, not limits: listAll of 10,000 rooms from the loopback server running on its own
// thread (wall time, decoding on this thread beside a raw parse of the same page bodies, the
// longest stall of this thread's event loop) and putRooms of 10,000 rooms (time on this thread
// against the time until the worker is done). Prints the figures; asserts only correctness.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QTemporaryDir>

#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "client/client.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "testserver/threaded_test_server.h"

namespace kiv::messenger::testing {
namespace {

using Clock = std::chrono::steady_clock;
using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Records the longest gap between two turns of this thread's event loop.
class StallProbe {
 public:
  void start() {
    last_ = Clock::now();
    longest_ = {};
    arm();
  }
  void stop() { timer_.cancel(); }
  Clock::duration longest() const { return longest_; }

 private:
  void arm() {
    timer_ = async::Scheduler::real().callAfter(0ms, [this] {
      const auto t = Clock::now();
      longest_ = std::max(longest_, t - last_);
      last_ = t;
      arm();
    });
  }
  async::TimerHandle timer_;
  Clock::time_point last_;
  Clock::duration longest_{};
};

TEST(RoomsPerf, ListAllOfTenThousandRoomsAndPutRoomsOnTheWorker) {
  testserver::ManyRoomsServer server(10'000);

  MessengerRuntimeOptions options = serverRuntimeOptions(server.server.baseUrl(), std::nullopt);
  MessengerRuntime runtime(options);
  auto auth = std::make_shared<FakeAuthProvider>();
  auth->context = server.context;
  {
    auto init = capture(runtime.init(auth, nullptr, KivMessengerLocale(), {}));
    ASSERT_TRUE(runUntil([&] { return init->done; }, 60s));
    ASSERT_FALSE(init->error);
  }

  // listAll: 50 pages of 200 and a further cursor.
  StallProbe probe;
  probe.start();
  const auto t0 = Clock::now();
  auto all = capture(runtime.rooms().listAll(false));
  ASSERT_TRUE(runUntil([&] { return all->done; }, 300s));
  const auto wall = Clock::now() - t0;
  probe.stop();
  ASSERT_FALSE(all->error);
  EXPECT_EQ((*all->value)->size(), 10'000u);
  const auto listStall = probe.longest();

  // The same page bodies, fetched raw, then parsed and decoded here.
  std::vector<std::string> bodies;
  std::optional<std::string> cursor;
  for (int i = 0; i < 50; ++i) {
    proto::Json args = proto::Json::object();
    args["productId"] = nullptr;
    args["state"] = nullptr;
    args["search"] = nullptr;
    args["includeArchived"] = false;
    args["limit"] = 200;
    args["cursor"] = cursor ? proto::Json(*cursor) : proto::Json();
    auto page = capture(runtime.client().callEndpoint("messenger", "listRoomsPage", args, true));
    ASSERT_TRUE(runUntil([&] { return page->done; }, 60s));
    ASSERT_FALSE(page->error);
    bodies.push_back((*page->value).dump());
    const auto& next = (*page->value)["nextCursor"];
    cursor = next.is_string() ? std::optional(next.get<std::string>()) : std::nullopt;
  }
  std::size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  const auto p0 = Clock::now();
  std::size_t parsedRooms = 0;
  for (const auto& b : bodies) parsedRooms += proto::parseJson(b)["rooms"].size();
  const auto rawParse = Clock::now() - p0;
  const auto d0 = Clock::now();
  std::size_t decodedRooms = 0;
  for (const auto& b : bodies)
    decodedRooms += proto::Protocol::deserialize<proto::RoomListPage>(proto::parseJson(b)).rooms.size();
  const auto decode = Clock::now() - d0;
  EXPECT_EQ(parsedRooms, 10'000u);
  EXPECT_EQ(decodedRooms, 10'000u);

  // putRooms of the 10,000 rooms: this thread only copies the list and posts the job.
  QTemporaryDir dir;
  auto opened = capture(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("perf"), 1));
  ASSERT_TRUE(runUntil([&] { return opened->done; }, 60s));
  auto store = std::move(*opened->value);
  ASSERT_NE(store, nullptr);
  // As the facade does: the job shares the list; nothing is copied on this thread.
  probe.start();
  const auto w0 = Clock::now();
  auto writing = capture(store->putRooms(*all->value));
  const auto onThisThread = Clock::now() - w0;
  ASSERT_TRUE(runUntil([&] { return writing->done; }, 300s));
  const auto writeTotal = Clock::now() - w0;
  probe.stop();
  ASSERT_FALSE(writing->error);
  const auto writeStall = probe.longest();
  auto reading = capture(store->getRooms(false, 20'000));
  ASSERT_TRUE(runUntil([&] { return reading->done; }, 60s));
  EXPECT_EQ(reading->value->size(), 10'000u);

  std::printf(
      "[rooms perf] listAll 10000 rooms, 50 pages: wall %.1f ms; longest UI-thread stall %.1f ms\n"
      "[rooms perf] the same 50 page bodies (%.1f MB): raw JSON parse %.1f ms, parse + decode "
      "%.1f ms (decode/parse %.2f)\n"
      "[rooms perf] putRooms 10000: %.1f ms on the UI thread, %.1f ms until the worker was done; "
      "longest UI-thread stall meanwhile %.1f ms\n",
      ms(wall), ms(listStall), bytes / 1e6, ms(rawParse), ms(decode), ms(decode) / ms(rawParse),
      ms(onThisThread), ms(writeTotal), ms(writeStall));

  auto closing = capture(store->close());
  runUntil([&] { return closing->done; }, 60s);
  auto disposing = capture(runtime.dispose());
  runUntil([&] { return disposing->done; }, 60s);
  server.server.stop();
}

}  // namespace
}  // namespace kiv::messenger::testing
