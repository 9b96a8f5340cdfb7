// The chat list controller on virtual time, over the real rooms facade with fake server slots
// and, where the first load shows cached rooms, a real offline cache.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/cache_database.h"
#include "cache/messenger_cache_store.h"
#include "cache_test_support.h"
#include "chatlist/chats_list_controller.h"
#include "events/messenger_event_bus.h"
#include "rooms/kiv_messenger_rooms.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using async::testing::capture;
using proto::MessengerEvent;
using proto::RoomSummary;
using ListedRooms = std::vector<RoomSummary>;
using Kind = ChatsListState::Kind;

constexpr std::int64_t kListOwner = 7;

// The unread count starts at 3 so that marking a room read gives a visible change to 0, and an
// untouched room can be told by its 3.
RoomSummary listedRoom(std::int64_t id, bool archived = false) {
  RoomSummary r;
  r.id = id;
  r.name = "Room " + std::to_string(id);
  r.archived = archived;
  r.roomType = proto::RoomType::group;
  r.unreadCount = 3;
  return r;
}

// Turns a completion into the task a slot has to return. The completion is taken by value and
// shares its outcome with the copy a test keeps, so completing the held copy later resumes this
// coroutine.
template <class T>
QCoro::Task<T> listAnswer(async::Completion<T> reply) {
  T value = co_await reply;
  co_return value;
}
QCoro::Task<> doneOf(async::Completion<> reply) { co_await reply; }

// What one published state showed.
struct Seen {
  // Serves as an identity to compare with other states; it is not dereferenced, since the state
  // may be gone by the time a test looks.
  const ChatsListState* object;
  Kind kind;
  bool fromCache;
  std::vector<std::int64_t> ids;  // empty for no list
  // Tells a state with no list from one with an empty list, as ids is empty in both cases.
  bool hasRooms;
  // Kept so that a test can still look into the rooms of a state that has since been replaced.
  RoomList rooms;
};

// Writes the states as one comparable string: L loading, C ready from cache, R ready from the
// server, E error. Cached room 7 followed by an error without rooms gives "C[7,] E[-] "; an empty
// list would be "R[] ". The comma after each id and the space after each state belong to the
// expected text.
std::string describe(const std::vector<Seen>& seen) {
  std::string out;
  for (const auto& s : seen) {
    out += s.kind == Kind::loading ? "L" : s.kind == Kind::ready ? (s.fromCache ? "C" : "R") : "E";
    out += "[";
    for (auto id : s.ids) out += std::to_string(id) + ",";
    out += s.hasRooms ? "]" : "-]";
    out += " ";
  }
  return out;
}

// Wires a controller to a real facade whose server calls end in the lambdas below. Tests steer
// those with the hold and fail flags, push events in by hand and read the outcome from published.
// All timers run on sched, so nothing happens later until a test flushes or advances it.
class ChatsList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each upstream the bus opens becomes a new element of a deque, which leaves the earlier
    // stream controllers in place when it grows.
    bus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; },
        [](std::exception_ptr) {}, [](std::exception_ptr) {}, busStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
    facade = KivMessengerRooms::attachWithRpcs(fakeRpcs(), *bus, environment());
    // Answers a page in one of three ways: held for releasePages(), failed at once, or completed
    // at once with serverRooms. Holding wins when both flags are set. The call is counted before
    // the choice, so held and failed calls show in pageCalls too.
    facade->setRoomPageRpc([this](RoomListQuery q) -> QCoro::Task<proto::RoomListPage> {
      ++pageCalls;
      archivedAsked.push_back(q.includeArchived.value_or(false));
      async::Completion<proto::RoomListPage> reply;
      if (holdPages) {
        heldPages.push_back(reply);
      } else if (failPages) {
        reply.fail(std::make_exception_ptr(std::runtime_error("server down")));
      } else {
        proto::RoomListPage page;
        // The whole list goes into one page, whatever filter the query asked for, so pageCalls
        // counts list loads.
        page.rooms = serverRooms;
        reply.complete(std::move(page));
      }
      return listAnswer(reply);
    });
    makeController();
  }

  // Builds a controller that listens to the fixture's own events and sessionStates, not to the bus
  // the facade is attached to. An event published by a test therefore starts a controller run
  // without telling the facade anything; tests that want a server call have to invalidate the
  // facade themselves.
  void makeController() {
    controller = std::make_unique<ChatsListController>(
        [this](std::function<void(const MessengerEvent&)> fn) { return events.listen(fn); },
        *facade,
        [this](std::function<void(const MessengerSessionState&)> fn) {
          return sessionStates.listen([fn](const MessengerSessionState& s) { fn(s); });
        },
        &sched);
    QObject::connect(controller.get(), &ChatsListController::changed, [this] {
      const auto& s = controller->state();
      Seen seen{s.get(), s->kind(), false, {}, s->rooms() != nullptr, s->rooms()};
      if (s->kind() == Kind::ready) seen.fromCache = static_cast<const ChatsListReady&>(*s).fromCache;
      if (s->rooms()) {
        for (const auto& r : *s->rooms()) seen.ids.push_back(r.id);
      }
      // A repeated notice for the same state object adds nothing to published but still raises
      // notifications. Tests use the first to check what was shown and the second to check for
      // complete silence.
      if (seen.object != lastObject) published.push_back(seen);
      lastObject = seen.object;
      ++notifications;
    });
  }

  // Takes things down in order of dependence. The controller stops first, then the held calls are
  // failed so that the coroutines waiting on them can end, and the flush runs what that posted.
  // The facade goes before the store, to which it has a plain pointer, and before the bus it is
  // attached to.
  void TearDown() override {
    if (controller) controller->dispose();
    for (auto& c : heldPages) c.fail(std::make_exception_ptr(async::StateError("test over")));
    for (auto& c : heldWrites) c.fail(std::make_exception_ptr(async::StateError("test over")));
    sched.flush();
    controller.reset();
    await(facade->dispose());
    facade.reset();
    if (store) await(store->close());
    await(bus->dispose());
  }

  // The session manager and client getters throw, so a facade call without a fake slot ends in an
  // error instead of reaching a network. The room action cases count on this for pin, unpin,
  // dismiss and others.
  KivMessengerRoomsEnvironment environment() {
    KivMessengerRoomsEnvironment env;
    env.sessionManager = []() -> std::shared_ptr<MessengerSessionManager> {
      throw async::StateError("no session manager in this test");
    };
    env.client = []() -> std::shared_ptr<rpc::Client> { throw async::StateError("no client"); };
    env.reportError = [](std::exception_ptr, const ErrorTags&) {};
    env.scheduler = &sched;
    return env;
  }

  // Shared by the room write slots: notes the call, then holds, refuses or accepts it. As with
  // pages, holding wins over failing, so holdWrites must be off again before failWrites has any
  // effect.
  QCoro::Task<> write(std::string what) {
    writes.push_back(what);
    async::Completion<> reply;
    if (holdWrites) {
      heldWrites.push_back(reply);
    } else if (failWrites) {
      reply.fail(std::make_exception_ptr(std::runtime_error("refused")));
    } else {
      reply.complete();
    }
    return doneOf(reply);
  }

  KivMessengerRoomsRpcs fakeRpcs() {
    KivMessengerRoomsRpcs r;
    // This slot has no rooms to give; the lists the tests look at come from the page slot set in
    // SetUp().
    r.listRooms = [](RoomListQuery) -> QCoro::Task<ListedRooms> { co_return ListedRooms{}; };
    r.archiveRoom = [this](std::int64_t id) { return write("archive " + std::to_string(id)); };
    r.unarchiveRoom = [this](std::int64_t id) { return write("unarchive " + std::to_string(id)); };
    r.leaveRoom = [this](std::int64_t id) { return write("leave " + std::to_string(id)); };
    r.unmuteRoom = [this](std::int64_t id) { return write("unmute " + std::to_string(id)); };
    r.muteRoom = [this](std::int64_t id, std::optional<proto::Timestamp> until,
                        std::optional<std::int64_t>) {
      // Kept apart from the written text so that a test can compare the exact end of the mute.
      mutedUntil = until;
      return write("mute " + std::to_string(id));
    };
    r.getAvailableProducts = [this] {
      ++productCalls;
      async::Completion<std::vector<proto::Product>> reply;
      reply.complete(std::vector<proto::Product>{});
      return listAnswer(reply);
    };
    return r;
  }

  // Opens a real store in the temporary directory, fills it and lends it to the facade. Must run
  // before the controller's first load, which is when the cached rooms are read. The fixture keeps
  // ownership.
  void openStoreWith(const ListedRooms& cached) {
    ASSERT_TRUE(dir.isValid());
    store = await(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("chats"), kListOwner));
    ASSERT_NE(store, nullptr);
    await(store->putRooms(cached));
    facade->cacheStore = store.get();
  }

  // Lets the controller's cache read answer: a read queued behind it on the store's worker
  // answers after it.
  void afterCacheRead() {
    await(store->getRooms(false, 1));
    sched.flush();
  }

  // Lets the cache read and posted work finish.
  void settle(const std::function<bool()>& until) {
    ASSERT_TRUE(async::testing::runUntil(until));
    sched.flush();
  }

  // Starts a task and runs the work already due, without moving virtual time. A task that waits
  // for neither a held reply nor a timer is done on return; otherwise the outcome fills in later.
  template <class T>
  std::shared_ptr<async::testing::Outcome<T>> start(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    sched.flush();
    return out;
  }

  // Answers the calls held so far with serverRooms as it is now, not as it was when they were
  // made. The list is swapped out first because an answer can start another run, whose call is
  // held in turn; that one needs a second releasePages().
  void releasePages(bool fail = false) {
    auto pending = std::exchange(heldPages, {});
    for (auto& c : pending) {
      if (fail) {
        c.fail(std::make_exception_ptr(std::runtime_error("server down")));
      } else {
        proto::RoomListPage page;
        page.rooms = serverRooms;
        c.complete(page);
      }
    }
    sched.flush();
  }

  // Brings the controller to its first server list and forgets the states shown on the way, so
  // that published holds just what the test causes next. Needs holdPages and failPages to be off.
  void ready() {
    controller->init();
    sched.flush();
    ASSERT_EQ(controller->state()->kind(), Kind::ready);
    published.clear();
  }

  // Declared ahead of the bus, facade and controller that are given its address, so it is
  // destroyed after them.
  async::VirtualScheduler sched;
  async::Broadcast<MessengerSessionState> busStates;
  async::Broadcast<MessengerSessionState> sessionStates;
  async::Broadcast<MessengerEvent> events;
  std::deque<async::StreamController<MessengerEvent>> upstreams;
  std::unique_ptr<MessengerEventBus> bus;
  std::unique_ptr<KivMessengerRooms> facade;
  std::unique_ptr<ChatsListController> controller;
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;

  // Room 3 is archived, yet the tests expect it under the active filter: with that filter the
  // controller shows what the server sent and does not drop archived rooms itself.
  ListedRooms serverRooms = {listedRoom(1), listedRoom(2), listedRoom(3, true)};
  int pageCalls = 0;
  std::vector<bool> archivedAsked;
  bool holdPages = false;
  bool failPages = false;
  std::vector<async::Completion<proto::RoomListPage>> heldPages;
  std::vector<std::string> writes;
  bool holdWrites = false;
  bool failWrites = false;
  std::vector<async::Completion<>> heldWrites;
  std::optional<proto::Timestamp> mutedUntil;
  int productCalls = 0;
  std::vector<Seen> published;
  // Identity of the last state seen, used to spot repeated notices. It has to be cleared when a
  // new controller is made, as a new state could be allocated at an old address.
  const ChatsListState* lastObject = nullptr;
  int notifications = 0;
};

// ---- first load

TEST_F(ChatsList, FirstLoadWithEmptyCacheStaysLoadingUntilTheServerAnswers) {
  // The store is present but has no rooms, and an empty cache must not be shown as an empty list.
  openStoreWith({});
  holdPages = true;
  controller->init();
  // Checked without a flush: init() asks for the page directly, before the cache has answered.
  EXPECT_EQ(pageCalls, 1);
  afterCacheRead();
  EXPECT_EQ(controller->state()->kind(), Kind::loading);
  releasePages();
  EXPECT_EQ(describe(published), "R[1,2,3,] ");
}

TEST_F(ChatsList, FirstLoadShowsCachedRoomsThenTheServerList) {
  // Ids 7 and 8 do not occur in serverRooms, so the description shows which source a list came
  // from.
  openStoreWith({listedRoom(7), listedRoom(8)});
  holdPages = true;
  controller->init();
  afterCacheRead();
  releasePages();
  EXPECT_EQ(describe(published), "C[7,8,] R[1,2,3,] ");
}

TEST_F(ChatsList, FirstLoadAsksTheServerWhileTheCacheIsReadAndALateCacheShowsNothing) {
  openStoreWith({listedRoom(7), listedRoom(8)});
  // The cache's worker is held busy, so its read answers only once the server has.
  std::mutex gate;
  // Locked by the test before the job below is posted, so the store's worker blocks on it until
  // closed.unlock().
  std::unique_lock<std::mutex> closed(gate);
  const QString path = QFileInfo(QDir(dir.path()).filePath(
                                     MessengerCacheStore::databaseFileName(QStringLiteral("chats"))))
                           .absoluteFilePath();
  // The path is built the way the store builds its own, to reach the same database and so the same
  // worker. The cache read queues behind this job.
  resolveCacheDatabaseFactory().databaseFor(path.toStdString())->post([&gate](Connection*) {
    std::lock_guard<std::mutex> wait(gate);
  });
  holdPages = true;
  controller->init();
  EXPECT_EQ(pageCalls, 1);
  releasePages();
  EXPECT_EQ(describe(published), "R[1,2,3,] ");
  // Must come before afterCacheRead(), which waits for a read on the blocked worker and would not
  // return.
  closed.unlock();
  afterCacheRead();
  EXPECT_EQ(describe(published), "R[1,2,3,] ");
}

TEST_F(ChatsList, CachedRoomsWithFailingServerEndInAnErrorWithoutRooms) {
  openStoreWith({listedRoom(7)});
  holdPages = true;
  controller->init();
  afterCacheRead();
  releasePages(true);
  // The error keeps the rooms the run began with (none), not the cached ones of the same run.
  EXPECT_EQ(describe(published), "C[7,] E[-] ");
}

TEST_F(ChatsList, ArchivedFilterAppliesToCachedAndServerRooms) {
  openStoreWith({listedRoom(7), listedRoom(8, true)});
  // The fake server sends room 1 although it is not archived, so the expected "R[2,]" shows that
  // the filter is also applied to what the server returns.
  serverRooms = {listedRoom(1), listedRoom(2, true)};
  holdPages = true;
  // Changing the filter schedules a refresh, which is the first run here.
  controller->setFilter(ChatsListFilter::archived);
  afterCacheRead();
  releasePages();
  // The filter change itself notifies at once: still loading, or already the cached rooms when
  // the cache's worker answered before the notice (it does on a loaded machine).
  const std::string seen = describe(published);
  EXPECT_TRUE(seen == "L[-] C[8,] R[2,] " || seen == "C[8,] R[2,] ") << seen;
  EXPECT_EQ(archivedAsked, std::vector<bool>{true});
}

// ---- later runs

TEST_F(ChatsList, FailingRunAfterSuccessRepublishesThenErrsWithTheOldRooms) {
  ready();
  failPages = true;
  // Without this the run would be answered from the facade's kept list and would not meet the
  // failing server.
  facade->invalidate();
  events.publish(MessengerEvent{});
  sched.flush();
  // The run first shows the rooms it has, marked as cached, and then the error, which carries the
  // same rooms. Folders and rows are still built from them.
  EXPECT_EQ(describe(published), "C[1,2,3,] E[1,2,3,] ");
  EXPECT_EQ(controller->folders()->front().rooms, 3);
  EXPECT_FALSE(controller->rootRows()->empty());
}

TEST_F(ChatsList, RetriesBackOffAndASuccessResetsThem) {
  failPages = true;
  controller->init();
  sched.flush();
  std::vector<std::chrono::milliseconds> waits;
  // The first load has already failed, so each round takes the delay then pending, moves time by
  // exactly that much and expects one more failed call. The fourth and fifth waits are both 60 s,
  // where the delay stops growing.
  for (int i = 0; i < 5; ++i) {
    const int before = pageCalls;
    auto wait = sched.nextDelay();
    ASSERT_TRUE(wait);
    waits.push_back(*wait);
    sched.advance(*wait);
    EXPECT_EQ(pageCalls, before + 1);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 6s, 20s, 60s, 60s}));

  // An event does not touch the pending retry; a success drops it and restarts at 2 s.
  events.publish(MessengerEvent{});
  sched.flush();
  EXPECT_TRUE(controller->retryPending());
  failPages = false;
  auto wait = sched.nextDelay();
  sched.advance(*wait);
  EXPECT_FALSE(controller->retryPending());
  EXPECT_EQ(controller->retryAttempt(), 0);
  failPages = true;
  // Sends the next run to the server again, where it fails. The delay is back at 2 s, not 60 s,
  // because the success in between cleared the attempt count.
  facade->invalidate();
  events.publish(MessengerEvent{});
  sched.flush();
  EXPECT_EQ(sched.nextDelay(), std::optional<std::chrono::milliseconds>(2s));
}

TEST_F(ChatsList, TenEventsDuringARunCauseOneMoreRun) {
  holdPages = true;
  controller->init();
  sched.flush();
  // Ten events and two session changes arrive while the first run is held. Together they leave one
  // request for a further run, so runsStarted() ends at 2, not 13.
  for (int i = 0; i < 10; ++i) events.publish(MessengerEvent{});
  sessionStates.publish(MessengerSessionState::active);
  sessionStates.publish(MessengerSessionState::expired);
  EXPECT_EQ(pageCalls, 1);
  releasePages();
  EXPECT_EQ(controller->runsStarted(), 2);
  // The extra run finds the facade's kept list as it was: nothing new to show or ask for.
  EXPECT_EQ(describe(published), "R[1,2,3,] ");
  EXPECT_EQ(pageCalls, 1);
}

TEST_F(ChatsList, RefreshDuringARunDropsTheCachesAndReturnsAfterTheExtraRun) {
  ready();
  holdPages = true;
  events.publish(MessengerEvent{});  // the facade's kept list: no server call
  sched.flush();
  EXPECT_EQ(pageCalls, 1);
  // Time alone does not send a run to the server; after 31 s the kept list still answers, and the
  // call comes once invalidate() has dropped it.
  sched.advance(31s);
  events.publish(MessengerEvent{});
  sched.flush();
  EXPECT_EQ(pageCalls, 1) << "the kept list does not age";
  facade->invalidate();
  events.publish(MessengerEvent{});
  sched.flush();
  ASSERT_EQ(heldPages.size(), 1u);
  // Asked for while the event's run is held, so it cannot be satisfied by that run, which began
  // earlier.
  auto refreshed = start(controller->refresh());
  EXPECT_FALSE(refreshed->done);
  releasePages();
  // The extra run went to the server although the first one had just filled the list cache.
  EXPECT_EQ(pageCalls, 3);
  EXPECT_FALSE(refreshed->done);
  releasePages();
  EXPECT_TRUE(refreshed->done);
}

TEST_F(ChatsList, DisposeWakesWaitersStopsRetriesAndPublishesNothing) {
  holdPages = true;
  controller->init();
  sched.flush();
  // The failed first load leaves a retry due in 2 s; the test needs it to have a run in progress
  // at the time of disposal.
  releasePages(true);
  ASSERT_TRUE(controller->retryPending());
  sched.advance(2s);  // the retry runs and is held
  ASSERT_EQ(heldPages.size(), 1u);
  auto waiting = start(controller->refresh());
  const int seen = notifications;
  // Disposed with a page call held and a refresh waiting. The refresh must end although its run
  // never does, or its caller would hang.
  controller->dispose();
  sched.flush();
  EXPECT_TRUE(waiting->done);
  releasePages();
  // Ten minutes is well past the longest retry delay of 60 s, so a retry that survived disposal
  // would show as a third page call.
  sched.advance(10min);
  EXPECT_EQ(notifications, seen);
  EXPECT_EQ(pageCalls, 2);
  EXPECT_TRUE(start(controller->refresh())->done);
}

// ---- room actions

struct ActionCase {
  const char* name;
  std::function<QCoro::Task<>(ChatsListController&)> run;
  // Decides what an action does to the row: archiving takes the room out of the active list but
  // leaves it in the archived one, and unarchiving does the reverse.
  ChatsListFilter filter;
  std::optional<std::vector<std::int64_t>> idsAfter;  // when the room leaves the list
  std::function<bool(const RoomSummary&)> changed;    // on room 2, when it stays
  bool viaSlot;  // the facade call goes through a fake slot (else it lacks a client and fails)
};

TEST_F(ChatsList, RoomActionsChangeTheListAtOnceAndRestoreItOnFailure) {
  // Each case acts on room 2, the middle one, so a wrong position or a touched neighbour shows. A
  // case sets either idsAfter, when the room goes, or changed, when it stays.
  const std::vector<ActionCase> cases = {
      {"leave", [](auto& c) { return c.leaveRoom(2); }, ChatsListFilter::active,
       std::vector<std::int64_t>{1, 3}, {}, true},
      {"dismiss", [](auto& c) { return c.dismissRoom(2); }, ChatsListFilter::active,
       std::vector<std::int64_t>{1, 3}, {}, false},
      {"archive (active)", [](auto& c) { return c.archiveRoom(2); }, ChatsListFilter::active,
       std::vector<std::int64_t>{1, 3}, {}, true},
      {"archive (archived)", [](auto& c) { return c.archiveRoom(2); }, ChatsListFilter::archived,
       std::nullopt, [](const RoomSummary& r) { return r.archived; }, true},
      {"unarchive (archived)", [](auto& c) { return c.unarchiveRoom(2); },
       ChatsListFilter::archived, std::vector<std::int64_t>{1, 3}, {}, true},
      {"unarchive (active)", [](auto& c) { return c.unarchiveRoom(2); }, ChatsListFilter::active,
       std::nullopt, [](const RoomSummary& r) { return !r.archived; }, true},
      {"pin", [](auto& c) { return c.pinRoom(2); }, ChatsListFilter::active, std::nullopt,
       [](const RoomSummary& r) { return r.pinnedAt && r.pinnedAt->millis() == 1'700'000'000'000; },
       false},
      {"unpin", [](auto& c) { return c.unpinRoom(2); }, ChatsListFilter::active, std::nullopt,
       [](const RoomSummary& r) { return !r.pinnedAt; }, false},
      {"mute", [](auto& c) { return c.muteRoom(2, 1h); }, ChatsListFilter::active, std::nullopt,
       [](const RoomSummary& r) { return r.muted; }, true},
      {"unmute", [](auto& c) { return c.unmuteRoom(2); }, ChatsListFilter::active, std::nullopt,
       [](const RoomSummary& r) { return !r.muted; }, true},
      {"markRead", [](auto& c) { return c.markRoomRead(2); }, ChatsListFilter::active,
       std::nullopt, [](const RoomSummary& r) { return r.unreadCount == 0; }, false},
      {"releaseSupportOperator", [](auto& c) { return c.releaseSupportOperator(2); },
       ChatsListFilter::active, std::nullopt,
       [](const RoomSummary& r) {
         return !r.supportOperatorRequestedAt && !r.supportOperatorRequestReason &&
                !r.supportAwaitingSince;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rooms are archived to match the case's filter, so that all three are listed before the
    // action.
    auto r2 = listedRoom(2, c.filter == ChatsListFilter::archived);
    // Unmute and unpin need a room that is muted or pinned to begin with; otherwise their check
    // would pass without any change. The name is compared as a std::string, since comparing the
    // pointers would not compare the text.
    r2.muted = c.name == std::string("unmute");
    if (c.name == std::string("unpin")) r2.pinnedAt = proto::Timestamp::fromMillisUtc(5);
    r2.supportOperatorRequestedAt = proto::Timestamp::fromMillisUtc(9);
    r2.supportOperatorRequestReason = "human";
    r2.supportAwaitingSince = proto::Timestamp::fromMillisUtc(9);
    auto r1 = listedRoom(1, c.filter == ChatsListFilter::archived);
    auto r3 = listedRoom(3, c.filter == ChatsListFilter::archived);
    serverRooms = {r1, r2, r3};
    controller->dispose();
    makeController();
    // The old controller's states are gone, and a new state at the same address would be taken for
    // a repeat and left out of published.
    lastObject = nullptr;
    controller->setFilter(c.filter);
    // Drops the list the facade kept from the previous case, along with the changes made to it, so
    // that this case's serverRooms are loaded.
    facade->invalidate();
    ready();
    const ChatsListState* before = controller->state().get();

    // Makes the cases with a slot fail; the others fail for want of a client. Either way two
    // states are expected: the changed list, then the earlier one.
    failWrites = true;
    auto out = start(c.run(*controller));
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->error) << "the failure reaches the caller";
    ASSERT_EQ(published.size(), 2u) << describe(published);
    const auto& optimistic = published[0];
    EXPECT_FALSE(optimistic.fromCache);
    if (c.idsAfter) {
      EXPECT_EQ(optimistic.ids, *c.idsAfter);
    } else {
      ASSERT_EQ(optimistic.ids, (std::vector<std::int64_t>{1, 2, 3}));
      EXPECT_TRUE(c.changed((*optimistic.rooms)[1]));
      EXPECT_EQ((*optimistic.rooms)[0].unreadCount, 3) << "other rooms are untouched";
    }
    EXPECT_EQ(published[1].object, before) << "the earlier state object comes back";
    failWrites = false;

    if (c.viaSlot) {
      // A held call: the change stands while it runs, and success keeps it.
      holdWrites = true;
      published.clear();
      auto held = start(c.run(*controller));
      const auto* optimisticState = controller->state().get();
      EXPECT_FALSE(held->done);
      for (auto& w : std::exchange(heldWrites, {})) w.complete();
      sched.flush();
      EXPECT_TRUE(held->done && !held->error);
      // Success does not leave the optimistic object in place: a new state follows, and the checks
      // below make sure it still shows the change.
      EXPECT_NE(controller->state().get(), optimisticState);
      // The facade's kept list took the change: the list stays as the action showed it.
      const auto& shown = *controller->state()->rooms();
      std::vector<std::int64_t> ids;
      for (const auto& r : shown) ids.push_back(r.id);
      if (c.idsAfter) {
        EXPECT_EQ(ids, *c.idsAfter);
      } else {
        ASSERT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
        EXPECT_TRUE(c.changed(shown[1]));
      }
      // Left on, it would win over failWrites in the next case, whose first action would then
      // never finish.
      holdWrites = false;
    }
  }
}

TEST_F(ChatsList, ActionsWhileLoadingOrInErrorDoNothing) {
  holdPages = true;
  controller->init();
  sched.flush();
  // There is no list to change yet, so the action ends at once and, as the empty writes show
  // below, calls no slot.
  EXPECT_TRUE(start(controller->archiveRoom(1))->done);
  releasePages(true);
  ASSERT_EQ(controller->state()->kind(), Kind::error);
  const auto* errorState = controller->state().get();
  EXPECT_TRUE(start(controller->leaveRoom(1))->done);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(controller->state().get(), errorState);
}

TEST_F(ChatsList, FailedActionAfterANewerListKeepsItAndLoadsAgain) {
  ready();
  holdWrites = true;
  auto archiving = start(controller->archiveRoom(2));
  // The action's change is in the kept list by now; dropping it makes the event's run fetch the
  // four rooms while the archive call is still open.
  facade->invalidate();
  serverRooms = {listedRoom(1), listedRoom(2), listedRoom(3), listedRoom(4)};
  events.publish(MessengerEvent{});
  sched.flush();
  const int runs = pageCalls;
  // Going back to the state from before the action would lose room 4, so the failure must leave
  // this object alone.
  const auto* newer = controller->state().get();
  ASSERT_EQ(controller->state()->rooms()->size(), 4u);
  for (auto& w : std::exchange(heldWrites, {})) {
    w.fail(std::make_exception_ptr(std::runtime_error("refused")));
  }
  sched.flush();
  ASSERT_TRUE(archiving->done);
  EXPECT_TRUE(archiving->error);
  EXPECT_NE(controller->state()->kind(), Kind::error);
  EXPECT_EQ(controller->state()->rooms()->size(), 4u) << "no stale list comes back";
  // The three runs are the first load, the event's and the one after the failure.
  EXPECT_EQ(controller->runsStarted(), 3) << "a refresh followed";
  EXPECT_EQ(controller->state().get(), newer) << "and found the newer list current";
  (void)runs;
}

TEST_F(ChatsList, MuteWithoutDurationMutesForeverAndDurationsCountFromNow) {
  ready();
  (void)start(controller->muteRoom(1));
  ASSERT_TRUE(mutedUntil);
  EXPECT_EQ(*mutedUntil, kMuteForever);
  (void)start(controller->muteRoom(1, 3600s));
  // Exact equality holds because starting a task flushes work but moves no virtual time: 3,600 s
  // is 3,600,000 ms after the same clock reading.
  EXPECT_EQ(mutedUntil->millis(), sched.systemMillis() + 3'600'000);
}

TEST_F(ChatsList, DerivedViewsAreSharedForTheSameState) {
  ready();
  auto folders = controller->folders();
  // Compares the pointers, not the contents: the views are built once per state and handed out
  // again.
  EXPECT_EQ(controller->folders(), folders);
  EXPECT_EQ(controller->rootRows(), controller->rootRows());
  // An unknown folder gives an empty list, not null, so the result can be used without a check.
  EXPECT_TRUE(controller->roomsInFolder("custom:99")->empty());
  EXPECT_EQ(controller->roomsInFolder("__all__")->size(), 3u);
  events.publish(MessengerEvent{});
  sched.flush();
  EXPECT_EQ(controller->folders(), folders) << "the same kept list: the same state";
  // The server sends the same rooms again, but a fresh load makes a new state, and the views are
  // rebuilt with it.
  facade->invalidate();
  events.publish(MessengerEvent{});
  sched.flush();
  EXPECT_NE(controller->folders(), folders);
}

TEST_F(ChatsList, SetFilterToTheCurrentOneChangesNothing) {
  ready();
  const int seen = notifications;
  // The controller starts with the active filter, so this is no change; pageCalls stays at the 1
  // from ready().
  controller->setFilter(ChatsListFilter::active);
  sched.flush();
  EXPECT_EQ(notifications, seen);
  EXPECT_EQ(pageCalls, 1);
}

TEST_F(ChatsList, ProductsLoadOnceAndFolderFailuresPropagateWithoutReload) {
  ready();
  auto first = start(controller->loadAvailableProducts());
  // The first load has finished by now, so the single call shows that its result is kept, not just
  // that two loads under way are joined.
  auto second = start(controller->loadAvailableProducts());
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(productCalls, 1);
  // The server's answer was an empty list; having a value means loaded, which differs from not yet
  // asked.
  EXPECT_TRUE(controller->products().has_value());
  // Folder operations are not wired here: the failure reaches the caller.
  auto created = start(controller->createChatFolder("Work"));
  ASSERT_TRUE(created->done);
  EXPECT_TRUE(created->error);
  // The failed creation must not trigger a reload of the folders, so they remain unset.
  EXPECT_FALSE(controller->customFolders().has_value());
}

}  // namespace
}  // namespace kiv::messenger::testing
