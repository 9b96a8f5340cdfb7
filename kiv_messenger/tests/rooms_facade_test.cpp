// The rooms facade on virtual time with fake server calls and a real offline cache: list and
// details caches, the offline fallback, the page cap, events, folders, typing and dispose.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#if defined(__linux__)
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#endif

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "cache_test_support.h"
#include "client/client.h"
#include "events/messenger_event_bus.h"
#include "rooms/kiv_messenger_rooms.h"
#include "platform/large_pages.h"
#include "tests/support/large_page_mappings.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using async::testing::capture;
using proto::MessengerEvent;
using proto::MessengerEventType;
using proto::RoomDetails;
using proto::RoomSummary;
using Rooms = std::vector<RoomSummary>;

// The user the offline store is opened for. A membershipRemoved event that names this id drops the
// room from the store, while the same event with id 99 leaves it there.
constexpr std::int64_t kMe = 7;

RoomSummary roomRow(std::int64_t id, bool archived = false) {
  RoomSummary r;
  r.id = id;
  r.name = "Room " + std::to_string(id);
  r.archived = archived;
  r.roomType = proto::RoomType::group;
  return r;
}

// Consecutive ids from `from` on: rooms(201, 200) gives 201 to 400. Tests can therefore tell from
// an id which answer or page a room came from.
Rooms rooms(std::int64_t from, std::int64_t count) {
  Rooms out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(roomRow(from + i));
  return out;
}

// The Matrix id is derived from the room id, so details(8) carries "!r8:kiv"; the offline fallback
// and the creation events are checked against that pattern.
RoomDetails details(std::int64_t id) {
  RoomDetails d;
  d.id = id;
  d.matrixRoomId = "!r" + std::to_string(id) + ":kiv";
  d.name = "Room " + std::to_string(id);
  return d;
}

// Sets the type and the room only. What else an event carries is added by each test, so a test
// that adds nothing shows how the facade treats the bare event.
MessengerEvent event(MessengerEventType type, std::optional<std::int64_t> roomId) {
  MessengerEvent e;
  e.eventType = type;
  e.roomId = roomId;
  return e;
}

// A new message from Ann into the room.
MessengerEvent messageCreated(std::int64_t roomId, std::string body, std::int64_t micros) {
  MessengerEvent created = event(MessengerEventType::messageCreated, roomId);
  proto::MessengerMessage m;
  m.roomId = roomId;
  m.body = std::move(body);
  m.senderMatrixUserId = "@ann:kiv";
  // Kept lists compare these times: a message older than the room's last one changes nothing, so
  // tests that send several messages to one room must raise this value.
  m.serverTimestamp = proto::Timestamp::fromMicros(micros);
  created.message = m;
  return created;
}

// Answers a call at once, or holds it for the test to settle (or never, for the time limits).
template <class T>
QCoro::Task<T> answerOf(async::Completion<T> reply) {
  // The completion is a by-value parameter and so lives in the coroutine's frame. A copy kept by
  // the test settles the same call later, even after the lambda that made it has returned.
  T value = co_await reply;
  co_return value;
}

// Wires a facade to a real event bus, with lambdas in place of the server and virtual time in
// place of the clock. Calls are recorded as they are made, so a test can count requests that are
// still unanswered. The switches such as holdList, listFailure and failPage are read on each call
// and may be changed in the middle of a test. The offline store is real but opened only by
// openStore(); until then the facade works without one.
class RoomsFacade : public ::testing::Test {
 protected:
  // The bus comes first because the facade is attached to it and takes its events from there. The
  // listener at the end records what passes over the bus, which is how the tests see the events
  // the facade itself publishes.
  void SetUp() override {
    bus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; },
        [](std::exception_ptr) {}, [](std::exception_ptr) {}, sessionStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
    facade = KivMessengerRooms::attachWithRpcs(fakeRpcs(), *bus, environment());
    heard = bus->events().listen([this](const MessengerEvent& e) { busEvents.push_back(e); });
  }

  // Held list calls are failed first, so that their coroutines end while the facade and the bus
  // still exist. The facade is then disposed and destroyed before the store closes, because it has
  // only a raw pointer to the store. The bus goes last. A test may already have destroyed the
  // facade, or never opened a store, hence the two null checks.
  void TearDown() override {
    for (auto& c : held) c.fail(std::make_exception_ptr(async::StateError("test over")));
    sched.flush();
    heard.cancel();
    if (facade) await(facade->dispose());
    facade.reset();
    if (store) await(store->close());
    await(bus->dispose());
  }

  KivMessengerRoomsEnvironment environment() {
    KivMessengerRoomsEnvironment env;
    // The session manager and the client throw when asked for, so a path that goes past the fake
    // calls shows up as an error instead of quietly doing nothing.
    env.sessionManager = [] () -> std::shared_ptr<MessengerSessionManager> {
      throw async::StateError("no session manager in this test");
    };
    env.client = []() -> std::shared_ptr<rpc::Client> { throw async::StateError("no client"); };
    env.reportError = [this](std::exception_ptr e, const ErrorTags& tags) {
      reporter.report(std::move(e), tags);
    };
    env.scheduler = &sched;
    // Identifies the user's own messages, own departures and own typing entries in events that
    // carry Matrix ids.
    env.myMatrixUserId = [] { return std::string("@me:kiv"); };
    return env;
  }

  // Each fake records its argument before it decides how to answer, so a held or failed request
  // counts as well. The list call is held, failed or answered, checked in that order; the answer
  // comes from listAnswer when that is set and is rooms 1 to 3 otherwise.
  KivMessengerRoomsRpcs fakeRpcs() {
    KivMessengerRoomsRpcs r;
    r.listRooms = [this](RoomListQuery q) -> QCoro::Task<Rooms> {
      listQueries.push_back(q);
      async::Completion<Rooms> reply;
      if (holdList) {
        // The stored copy and the awaited one share their outcome, so completing held[i] later
        // ends the matching call. The index follows the order in which the calls were held.
        held.push_back(reply);
      } else if (listFailure) {
        reply.fail(listFailure);
      } else {
        reply.complete(listAnswer ? listAnswer(q) : rooms(1, 3));
      }
      return answerOf(reply);
    };
    r.getRoom = [this](std::int64_t id) -> QCoro::Task<RoomDetails> {
      getCalls.push_back(id);
      async::Completion<RoomDetails> reply;
      if (holdGet) {
        heldGet.push_back(reply);
      } else {
        reply.complete(detailsAnswer ? detailsAnswer(id) : details(id));
      }
      return answerOf(reply);
    };
    auto created = [](std::int64_t id) {
      async::Completion<RoomDetails> reply;
      reply.complete(details(id));
      return answerOf(reply);
    };
    // The three ways to create a room answer with different ids, 501 to 503, so the order of
    // events and cache entries shows which call made them.
    r.createDirect = [created](std::int64_t) { return created(501); };
    r.createGroup = [created](std::string, std::vector<std::int64_t>, std::optional<std::int64_t>) {
      return created(502);
    };
    r.openSupportChat = [created, this](std::string product, std::string context) {
      supportArgs = product + "|" + context;
      return created(503);
    };
    return r;
  }

  // A page slot over `pages` pages of 200 ids each; the last one has a cursor when `more`.
  void servePages(int pages, bool more) {
    // The cursor is simply the page index as text. No cursor means page 0 with ids 1 to 200;
    // cursor "1" gives 201 to 400, and so on. A later servePages call replaces this slot, so a
    // test can change the size of the account between two walks.
    facade->setRoomPageRpc([this, pages, more](RoomListQuery q) -> QCoro::Task<proto::RoomListPage> {
      const int index = q.cursor ? std::stoi(*q.cursor) : 0;
      // A first page is recorded as "-", so the size of this list is the number of pages asked
      // for, first pages included.
      pageCursors.push_back(q.cursor.value_or("-"));
      async::Completion<proto::RoomListPage> reply;
      if (failPage && index == *failPage) {
        reply.fail(std::make_exception_ptr(std::runtime_error("page failed")));
      } else {
        proto::RoomListPage page;
        page.rooms = rooms(1 + index * 200, 200);
        // With 50 pages and more set, page 49 still hands out cursor "50", so a walk that stops
        // there knows it is incomplete. Without more the last page has no cursor, which ends the
        // walk.
        if (index + 1 < pages || more) page.nextCursor = std::to_string(index + 1);
        reply.complete(std::move(page));
      }
      return answerOf(reply);
    });
  }

  // The fixture owns the store and the facade gets a raw pointer, so the store must stay open as
  // long as the facade may use it. An ASSERT in this helper leaves only the helper, not the test
  // that called it.
  void openStore() {
    ASSERT_TRUE(dir.isValid());
    store = await(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("rooms"), kMe));
    ASSERT_NE(store, nullptr);
    facade->cacheStore = store.get();
  }
  std::vector<std::int64_t> cachedIds(bool archived = true) {
    std::vector<std::int64_t> ids;
    // The limit lies well above the 10,001 rows of the largest test, so nothing is cut off;
    // sorting makes the comparison independent of the order the store returns.
    for (const auto& r : await(store->getRooms(archived, 100'000))) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Lets the fire-and-forget cache work finish: a later store operation runs after it.
  void settleStore() { (void)await(store->unreadCount(0)); }

  template <class T>
  T run(QCoro::Task<T> task) {
    // Starts the task and runs what is due at the present virtual time, without moving the clock.
    // A call that waits for a time limit or a held reply is thus not done here and needs capture()
    // with advance() instead.
    auto out = capture(std::move(task));
    sched.flush();
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. An error is
    // rethrown on the next line and so fails the calling test.
    EXPECT_TRUE(out->done);
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return *std::move(out->value);
  }

  // First of the members and so destroyed last: the bus and the facade below hold a pointer to it.
  async::VirtualScheduler sched;
  async::Broadcast<MessengerSessionState> sessionStates;
  // A deque, because adding at the end leaves references to the earlier controllers valid.
  std::deque<async::StreamController<MessengerEvent>> upstreams;  // one per subscription
  std::unique_ptr<MessengerEventBus> bus;
  std::unique_ptr<KivMessengerRooms> facade;
  async::Subscription heard;
  std::vector<MessengerEvent> busEvents;
  RecordingErrorReporter reporter;
  // Declared before the store, so the directory is removed only after the store object has gone.
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;

  std::vector<RoomListQuery> listQueries;
  std::function<Rooms(const RoomListQuery&)> listAnswer;
  std::exception_ptr listFailure;
  bool holdList = false;
  std::vector<async::Completion<Rooms>> held;
  std::vector<std::int64_t> getCalls;
  std::function<RoomDetails(std::int64_t)> detailsAnswer;
  bool holdGet = false;
  std::vector<async::Completion<RoomDetails>> heldGet;
  std::vector<std::string> pageCursors;
  std::optional<int> failPage;
  // Keeps the completions of pages that do not come, so that the test can settle them at the end
  // and let their coroutines finish.
  std::vector<async::Completion<proto::RoomListPage>> neverPages;
  std::string supportArgs;
};

// An absent value is written as "_" in the key, so no flag (a=_) and false (a=false) are two
// different entries and two different requests. The cache holds one entry: after list(false) the
// key is the one with a=false, and the entry for list() has been replaced.
TEST_F(RoomsFacade, ListKeysKeepAbsentArchivedFlagApartFromFalse) {
  EXPECT_EQ(KivMessengerRooms::listKey(std::nullopt, 50), "p=_|a=_|s=_|l=50|c=_");
  EXPECT_EQ(KivMessengerRooms::listKey(false, 200) + "|full", "p=_|a=false|s=_|l=200|c=_|full");
  EXPECT_EQ(KivMessengerRooms::listKey(true, 7), "p=_|a=true|s=_|l=7|c=_");

  auto first = run(facade->list());
  auto hit = run(facade->list());
  EXPECT_EQ(hit.get(), first.get()) << "a hit returns the very list the first call returned";
  EXPECT_EQ(listQueries.size(), 1u);
  EXPECT_FALSE(listQueries[0].includeArchived.has_value()) << "absent stays absent on the wire";

  auto withFalse = run(facade->list(false));
  EXPECT_EQ(listQueries.size(), 2u) << "a=false is not a=_";
  EXPECT_EQ(listQueries[1].includeArchived, false);
  EXPECT_NE(withFalse.get(), first.get());
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=false|s=_|l=50|c=_");
}

TEST_F(RoomsFacade, ListAllThenListCallsTheServerAndKeepsTheWholeList) {
  servePages(1, false);
  auto all = run(facade->listAll(false));
  EXPECT_EQ(all->size(), 200u);
  // 10,000 is what 50 pages of 200 rooms would need; a block reserved for that would stay
  // allocated for an account with 200 rooms.
  EXPECT_LT(all->rows().capacity(), 10'000u) << "a one-page account keeps no block sized for the largest walk";
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=false|s=_|l=200|c=_|full");
  EXPECT_EQ(run(facade->listAll(false)).get(), all.get());
  EXPECT_EQ(pageCursors.size(), 1u);

  // This replaces the entry of the single-entry list cache, as the key with l=50 shows. The walked
  // list is kept apart from that entry, so the listAll after it asks for no page.
  run(facade->list(false));
  EXPECT_EQ(listQueries.size(), 1u);
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=false|s=_|l=50|c=_");
  run(facade->listAll(false));
  EXPECT_EQ(pageCursors.size(), 1u) << "the kept list outlives the evicted entry";
}

// The limit is inclusive: an entry made at 0 is served at 30,000 ms and fetched again at 30,001
// ms. The hit at 30 s does not renew its age, or the last call would have been served too.
TEST_F(RoomsFacade, ListEntryIsServedAtExactlyThirtySecondsAndNotAfter) {
  run(facade->list());
  sched.advance(30'000ms);
  run(facade->list());
  EXPECT_EQ(listQueries.size(), 1u) << "exactly 30 s old: still served";
  sched.advance(1ms);
  run(facade->list());
  EXPECT_EQ(listQueries.size(), 2u);
}

// One request per burst of look-ups: concurrent calls with one key share it; after an event
// list() asks again while recentList() takes a list up to a second old or one on its way;
// a write (a mute, say) makes both ask again at once.
TEST_F(RoomsFacade, ConcurrentListsShareOneRequestAndLookUpsTakeARecentList) {
  // Flushing the scheduler alone is not enough here; the real event loop is turned a few times as
  // well, so that callers sharing one request get their results.
  const auto settle = [this] {
    sched.flush();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  const auto message = [this] { bus->events().publish(event(MessengerEventType::messageCreated, 1)); };
  holdList = true;
  // Four calls but two keys: both list() calls and the look-up wait for held[0], and list(false)
  // waits for held[1]. Equal pointers afterwards show that the sharers got one and the same list.
  auto a = capture(facade->list());
  auto b = capture(facade->list());
  auto lookUp = capture(facade->recentList());
  auto other = capture(facade->list(false));
  ASSERT_EQ(listQueries.size(), 2u) << "one request per key";
  held[0].complete(rooms(1, 3));
  held[1].complete(rooms(1, 2));
  settle();
  ASSERT_TRUE(a->done && b->done && lookUp->done && other->done);
  EXPECT_EQ(a->value->get(), b->value->get());
  EXPECT_EQ(lookUp->value->get(), a->value->get());
  EXPECT_EQ((*other->value)->size(), 2u);

  holdList = false;
  // The event drops the entry for list(), yet the list is still less than a second old, which is
  // good enough for recentList(). The request count therefore stays at 2 until list() is called.
  message();
  EXPECT_EQ((*run(facade->recentList())).size(), 3u);
  EXPECT_EQ(listQueries.size(), 2u) << "a look-up within the second takes the dropped list";
  run(facade->list());
  EXPECT_EQ(listQueries.size(), 3u) << "list() asks again after the event";
  message();
  sched.advance(1'001ms);
  run(facade->recentList());
  EXPECT_EQ(listQueries.size(), 4u) << "older than a second";
  // Unlike an event, invalidate() also takes away the dropped list that recentList() could still
  // use, so the look-up asks the server although no time has passed.
  facade->invalidate();
  run(facade->recentList());
  EXPECT_EQ(listQueries.size(), 5u) << "a write counts at once";

  // An event while a request is on its way: look-ups still join it, list() does not.
  sched.advance(1'001ms);
  message();
  holdList = true;
  auto first = capture(facade->recentList());
  message();
  auto joined = capture(facade->recentList());
  auto fresh = capture(facade->list());
  EXPECT_EQ(listQueries.size(), 7u);
  for (auto& reply : held) reply.complete(rooms(1, 4));
  settle();
  ASSERT_TRUE(first->done && joined->done && fresh->done);
  EXPECT_EQ(first->value->get(), joined->value->get());
}

// The limit for a list call is 6 s of virtual time. The store's answers come through the real
// event loop, which is why the test processes events until the call is done after the clock has
// been moved.
TEST_F(RoomsFacade, ListTimeLimitFallsBackToCachedRoomsAndLeavesTheListCache) {
  openStore();
  // Without cached rooms the time-out itself reaches the caller.
  holdList = true;
  auto out = capture(facade->list());
  sched.advance(5'999ms);
  EXPECT_FALSE(out->done);
  sched.advance(1ms);
  while (!out->done) QCoreApplication::processEvents();
  EXPECT_TRUE(out->errorAs<async::TimeoutException>());

  // A fresh entry of another key, then rooms in the offline cache.
  holdList = false;
  // Does two things for the rest of the test: it leaves an entry with a=true in the list cache,
  // and it writes rooms 1 to 3 to the store, where they join 100 and 101 in the fallback.
  run(facade->list(true));
  await(store->putRooms(rooms(100, 2)));
  holdList = true;
  auto fallback = capture(facade->list(false, 10));
  sched.advance(6'000ms);
  while (!fallback->done) QCoreApplication::processEvents();
  ASSERT_FALSE(fallback->error);
  std::vector<std::int64_t> ids;
  for (const auto& r : **fallback->value) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 100, 101}));
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=true|s=_|l=50|c=_") << "the cache entry is unchanged";

  // The late answer is dropped: the list cache keeps its entry.
  held.back().complete(rooms(900, 1));
  sched.flush();
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=true|s=_|l=50|c=_");
}

// Room 5000 is in the store but not in the answer. With 100 rooms for a limit of 100 there may be
// more on the server, so its absence proves nothing and the row stays. With 99 the answer is the
// whole list, so the row goes.
TEST_F(RoomsFacade, ListReconcilesOfflineRowsOnlyWhenFewerRoomsThanTheLimitCame) {
  openStore();
  struct Case {
    std::int64_t answered;
    bool staleKept;
  };
  for (const Case c : {Case{100, true}, Case{99, false}}) {
    SCOPED_TRACE(c.answered);
    await(store->putRooms({roomRow(5000)}));
    // Without this the second case would be served from the list cache and would neither ask the
    // server nor touch the store.
    facade->invalidate();
    listAnswer = [&](const RoomListQuery&) { return rooms(1, c.answered); };
    run(facade->list(std::nullopt, 100));
    // The call returns before the store has been written; checking the rows without waiting would
    // read the state before the write.
    settleStore();
    const auto ids = cachedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 5000), c.staleKept ? 1 : 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 99), 1) << "rooms are written in any case";
  }
}

// A walk reads at most 50 pages of 200 rooms, which is 10,000. When the last page still has a
// cursor the list may be incomplete, so stored rooms that are missing from it must not be deleted;
// instead the cap is reported under its own tag.
TEST_F(RoomsFacade, ListAllStopsAtTheFiftyPageCapReportsOnceAndSkipsReconcile) {
  openStore();
  await(store->putRooms({roomRow(50'000)}));
  servePages(50, true);
  auto all = run(facade->listAll(false));
  EXPECT_EQ(all->size(), 10'000u);
  EXPECT_EQ(pageCursors.size(), 50u);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].tags, (ErrorTags{{"rooms.full_sync", "page_cap_hit"}}));
  EXPECT_EQ(reporter.entries[0].text,
            "listAll: упёрлись в потолок 50 страниц (10000 комнат), список может быть неполным");
  settleStore();
  const auto ids = cachedIds();
  EXPECT_EQ(ids.size(), 10'001u) << "the 10,000 rooms are written, the stale row stays";
  EXPECT_EQ(facade->listCacheKey(), "p=_|a=false|s=_|l=200|c=_|full");

  // Fewer pages reconcile.
  facade->invalidate();
  servePages(3, false);
  run(facade->listAll(false));
  settleStore();
  // This walk reached the end, so its 600 rooms replace what was stored: 10,001 rows before, of
  // which 9,401 are removed.
  EXPECT_EQ(cachedIds().size(), 600u);
  EXPECT_EQ(reporter.entries.size(), 1u);
}

// Page index 2 is the third request, so two pages were already read when the walk fails. They are
// discarded: the caller gets the error with no value, and the earlier list() entry keeps its key.
TEST_F(RoomsFacade, AFailedPageFailsListAllWithoutPartialResultAndKeepsThePreviousEntry) {
  run(facade->list());
  const auto before = facade->listCacheKey();
  servePages(5, false);
  failPage = 2;
  auto out = capture(facade->listAll(false));
  sched.flush();
  ASSERT_TRUE(out->done);
  EXPECT_TRUE(out->error);
  EXPECT_FALSE(out->value);
  EXPECT_EQ(facade->listCacheKey(), before);

  // A page that does not come within 10 s ends it as well.
  facade->setRoomPageRpc([this](RoomListQuery) -> QCoro::Task<proto::RoomListPage> {
    async::Completion<proto::RoomListPage> never;
    neverPages.push_back(never);
    return answerOf(never);
  });
  auto slow = capture(facade->listAll(true));
  // At 9,999 ms the call is still waiting, and one more millisecond ends it with a
  // TimeoutException.
  sched.advance(9'999ms);
  EXPECT_FALSE(slow->done);
  sched.advance(1ms);
  EXPECT_TRUE(slow->errorAs<async::TimeoutException>());
  // The time-out ended the walk but not the page coroutines, which still wait; settling them here
  // lets them finish.
  for (auto& c : neverPages) c.fail(std::make_exception_ptr(std::runtime_error("over")));
  sched.flush();
}

// Two rules are tested with answers given out of order. A walk that has been overtaken by a newer
// one may return to its caller but must not write to the store. A walk that is kept must not
// overwrite what events changed while it was reading.
TEST_F(RoomsFacade, OnlyTheKeptWalkWritesTheOfflineCopyWithWhatWasHeardMeanwhile) {
  openStore();
  std::deque<async::Completion<proto::RoomListPage>> pages;  // answered when the test says
  // The facade keeps this lambda and the lambda refers to a local deque, so no page may be
  // requested after the test body ends.
  facade->setRoomPageRpc([&pages](RoomListQuery) { return answerOf(pages.emplace_back()); });
  const auto page = [](Rooms rooms) {
    proto::RoomListPage p;
    p.rooms = std::move(rooms);
    return p;
  };

  // An older walk is overtaken: the list is dropped (room 2 was left meanwhile) and a newer
  // walk ends first. The older walk's late page must not bring room 2 back.
  auto older = capture(facade->listAll(false));
  sched.flush();
  // Also separates the two walks: the next listAll sends its own page request, pages[1], instead
  // of waiting for pages[0].
  facade->invalidate();
  auto newer = capture(facade->listAll(false));
  sched.flush();
  ASSERT_EQ(pages.size(), 2u);
  pages[1].complete(page({roomRow(1), roomRow(3)}));
  sched.flush();
  ASSERT_TRUE(newer->done);
  settleStore();
  ASSERT_EQ(cachedIds(), (std::vector<std::int64_t>{1, 3}));
  // The older answer still contains room 2. Were it written, the room the user has left would
  // appear again in the offline list.
  pages[0].complete(page({roomRow(1), roomRow(2), roomRow(3)}));
  sched.flush();
  ASSERT_TRUE(older->done);
  settleStore();
  EXPECT_EQ(cachedIds(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(facade->liveList(false).get(), newer->value->get());

  // A message heard while the kept walk reads goes into the offline row at once; the page,
  // read before it, must not write the room back as it was.
  facade->invalidate();
  auto walk = capture(facade->listAll(false));
  sched.flush();
  ASSERT_EQ(pages.size(), 3u);
  // The event raises the unread count to 1 and sets the preview while the page is on its way. The
  // page that follows has room 3 without either, as the server saw it earlier.
  const MessengerEvent created = messageCreated(3, "late news", 5'000);
  bus->events().publish(created);
  sched.flush();
  settleStore();
  pages[2].complete(page({roomRow(1), roomRow(3)}));
  sched.flush();
  ASSERT_TRUE(walk->done);
  settleStore();
  std::optional<RoomSummary> kept;
  for (const auto& r : await(store->getRooms(false, 100))) {
    if (r.id == 3) kept = r;
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->lastMessagePreview, "late news");
  EXPECT_EQ(kept->unreadCount, 1);
  EXPECT_EQ(cachedIds(), (std::vector<std::int64_t>{1, 3}));
}

// Each row fills the list cache and the details of rooms 1 and 2, publishes one event and compares
// what is left. Events without a room id leave the details alone, except contactMetaChanged, which
// empties them for both rooms. roomCreated drops just the list, and the joined, left and removed
// events drop just the details of their room.
TEST_F(RoomsFacade, EventTableDropsTheCachesItNames) {
  using T = MessengerEventType;
  struct Case {
    T type;
    bool withRoom;
    bool dropsList;
    bool dropsDetails;    // of room 1
    bool dropsAllDetails;  // room 2 as well
  };
  const Case cases[] = {
      {T::messageCreated, true, true, true, false},
      {T::messageCreated, false, false, false, false},
      {T::messageDeleted, true, true, true, false},
      {T::messageUpdated, true, false, false, false},
      {T::roomCreated, false, true, false, false},
      {T::roomUpdated, true, false, false, false},
      {T::roomArchived, true, false, false, false},
      {T::roomClosed, true, false, false, false},
      {T::roomStateChanged, true, true, true, false},
      {T::roomUnreadChanged, true, true, true, false},
      {T::roomUnreadChanged, false, false, false, false},
      {T::roomMembershipUpdated, true, true, true, false},
      {T::membershipJoined, true, false, true, false},
      {T::membershipLeft, true, false, true, false},
      {T::membershipRemoved, true, false, true, false},
      {T::membershipRemoved, false, false, false, false},
      {T::membershipRoleChanged, true, false, false, false},
      {T::readReceiptUpdated, true, false, false, false},
      {T::reactionChanged, true, false, false, false},
      {T::callInvite, true, false, false, false},
      {T::contactMetaChanged, false, true, true, true},
      {T::chatFoldersChanged, false, false, false, false},
      {T::heartbeat, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(proto::enumName(c.type)) + (c.withRoom ? " with room" : " without"));
    // Starts each case with empty caches, so a case is not affected by what the one before it
    // dropped or kept.
    facade->invalidate();
    run(facade->list());
    run(facade->get(1));
    run(facade->get(2));
    bus->events().publish(event(c.type, c.withRoom ? std::optional<std::int64_t>(1) : std::nullopt));
    // Checked right after publish with no flush in between: the caches are dropped while the event
    // is being delivered, not at some later turn.
    EXPECT_EQ(!facade->hasListCache(), c.dropsList);
    const auto order = facade->detailsCacheOrder();
    const bool has1 = std::count(order.begin(), order.end(), 1) == 1;
    const bool has2 = std::count(order.begin(), order.end(), 2) == 1;
    EXPECT_EQ(!has1, c.dropsDetails);
    EXPECT_EQ(!has2, c.dropsAllDetails);
  }
}

// Each event touches its own room, so the effects can be told apart: room 1 gets a message, 2 an
// unread count, 3 loses another member and 4 loses the user. The departure without a room id must
// change no row.
TEST_F(RoomsFacade, MergeTableWritesEventsIntoTheOfflineCache) {
  openStore();
  await(store->putRooms({roomRow(1), roomRow(2), roomRow(3), roomRow(4)}));
  proto::MessengerMessage m;
  m.roomId = 1;
  m.matrixEventId = "$e1";
  m.senderMessengerUserId = 99;
  m.body = "hello";
  m.serverTimestamp = proto::Timestamp::fromMicros(1'800'000'000'000'000, true);
  MessengerEvent created = event(MessengerEventType::messageCreated, 1);
  created.message = m;
  bus->events().publish(created);
  MessengerEvent unread = event(MessengerEventType::roomUnreadChanged, 2);
  unread.unreadCount = 9;
  bus->events().publish(unread);
  MessengerEvent removedOther = event(MessengerEventType::membershipRemoved, 3);
  removedOther.membershipMessengerUserId = 99;
  bus->events().publish(removedOther);
  MessengerEvent removedMe = event(MessengerEventType::membershipRemoved, 4);
  removedMe.membershipMessengerUserId = kMe;
  bus->events().publish(removedMe);
  MessengerEvent leftWithoutRoom = event(MessengerEventType::membershipLeft, std::nullopt);
  leftWithoutRoom.membershipMessengerUserId = kMe;
  bus->events().publish(leftWithoutRoom);
  settleStore();

  EXPECT_EQ(cachedIds(), (std::vector<std::int64_t>{1, 2, 3}))
      << "only the own removal drops the room";
  // A message adds one to the stored count, from 0 to 1, while roomUnreadChanged sets the count it
  // carries, 9.
  EXPECT_EQ(await(store->unreadCount(1)), 1);
  EXPECT_EQ(await(store->unreadCount(2)), 9);
  EXPECT_EQ(await(store->getMessages(1, 10)).size(), 1u);

  MessengerEvent deleted = event(MessengerEventType::messageDeleted, 1);
  deleted.message = m;
  bus->events().publish(deleted);
  settleStore();
  EXPECT_TRUE(await(store->getMessages(1, 10)).empty());

  // A thread's reply belongs to no main timeline: not cached, not the room's last message.
  proto::MessengerMessage reply = m;
  reply.matrixEventId = "$r1";
  reply.body = "in a thread";
  reply.threadId = "$root";
  reply.serverTimestamp = proto::Timestamp::fromMicros(1'800'000'100'000'000, true);
  MessengerEvent replied = event(MessengerEventType::messageCreated, 1);
  replied.message = reply;
  bus->events().publish(replied);
  settleStore();
  EXPECT_TRUE(await(store->getMessages(1, 10)).empty());
  for (const auto& r : await(store->getRooms(false, 100))) {
    if (r.id == 1) {
      EXPECT_NE(r.lastMessagePreview, std::optional<std::string>("in a thread"));
    }
  }
  EXPECT_EQ(await(store->unreadCount(1)), 1) << "a reply in a thread counts nothing in the room's row";
}

// Two properties are kept apart. Reading an entry moves it to the newest place, which protects it
// from eviction; its age still runs from the moment it was fetched, so a room that is read all the
// time is nevertheless fetched again after 30 s.
TEST_F(RoomsFacade, DetailsCacheEvictsTheLeastRecentAndReadsRefreshRecencyNotAge) {
  for (std::int64_t id = 1; id <= 50; ++id) run(facade->get(id));
  run(facade->get(1));  // room 1 becomes the newest; room 2 the oldest
  run(facade->get(51));
  // The order runs from the least to the most recently used. Reading room 1 again left room 2 at
  // the front, and the 51st room pushed it out. Those 52 reads made 51 requests, as the second
  // read of room 1 was a hit.
  const auto order = facade->detailsCacheOrder();
  EXPECT_EQ(order.size(), 50u);
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 0) << "the 51st room evicted room 2";
  EXPECT_EQ(order.back(), 51);
  EXPECT_EQ(getCalls.size(), 51u);

  // Read every second: the entry stays newest, and is fetched again once older than 30 s.
  getCalls.clear();
  // Room 51 was fetched at time 0 and is read at the ages of 1 to 31 s. The reads up to 30 s are
  // hits and the one at 31 s asks the server, so exactly one request is recorded.
  for (int s = 0; s < 31; ++s) {
    sched.advance(1'000ms);
    run(facade->get(51));
  }
  EXPECT_EQ(getCalls, (std::vector<std::int64_t>{51}));
  EXPECT_EQ(facade->detailsCacheOrder().back(), 51);
}

// Differs from the list fallback: details taken from the store after the 6 s limit do go into the
// memory cache. The second read proves it, because holdGet is still on and a request to the server
// would not be answered.
TEST_F(RoomsFacade, ATimedOutGetFallsBackToOfflineDetailsAndThenHits) {
  openStore();
  await(store->putRoomDetails(8, details(8)));
  holdGet = true;
  auto out = capture(facade->get(8));
  sched.advance(6'000ms);
  while (!out->done) QCoreApplication::processEvents();
  ASSERT_FALSE(out->error);
  EXPECT_EQ(out->value->matrixRoomId, "!r8:kiv");
  auto again = run(facade->get(8));
  EXPECT_EQ(again.id, 8);
  EXPECT_EQ(getCalls.size(), 1u) << "the second read is a hit";

  // Nothing offline: the time-out reaches the caller.
  auto missing = capture(facade->get(9));
  sched.advance(6'000ms);
  while (!missing->done) QCoreApplication::processEvents();
  EXPECT_TRUE(missing->errorAs<async::TimeoutException>());
  // Ends the two requests that ran into the limit; TearDown settles only the held list calls.
  for (auto& c : heldGet) c.fail(std::make_exception_ptr(std::runtime_error("over")));
  sched.flush();
}

// Moving the clock first gives the events a time that differs from the start of the test. Each
// creation publishes a roomCreated event of its own, without waiting for one from the server, and
// the details it got back are cached.
TEST_F(RoomsFacade, EveryCreationEmitsALocalRoomCreatedAndCachesTheDetails) {
  sched.advance(5'000ms);
  run(facade->list());
  busEvents.clear();
  run(facade->createDirect(11));
  // Fills the list cache again after the first creation, so the empty cache at the end is the work
  // of the later creations.
  run(facade->list());
  run(facade->createGroup({11, 12}, "Team"));
  run(facade->openSupportChat("bug"));
  EXPECT_EQ(supportArgs, "quorvale|bug");
  ASSERT_EQ(busEvents.size(), 3u);
  std::vector<std::int64_t> ids;
  for (const auto& e : busEvents) {
    EXPECT_EQ(e.eventType, MessengerEventType::roomCreated);
    EXPECT_EQ(e.matrixRoomId, "!r" + std::to_string(*e.roomId) + ":kiv");
    // The virtual clock counts milliseconds and the event time microseconds, hence the factor
    // 1000.
    EXPECT_EQ(e.serverTimestamp.micros, sched.systemMillis() * 1000);
    EXPECT_FALSE(e.message);
    ids.push_back(*e.roomId);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{501, 502, 503}));
  EXPECT_FALSE(facade->hasListCache());
  EXPECT_EQ(facade->detailsCacheOrder(), (std::vector<std::int64_t>{501, 502, 503}));
  run(facade->get(502));
  // Room 502 was never requested through getRoom; its details came with the answer to createGroup.
  EXPECT_TRUE(getCalls.empty());
}

// The border lies on the other side than for lists: folders of exactly 30 s are fetched again,
// whereas a list of that age is still served. A forced fetch counts as a new start for the age,
// and a chatFoldersChanged event drops the folders at once.
TEST_F(RoomsFacade, FoldersAreRefetchedAtExactlyThirtySecondsOrWhenForced) {
  // Unwired: an empty list, and the changing operations refuse at once.
  EXPECT_TRUE(run(facade->listChatFolders()).empty());
  auto refused = capture(facade->createChatFolder("Work"));
  // Checked without a flush: an operation that is not wired fails during the call itself and does
  // not wait for the scheduler.
  ASSERT_TRUE(refused->done);
  auto error = refused->errorAs<async::StateError>();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "chat folders не подключены");
  auto saved = capture(facade->setRoomAutoCleanupTtl(1, std::chrono::minutes(90)));
  ASSERT_TRUE(saved->errorAs<async::StateError>());
  EXPECT_STREQ(saved->errorAs<async::StateError>()->what(), "saved chats не подключены");

  int lists = 0;
  ChatFolderRpcs folders;
  folders.list = [&lists] {
    ++lists;
    async::Completion<std::vector<proto::ChatFolderView>> reply;
    reply.complete(std::vector<proto::ChatFolderView>{{.id = 1, .name = "Work", .sortOrder = 0}});
    return answerOf(reply);
  };
  folders.create = [](std::string name) {
    async::Completion<proto::ChatFolderView> reply;
    reply.complete(proto::ChatFolderView{.id = 2, .name = name});
    return answerOf(reply);
  };
  facade->wireChatFolders(folders);
  run(facade->listChatFolders());
  sched.advance(29'999ms);
  run(facade->listChatFolders());
  EXPECT_EQ(lists, 1);
  sched.advance(1ms);
  run(facade->listChatFolders());
  EXPECT_EQ(lists, 2) << "exactly 30 s old: fetched again";
  run(facade->listChatFolders(true));
  EXPECT_EQ(lists, 3) << "force bypasses a fresh cache";
  sched.advance(29'999ms);
  run(facade->listChatFolders());
  EXPECT_EQ(lists, 3) << "the forced fetch refreshed the time";
  bus->events().publish(event(MessengerEventType::chatFoldersChanged, std::nullopt));
  run(facade->listChatFolders());
  EXPECT_EQ(lists, 4);
  run(facade->createChatFolder("Home"));
  // The new folder is not added to the cached ones; the cache is dropped, so the next call reads
  // the folders from the server.
  EXPECT_FALSE(facade->hasFolderCache());
}

// Each event describes the whole state of its room. Ids, names and bots from an earlier event do
// not survive a later one that leaves them out, and a repeated id is listed once, at its first
// place.
TEST_F(RoomsFacade, TypingEntriesAreReplacedWholeAndAnEmptyListRemovesTheRoom) {
  std::vector<int> ticks;
  auto sub = facade->typingTick().changes().listen([&](const int& v) { ticks.push_back(v); });
  MessengerEvent typing = event(MessengerEventType::typingChanged, 4);
  typing.typingMatrixUserIds = std::vector<std::string>{"@a:kiv", "@b:kiv", "@a:kiv"};
  typing.typingBotMatrixUserIds = std::vector<std::string>{"@bot:kiv"};
  bus->events().publish(typing);
  EXPECT_EQ(facade->typingMatrixUserIdsFor(4), (std::vector<std::string>{"@a:kiv", "@b:kiv"}));
  EXPECT_TRUE(facade->typingDisplayNamesFor(4).empty()) << "no names: an empty list";
  EXPECT_EQ(facade->typingBotMatrixUserIdsFor(4), (std::vector<std::string>{"@bot:kiv"}));

  MessengerEvent named = event(MessengerEventType::typingChanged, 4);
  named.typingMatrixUserIds = std::vector<std::string>{"@c:kiv"};
  named.typingDisplayNames = std::vector<std::string>{"Cy"};
  bus->events().publish(named);
  EXPECT_EQ(facade->typingMatrixUserIdsFor(4), (std::vector<std::string>{"@c:kiv"}));
  EXPECT_EQ(facade->typingDisplayNamesFor(4), (std::vector<std::string>{"Cy"}));
  EXPECT_TRUE(facade->typingBotMatrixUserIdsFor(4).empty()) << "replaced whole";

  // Names and bots are still filled in here, yet the room is removed: an empty list of user ids
  // alone decides that nobody is typing.
  MessengerEvent stopped = event(MessengerEventType::typingChanged, 4);
  stopped.typingMatrixUserIds = std::vector<std::string>{};
  stopped.typingDisplayNames = std::vector<std::string>{"Cy"};
  stopped.typingBotMatrixUserIds = std::vector<std::string>{"@bot:kiv"};
  bus->events().publish(stopped);
  EXPECT_TRUE(facade->typingMatrixUserIdsFor(4).empty());
  EXPECT_TRUE(facade->typingDisplayNamesFor(4).empty());
  EXPECT_TRUE(facade->typingBotMatrixUserIdsFor(4).empty());

  bus->events().publish(event(MessengerEventType::typingChanged, std::nullopt));
  EXPECT_EQ(ticks, (std::vector<int>{1, 2, 3})) << "no tick without a room";
  EXPECT_EQ(facade->typingTick().value(), 3);
}

// Names belong to ids by position. In {"@a:kiv", "@me:kiv"} the user is second, so the second
// name, "Me", has to go as well; removing only the id would leave a name without an owner. If
// nobody else remains, the room counts as not typing.
TEST_F(RoomsFacade, TheSignedInUserIsNeverListedAsTyping) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> names;
    std::vector<std::string> shownIds;
    std::vector<std::string> shownNames;
  };
  const Case cases[] = {
      {"alone: the room leaves the maps", {"@me:kiv"}, std::vector<std::string>{"Me"}, {}, {}},
      {"with another: its name goes with it",
       {"@a:kiv", "@me:kiv"},
       std::vector<std::string>{"Ann", "Me"},
       {"@a:kiv"},
       {"Ann"}},
      {"without names", {"@me:kiv", "@b:kiv"}, std::nullopt, {"@b:kiv"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessengerEvent typing = event(MessengerEventType::typingChanged, 4);
    typing.typingMatrixUserIds = c.ids;
    typing.typingDisplayNames = c.names;
    bus->events().publish(typing);
    EXPECT_EQ(facade->typingMatrixUserIdsFor(4), c.shownIds);
    EXPECT_EQ(facade->typingDisplayNamesFor(4), c.shownNames);
  }
}

// After one walk the whole list follows the events: each changes its room in place (a new
// message moves the room to the top), a new room comes from the head of the list, and only a
// reconnection of the event stream walks again.
TEST_F(RoomsFacade, EventsChangeTheKeptListInPlaceWithoutWalkingIt) {
  // Two pages make 400 rooms. The page count is compared again near the end, so any event that
  // caused a walk would raise it above 2.
  servePages(2, false);
  auto before = run(facade->listAll(false));
  ASSERT_EQ(before->size(), 400u);
  ASSERT_EQ(pageCursors.size(), 2u);
  int ticks = 0;
  auto tickSub = facade->listTick().changes().listen([&ticks](const int&) { ++ticks; });
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : *facade->liveList(false)) out.push_back(r.id);
    return out;
  };
  const auto room = [&](std::int64_t id) {
    for (const auto& r : *facade->liveList(false)) {
      if (r.id == id) return r;
    }
    // Stands for a room that is not in the list: its id is 0, which no room here has.
    return RoomSummary{};
  };
  const auto message = [&](std::int64_t roomId, std::string from, std::int64_t micros) {
    MessengerEvent e = event(MessengerEventType::messageCreated, roomId);
    proto::MessengerMessage m;
    m.roomId = roomId;
    m.body = "hello from " + from;
    m.senderMatrixUserId = from;
    m.serverTimestamp = proto::Timestamp::fromMicros(micros);
    e.message = m;
    bus->events().publish(e);
    sched.flush();
  };

  // Room 300 came from the second page, so its move to the front shows that the whole kept list is
  // handled and not just its head.
  message(300, "@ann:kiv", 1'000);
  EXPECT_EQ(ids().front(), 300);
  EXPECT_EQ(room(300).lastMessagePreview, "hello from @ann:kiv");
  EXPECT_EQ(room(300).unreadCount, 1);
  message(300, "@me:kiv", 2'000);
  EXPECT_EQ(room(300).unreadCount, 1) << "one's own message is read";
  // The time 1,500 lies before the 2,000 of the message already shown, so neither the preview nor
  // the place of the room may change.
  message(300, "@ann:kiv", 1'500);
  EXPECT_EQ(room(300).lastMessagePreview, "hello from @me:kiv") << "an older message changes nothing";

  MessengerEvent unread = event(MessengerEventType::roomUnreadChanged, 300);
  unread.unreadCount = 0;
  bus->events().publish(unread);
  EXPECT_EQ(room(300).unreadCount, 0);

  MessengerEvent left = event(MessengerEventType::membershipLeft, 7);
  left.membershipMatrixUserId = "@me:kiv";
  bus->events().publish(left);
  MessengerEvent other = event(MessengerEventType::membershipLeft, 8);
  other.membershipMatrixUserId = "@ann:kiv";
  bus->events().publish(other);
  // Only the departure of "@me:kiv" removes a room, which brings 400 down to 399; room 8 stays
  // because someone else left it.
  EXPECT_EQ(ids().size(), 399u);
  EXPECT_EQ(room(7).id, 0) << "the room the user left is gone";
  EXPECT_EQ(room(8).id, 8);

  // A change the event does not spell out: that room's details from the server.
  detailsAnswer = [](std::int64_t id) {
    RoomDetails d = details(id);
    d.name = "Renamed";
    d.muted = true;
    return d;
  };
  MessengerEvent muted = event(MessengerEventType::roomMembershipUpdated, 20);
  muted.membershipChangedField = "mutedUntil";
  bus->events().publish(muted);
  sched.flush();
  EXPECT_EQ(getCalls, (std::vector<std::int64_t>{20}));
  EXPECT_EQ(room(20).name, "Renamed");
  EXPECT_TRUE(room(20).muted);

  // A new room: the head of the list has it.
  listAnswer = [](const RoomListQuery&) { return Rooms{roomRow(900), roomRow(1)}; };
  bus->events().publish(event(MessengerEventType::roomCreated, 900));
  sched.flush();
  EXPECT_EQ(ids().front(), 900);
  EXPECT_EQ(ids().size(), 400u);
  ASSERT_EQ(listQueries.size(), 1u);
  EXPECT_EQ(listQueries[0].limit, KivMessengerRooms::kDefaultListLimit);

  EXPECT_EQ(pageCursors.size(), 2u) << "no event walked the list";
  // The six changes are two messages, the unread count, the room that was left, the renamed room
  // and the new one. The older message and the other member's departure change nothing and give no
  // tick.
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(run(facade->listAll(false)).get(), facade->liveList(false).get());

  // Events missed while the stream was down: the list is walked again.
  bus->connectionStateStream().publish(MessengerConnectionState::reconnecting);
  // Losing the connection keeps the list, so there is still something to show. It is dropped when
  // the stream is healthy again, since events may have been missed, and the next listAll reads
  // both pages anew: 2 and 2 make 4.
  EXPECT_TRUE(facade->liveList(false));
  bus->connectionStateStream().publish(MessengerConnectionState::healthy);
  EXPECT_FALSE(facade->liveList(false));
  EXPECT_EQ(ticks, 7);
  run(facade->listAll(false));
  EXPECT_EQ(pageCursors.size(), 4u);
  tickSub.cancel();
}

// A change to one room of the kept list makes that room anew and shares every other room with
// the list before, which still shows the room as it was: a list once handed out never changes.
TEST_F(RoomsFacade, AChangeToOneRoomSharesTheOtherRoomsWithTheListBefore) {
  servePages(2, false);
  run(facade->listAll(false));
  const MessengerEvent message = messageCreated(150, "news", 5'000);
  MessengerEvent unread = event(MessengerEventType::roomUnreadChanged, 150);
  unread.unreadCount = 42;
  struct Case {
    const char* what;
    MessengerEvent event;
    std::function<bool(const RoomSummary&)> changed;
  };
  const Case cases[] = {
      {"a message", message, [](const RoomSummary& r) { return r.lastMessagePreview == "news"; }},
      {"an unread count", unread, [](const RoomSummary& r) { return r.unreadCount == 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = facade->liveList(false);
    ASSERT_TRUE(before);
    // Addresses are compared, not values: an equal copy of a room would pass a comparison by value
    // and still cost the copy. They stay meaningful because `before` keeps the old rooms alive
    // during the check.
    std::map<std::int64_t, const RoomSummary*> held;
    for (const RoomSummary& room : *before) held[room.id] = &room;
    bus->events().publish(c.event);
    sched.flush();
    const auto after = facade->liveList(false);
    ASSERT_NE(after, before);
    ASSERT_EQ(after->size(), before->size());
    for (const RoomSummary& room : *after) {
      if (room.id == 150) {
        EXPECT_TRUE(c.changed(room));
        EXPECT_NE(&room, held.at(150));
      } else {
        ASSERT_EQ(&room, held.at(room.id)) << "room " << room.id << " was copied";
      }
    }
    EXPECT_FALSE(c.changed(*held.at(150))) << "the list before changed";
  }
}

// Messages in a row remake the kept list each time: once the screens let a list go, the next
// one is made in its block (no fresh block per message for a list of thousands), and the rooms
// it held go with it, so the room as it was before a message is not kept alive.
TEST_F(RoomsFacade, KeptListsMadePerMessageReuseTheBlockOfTheListLetGo) {
  // The order of the steps matters. While `first` is held, the list made at 6,000 cannot use its
  // block. Once it is released, the room it alone still held is freed, and the list made at 7,000
  // is built in that same block.
  servePages(2, false);
  run(facade->listAll(false));
  const auto say = [this](std::int64_t micros) {
    bus->events().publish(messageCreated(150, "news " + std::to_string(micros), micros));
    sched.flush();
  };
  say(5'000);
  auto first = facade->liveList(false);
  // Kept for comparison only: the list behind this pointer is released further down, so it must
  // not be read through.
  const void* block = first->rows().data();
  // A weak pointer watches the room without keeping it alive, so it shows exactly when the last
  // list that holds this version lets it go.
  std::weak_ptr<const RoomSummary> roomBefore = first->row(0);
  ASSERT_EQ(first->front().id, 150);
  say(6'000);
  EXPECT_FALSE(roomBefore.expired()) << "the list handed out still holds it";
  first.reset();
  EXPECT_TRUE(roomBefore.expired()) << "the room as it was goes with the last list that held it";
  say(7'000);
  const auto third = facade->liveList(false);
  EXPECT_EQ(third->rows().data(), block);
  EXPECT_EQ(third->front().lastMessagePreview, "news 7000");
  EXPECT_EQ(third->size(), 400u);
}

// A pin and "close until reply" are in a room's summary only (its details lack them), as may
// be a change that names no field: the summary comes from the head of the list, and rooms
// further down wait a moment for one walk shared by every such change heard meanwhile.
TEST_F(RoomsFacade, MembershipChangesTheDetailsLackTakeTheRoomsSummary) {
  servePages(2, false);
  run(facade->listAll(false));
  const auto room = [&](std::int64_t id) {
    for (const auto& r : *facade->liveList(false)) {
      if (r.id == id) return r;
    }
    return RoomSummary{};
  };
  const proto::Timestamp at = proto::Timestamp::fromMicros(5'000, true);
  // The answer for the head of the list has the pin on room 2 and the flag on room 3. Rooms 300
  // and 301 are not in it, which sends them down the slower path with the delay.
  listAnswer = [at](const RoomListQuery&) {
    Rooms head = rooms(1, 3);
    head[1].pinnedAt = at;
    head[2].dismissedUntilMessage = true;
    return head;
  };
  const auto membership = [&](std::int64_t roomId, std::optional<std::string> field) {
    MessengerEvent e = event(MessengerEventType::roomMembershipUpdated, roomId);
    e.membershipChangedField = std::move(field);
    bus->events().publish(e);
  };
  membership(2, "pinnedAt");
  membership(3, std::nullopt);
  sched.flush();
  // No details were requested: they could not have shown the change, so the summaries had to come
  // from the list call.
  EXPECT_TRUE(getCalls.empty());
  EXPECT_EQ(room(2).pinnedAt, std::optional(at));
  EXPECT_EQ(room(3).dismissedUntilMessage, std::optional(true));

  membership(300, "pinnedAt");
  // The second change comes halfway through the delay and does not start it again: one half, the
  // other half less 1 ms and then 1 ms make up the delay counted from the first change.
  sched.advance(KivMessengerRooms::kRewalkDelay / 2);
  membership(301, "dismissedUntilMessage");
  sched.advance(KivMessengerRooms::kRewalkDelay / 2 - 1ms);
  EXPECT_TRUE(facade->liveList(false)) << "kept for a moment";
  sched.advance(1ms);
  EXPECT_FALSE(facade->liveList(false));
  // Waits past the point where a delay of its own for room 301 would have run out, so a second
  // walk would show up in the page count.
  sched.advance(KivMessengerRooms::kRewalkDelay * 2);
  run(facade->listAll(false));
  EXPECT_EQ(pageCursors.size(), 4u) << "one walk for both rooms";
}

// 53 pages are 10,600 rooms. The walk stops after 50 pages with 10,000 and remembers where it
// stopped; one call to loadMoreRooms then reads the three remaining pages. Further calls make no
// request, because the last page had no cursor.
TEST_F(RoomsFacade, RoomsPastThePageCapArePagedInOnRequest) {
  servePages(53, false);
  auto first = run(facade->listAll(false));
  EXPECT_EQ(first->size(), 10'000u);
  EXPECT_TRUE(facade->hasMoreRooms(false));
  EXPECT_FALSE(facade->hasMoreRooms(true));
  run(facade->loadMoreRooms());
  EXPECT_FALSE(facade->hasMoreRooms(false));
  const auto all = facade->liveList(false);
  ASSERT_EQ(all->size(), 10'600u);
  EXPECT_EQ(all->back().id, 10'600);
  EXPECT_EQ(pageCursors.size(), 53u);
  run(facade->loadMoreRooms());
  EXPECT_EQ(pageCursors.size(), 53u) << "nothing more to ask for";
}

// Covers what can still arrive after dispose: an event from the bus, and the answer to a list call
// made before it. The call must end for its caller, but neither may fill the caches again.
TEST_F(RoomsFacade, DisposeEmptiesTheCachesAndNoEventOrLateAnswerReachesIt) {
  run(facade->list());
  run(facade->get(3));
  MessengerEvent typing = event(MessengerEventType::typingChanged, 4);
  typing.typingMatrixUserIds = std::vector<std::string>{"@a:kiv"};
  bus->events().publish(typing);
  holdList = true;
  // Makes the next list() go to the server; otherwise the cached list would answer it and no call
  // would be open during dispose.
  facade->invalidate();
  auto late = capture(facade->list());

  run(facade->dispose());
  EXPECT_TRUE(facade->isDisposed());
  EXPECT_FALSE(facade->hasListCache());
  EXPECT_TRUE(facade->detailsCacheOrder().empty());
  EXPECT_TRUE(facade->typingMatrixUserIdsFor(4).empty());
  EXPECT_TRUE(facade->typingTick().isDisposed());

  bus->events().publish(typing);
  EXPECT_TRUE(facade->typingMatrixUserIdsFor(4).empty());
  held.back().complete(rooms(1, 2));
  sched.flush();
  ASSERT_TRUE(late->done);
  EXPECT_EQ((*late->value)->size(), 2u) << "the caller still gets its answer";
  EXPECT_FALSE(facade->hasListCache()) << "but the disposed facade keeps nothing";
  // The facade may go before its late calls end.
  holdList = true;
  auto orphan = capture(facade->list());
  // The facade is destroyed with a call still open, so the rest of that call must manage without
  // it. TearDown sees the null pointer and skips its own dispose.
  facade.reset();
  held.back().complete(rooms(1, 1));
  sched.flush();
  EXPECT_TRUE(orphan->done);
}

#if defined(__linux__)
// The address ranges of this process that carry the large-page hint, within [from, to).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> hintedRanges(std::uintptr_t from, std::uintptr_t to) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (const auto& m : qv::test::largePageHintedMappings()) {
    // Keeps the mappings that overlap [from, to) and cuts them to it, since the system may join
    // neighbouring memory with equal flags into one mapping that reaches beyond the block.
    if (m.to > from && m.from < to) ranges.emplace_back(std::max(m.from, from), std::min(m.to, to));
  }
  return ranges;
}

// The hint covers exactly the whole large pages inside the block: never a byte of memory around
// it (a neighbour's pages would turn resident whole), nothing for a block inside one large page.
TEST(LargePageHint, CoversTheWholeLargePagesInsideTheBlockOnly) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good())
    GTEST_SKIP() << "this kernel has no large pages";
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  constexpr std::size_t kMapped = 16 << 20;
  void* mapped = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Rounds up to the next multiple of 2 MiB. That uses up less than 2 MiB of the 16 MiB mapped, so
  // the longest case, which ends a little above 6 MiB, still fits.
  const auto base = (reinterpret_cast<std::uintptr_t>(mapped) + kLarge - 1) & ~(kLarge - 1);
  struct Case {
    const char* what;
    std::uintptr_t offset;  // from a large page's start
    std::size_t bytes;
    std::uintptr_t hintedFrom;  // offsets; equal: nothing hinted
    std::uintptr_t hintedTo;
  };
  const Case cases[] = {
      {"aligned, whole pages", 0, 2 * kLarge, 0, 2 * kLarge},
      {"odd start and end", 16, 3 * kLarge + 4096, kLarge, 3 * kLarge},
      {"ends one byte short of a page", 0, 2 * kLarge - 1, 0, kLarge},
      {"inside one large page", 4096, kLarge - 8192, 0, 0},
      {"across one boundary, no whole page", kLarge / 2, kLarge, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh mapping per case, so no earlier hint shows.
    ASSERT_EQ(mmap(mapped, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              mapped);
    // The start is rounded up and the end down to whole large pages. From 16 to 6 MiB + 4,112 that
    // leaves 2 MiB to 6 MiB; from 1 MiB to 3 MiB both ends meet at 2 MiB, and nothing is left to
    // hint.
    adviseLargePages(reinterpret_cast<void*>(base + c.offset), c.bytes);
    const auto hinted = hintedRanges(reinterpret_cast<std::uintptr_t>(mapped),
                                     reinterpret_cast<std::uintptr_t>(mapped) + kMapped);
    // Equal offsets mark a case without a hint. It has to leave the loop body here, as there is no
    // first range to look at below.
    if (c.hintedFrom == c.hintedTo) {
      EXPECT_TRUE(hinted.empty());
      continue;
    }
    ASSERT_EQ(hinted.size(), 1u);
    EXPECT_EQ(hinted[0].first, base + c.hintedFrom);
    EXPECT_EQ(hinted[0].second, base + c.hintedTo);
  }
  munmap(mapped, kMapped);
}
#endif

}  // namespace
}  // namespace kiv::messenger::testing
