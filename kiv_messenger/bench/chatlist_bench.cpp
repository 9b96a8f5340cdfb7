// The chat list's folder functions over 1,000 and 10,000 rooms with pinned, product, support and
// saved rooms and 20 custom folders: building the folders and the root rows, next to copying the
// same rooms once (the floor of any pass over them); and the controller's memoised read of both.
#include <benchmark/benchmark.h>

#include <deque>

#include <QCoreApplication>

#include "async/completion.h"
#include "async/scheduler.h"
#include "bench/ratio_main.h"
#include "chatlist/chat_folders.h"
#include "chatlist/chats_list_controller.h"
#include "events/messenger_event_bus.h"
#include "rooms/kiv_messenger_rooms.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using Rooms = std::vector<proto::RoomSummary>;

// Integer division, so a smoke run takes 1,000 rooms down to 10 and 10,000 to 100, while the
// benchmark names keep the unscaled figure.
std::int64_t scaled(std::int64_t n) { return qv::bench::smokeFlag() ? n / 100 : n; }

// Ids run from 1 to `count`, the range makeFolders() draws its room ids from. The remainders are
// picked so that pinned, product, support and saved rooms never coincide: their `i` ends in 0, in
// 1 or 6, in 2, and in 3.
Rooms makeRooms(std::int64_t count) {
  Rooms rooms;
  rooms.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    proto::RoomSummary r;
    r.id = i + 1;
    r.name = "Room " + std::to_string(i);
    r.unreadCount = i % 7;
    r.roomType = proto::RoomType::group;
    // Every third room has no last message. The multiplier scatters the other times, so list order
    // is not time order: room index 1 gets offset 7919, but index 13 gets 102947 % 100000 = 2947
    // and is older.
    if (i % 3 != 0) r.lastMessageAt = proto::Timestamp::fromMillisUtc(1'700'000'000'000 + (i * 7919) % 100'000);
    r.lastMessagePreview = "preview";
    if (i % 50 == 0) r.pinnedAt = proto::Timestamp::fromMillisUtc(1'600'000'000'000 + i);
    // Product ids stay within 1 to 4, the ids makeProducts() gives out; index 6 gets 1 + 2 = 3.
    if (i % 5 == 1) r.productId = 1 + i % 4;
    if (i % 10 == 2) {
      r.roomType = proto::RoomType::support;
      // `i` is even here, so support rooms only use products 1 and 3: index 2 gets 3, index 12
      // gets 1.
      r.productId = 1 + i % 4;
    }
    if (i % 40 == 3) r.roomType = proto::RoomType::saved;
    rooms.push_back(std::move(r));
  }
  return rooms;
}

std::vector<proto::ChatFolderView> makeFolders(std::int64_t rooms) {
  std::vector<proto::ChatFolderView> folders;
  for (int f = 0; f < 20; ++f) {
    proto::ChatFolderView v;
    v.id = f + 1;
    v.name = "Folder " + std::to_string(f);
    // Folder `f` takes ids 1 + f, 26 + f and so on. With 20 folders and a step of 25 no room is in
    // two folders, and a fifth of the rooms are in none. At 1,000 rooms each folder holds 40 ids;
    // at 10 rooms the folders from `f` = 10 on are empty.
    for (std::int64_t id = 1 + f; id <= rooms; id += 25) v.roomIds.push_back(id);
    folders.push_back(std::move(v));
  }
  return folders;
}

std::vector<proto::Product> makeProducts() {
  std::vector<proto::Product> products;
  for (int p = 1; p <= 4; ++p) {
    proto::Product product;
    product.id = p;
    product.externalKey = "p" + std::to_string(p);
    product.displayName = "Product " + std::to_string(p);
    products.push_back(std::move(product));
  }
  return products;
}

// Floor: one plain pass over every room (a copy); the folders and rows are made from every
// room, so no build of them can read less.
void BM_CopyRooms(benchmark::State& state) {
  const Rooms rooms = makeRooms(scaled(state.range(0)));
  for (auto _ : state) {
    // The copy is also destroyed inside the timed loop, as the folders and rows are in the
    // benchmark below.
    Rooms copy = rooms;
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_FoldersAndRootRows(benchmark::State& state) {
  const auto n = scaled(state.range(0));
  // Shared as the controller holds them.
  const auto rooms = std::make_shared<const RoomRows>(makeRooms(n));
  const std::optional<std::vector<proto::ChatFolderView>> custom = makeFolders(n);
  const std::optional<std::vector<proto::Product>> products = makeProducts();
  for (auto _ : state) {
    auto folders =
        std::make_shared<const std::vector<ChatFolder>>(buildFolders(*rooms, custom, products));
    auto rows = buildRootRows(rooms, folders);
    benchmark::DoNotOptimize(rows.data());
  }
}

// Takes the completion by value, so the coroutine keeps its own after the caller's local one is
// gone.
QCoro::Task<proto::RoomListPage> pageOf(kiv::async::Completion<proto::RoomListPage> reply) {
  auto page = co_await reply;
  co_return page;
}

// A ready controller over `n` rooms; the reads then hit its memo.
void BM_MemoisedRead(benchmark::State& state) {
  const auto n = scaled(state.range(0));
  kiv::async::VirtualScheduler sched;
  kiv::async::Broadcast<MessengerSessionState> states;
  // A deque leaves the earlier controllers where they are when the factory below appends another.
  std::deque<kiv::async::StreamController<proto::MessengerEvent>> upstreams;
  auto bus = MessengerEventBus::attachWithFactory(
      [](std::vector<std::string>) -> QCoro::Task<void> { co_return; }, [](std::exception_ptr) {},
      [](std::exception_ptr) {}, states,
      [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
      [&upstreams] { return upstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
  KivMessengerRoomsEnvironment env;
  env.scheduler = &sched;
  auto facade = KivMessengerRooms::attachWithRpcs({}, *bus, env);
  // The page handler captures this by reference, so `facade` is released explicitly at the end,
  // before `rooms` goes out of scope.
  const Rooms rooms = makeRooms(n);
  // Whatever the query asks, the reply is one page with all the rooms, completed before it is
  // awaited.
  facade->setRoomPageRpc([&rooms](RoomListQuery) {
    kiv::async::Completion<proto::RoomListPage> reply;
    proto::RoomListPage page;
    page.rooms = rooms;
    reply.complete(std::move(page));
    return pageOf(reply);
  });
  ChatsListController list({}, *facade, {}, &sched);
  list.init();
  // Runs the work init() queued before timing starts, so the loop measures reads and not the load.
  sched.flush();
  for (auto _ : state) {
    auto rows = list.rootRows();
    auto folders = list.folders();
    benchmark::DoNotOptimize(rows.get());
    benchmark::DoNotOptimize(folders.get());
  }
  // Taken down in reverse order of construction, list, then facade, then bus, with a flush after
  // each so that work queued by one step runs while `sched` and the objects beneath still exist.
  list.dispose();
  sched.flush();
  // The bus's pump ends only once its cancelled subscription is flushed through.
  facade.reset();
  sched.flush();
  bus.reset();
  sched.flush();
}

BENCHMARK(BM_CopyRooms)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FoldersAndRootRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoisedRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
// Both names must match the registered ones, including the "/1000" that Arg() appends.
QV_BENCH_RATIO("BM_FoldersAndRootRows/1000", "BM_CopyRooms/1000",
               "one copy of the same 1,000 rooms");
QV_BENCH_RATIO("BM_FoldersAndRootRows/10000", "BM_CopyRooms/10000",
               "one copy of the same 10,000 rooms");
QV_BENCH_RATIO("BM_MemoisedRead/1000", "BM_CopyRooms/1000",
               "one copy of the same 1,000 rooms");
QV_BENCH_RATIO("BM_MemoisedRead/10000", "BM_CopyRooms/10000",
               "one copy of the same 10,000 rooms");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Comes before the run because scaled() reads the smoke flag inside each benchmark body.
  qv::bench::detectSmoke(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
