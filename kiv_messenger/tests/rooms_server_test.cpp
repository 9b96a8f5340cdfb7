// The rooms facade through the messenger runtime against the loopback test server on virtual
// time: the wire of every operation with its cache effect, the typed refusals, the order of the
// state errors, and the runtime's wiring of the facade.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "client/client.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/messenger_runtime.h"
#include "server_test_support.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using proto::Json;
using testserver::TestServer;
using testserver::TestServerOptions;

// Signs Ann in against the loopback server, where she shares the room "Team" with Bob and Cy, and
// gives the tests two facades over one client and session. rooms() is the runtime's own facade,
// for what depends on the runtime's event bus and wiring. quiet() hangs on a separate bus, so a
// change in its caches comes from the call under test. finish() runs a facade's task to its end,
// and wire() then turns the server's request log into strings, so a test clears the log just
// before the step it measures.
class RoomsServer : public ServerRuntimeFixture {
 protected:
  void SetUp() override {
    ServerRuntimeFixture::SetUp();
    // An ASSERT that fails in the base SetUp leaves only that function, so it has to be asked for
    // here; otherwise the lines below would use a half-built fixture.
    if (HasFatalFailure()) return;
    addAnnAndBob();
    cy = model().createAccount("cy@example.test", "password-cy", "cyd", "Cy", true).userId;
    group = model().addGroupRoom(ann, "Team", {bob, cy});

    signIn("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;

    // A facade on the runtime's client and session whose bus hears no server events, so the
    // server's echoes cannot change its caches while a test looks at them.
    quietBus = MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; },
        [](std::exception_ptr) {}, [](std::exception_ptr) {}, quietStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return quietUpstreams.emplace_back().stream(); }, EventBusOptions{.scheduler = &sched});
    MessengerRuntime* rt = runtime.get();
    KivMessengerRoomsEnvironment env;
    // Both lookups go through the runtime at call time instead of keeping the object they find
    // now. They run on the fixture's scheduler, so the facade's timeouts follow virtual time.
    env.sessionManager = [rt] { return rt->sessionManager(); };
    env.client = [rt] { return rt->sharedClient(); };
    env.scheduler = &sched;
    facade = KivMessengerRooms::attach(runtime->sharedClient(), *quietBus, env);
  }

  // The facade goes before the bus it is attached to, and both before the base class takes down
  // the runtime. The null checks cover a SetUp that returned early.
  void TearDown() override {
    if (facade) finish(facade->dispose());
    facade.reset();
    if (quietBus) finish(quietBus->dispose());
    ServerRuntimeFixture::TearDown();
  }
  KivMessengerRooms& rooms() { return runtime->rooms(); }
  KivMessengerRooms& quiet() { return *facade; }

  // The calls of the messenger endpoint since the last clearRecord, as "method {args}".
  std::vector<std::string> wire() {
    std::vector<std::string> out;
    for (const auto& r : server.http().requests()) {
      if (r.verb != "POST" || r.endpoint() != QStringLiteral("messenger")) continue;
      Json body = r.json();
      const std::string method = r.rpcMethod();
      // These four calls belong to the session, not to the rooms operations. Left in, they would
      // appear between the expected lines at moments no test controls.
      if (method == "setPresence" || method == "presenceHeartbeat" || method == "setUiLocale" ||
          method == "confirmDelivery")
        continue;
      // The method name moves to the front and the rest stays as it was sent, giving for example:
      // pinRoom {"roomId":7}. Tests compare the whole string, so the order of the arguments and an
      // explicit null count as part of the wire.
      body.erase("method");
      out.push_back(method + " " + body.dump());
    }
    return out;
  }

  async::Broadcast<MessengerSessionState> quietStates;
  // One controller for each upstream the bus asks for. Adding at the end of a deque leaves
  // references to the earlier controllers valid, which a vector would not promise.
  std::deque<async::StreamController<proto::MessengerEvent>> quietUpstreams;
  std::unique_ptr<MessengerEventBus> quietBus;
  std::unique_ptr<KivMessengerRooms> facade;
  testserver::UserId cy = 0;
  std::int64_t group = 0;
};

// Each row runs one operation on warm caches, then compares the requests it sent and what is left
// of the list and of two rooms' details.
TEST_F(RoomsServer, EveryOperationSendsItsWireArgumentsAndHasItsCacheEffect) {
  const std::string g = std::to_string(group);
  const std::string b = std::to_string(bob);
  const std::string c = std::to_string(cy);
  // The direct room holds a message and the room "Quiet" holds none, which gives markRoomRead its
  // two paths: with a message it looks up the latest one and sends markRead, without one it stops
  // after the lookup.
  const std::int64_t direct = model().addDirectRoom(ann, bob);
  model().postMessage(direct, bob, "hi");
  const std::int64_t empty = model().addGroupRoom(ann, "Quiet", {});
  const proto::Timestamp forever = kMuteForever;
  // Names what an operation drops: nothing, the details of its room, the list with those details,
  // the list alone, or the list with the details of every room.
  enum Effect { none, roomDetails, listAndRoom, listOnly, listAndAll };
  struct Row {
    std::string name;
    std::function<QCoro::Task<>(KivMessengerRooms&)> op;
    std::vector<std::string> wire;
    Effect effect;
    std::int64_t room;
  };
  // The rows share one server and run from top to bottom, so the order carries state: the unban
  // needs the ban before it, the unmute the mute. The expected strings are built here, before any
  // row runs, including the event id that markRead has to name.
  const std::vector<Row> rows = {
      {"renameRoom", [&](auto& r) { return r.renameRoom(group, "Crew"); },
       {"renameRoom {\"roomId\":" + g + ",\"newName\":\"Crew\"}"}, listAndRoom, group},
      {"setRoomCustomName", [&](auto& r) { return r.setRoomCustomName(group, "Mine"); },
       {"setRoomCustomName {\"roomId\":" + g + ",\"customName\":\"Mine\"}"}, listAndRoom, group},
      {"setParticipantsHidden", [&](auto& r) { return r.setParticipantsHidden(group, true); },
       {"setParticipantsHidden {\"roomId\":" + g + ",\"hidden\":true}"}, none, group},
      {"inviteToRoom (after a kick)",
       [&](auto& r) { return r.inviteToRoom(group, cy); },
       {"inviteToRoom {\"roomId\":" + g + ",\"targetMessengerUserId\":" + c + "}"}, roomDetails,
       group},
      {"kickUser", [&](auto& r) { return r.kickUser(group, cy); },
       {"kickUser {\"roomId\":" + g + ",\"targetMessengerUserId\":" + c + ",\"reason\":null}"},
       listAndRoom, group},
      {"banUser", [&](auto& r) { return r.banUser(group, cy); },
       {"banUser {\"roomId\":" + g + ",\"targetMessengerUserId\":" + c + ",\"reason\":null}"},
       listAndRoom, group},
      {"unbanUser", [&](auto& r) { return r.unbanUser(group, cy); },
       {"unbanUser {\"roomId\":" + g + ",\"targetMessengerUserId\":" + c + "}"}, none, group},
      {"setRoomMemberRole",
       [&](auto& r) { return r.setRoomMemberRole(proto::RoomMemberRole::admin, group, bob); },
       {"setRoomMemberRole {\"roomId\":" + g + ",\"targetMessengerUserId\":" + b +
        ",\"newRole\":\"admin\"}"},
       listAndRoom, group},
      {"setWriteBan", [&](auto& r) { return r.setWriteBan(false, group, bob); },
       {"setWriteBan {\"roomId\":" + g + ",\"targetMessengerUserId\":" + b +
        ",\"banned\":false,\"untilSeconds\":null}"},
       roomDetails, group},
      {"muteRoom forever", [&](auto& r) { return r.muteRoom(group, forever); },
       {"muteRoom {\"roomId\":" + g +
        ",\"mutedUntil\":\"9999-01-01T00:00:00.000Z\",\"muteForSeconds\":null}"},
       listAndRoom, group},
      {"unmuteRoom", [&](auto& r) { return r.unmuteRoom(group); },
       {"unmuteRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
      {"archiveRoom", [&](auto& r) { return r.archiveRoom(group); },
       {"archiveRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
      {"unarchiveRoom", [&](auto& r) { return r.unarchiveRoom(group); },
       {"unarchiveRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
      {"setRoomPinned true", [&](auto& r) { return r.setRoomPinned(group, true); },
       {"pinRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
      {"setRoomPinned false", [&](auto& r) { return r.setRoomPinned(group, false); },
       {"unpinRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
      {"markRoomRead", [&](auto& r) { return r.markRoomRead(direct); },
       {"listMessages {\"roomId\":" + std::to_string(direct) + ",\"fromToken\":null,\"limit\":1}",
        "markRead {\"roomId\":" + std::to_string(direct) + ",\"matrixEventId\":\"" +
            model().listMessages(ann, direct, std::nullopt, 1).messages[0].matrixEventId +
            "\",\"threadRootEventId\":null}"},
       listOnly, direct},
      {"markRoomRead without messages", [&](auto& r) { return r.markRoomRead(empty); },
       {"listMessages {\"roomId\":" + std::to_string(empty) + ",\"fromToken\":null,\"limit\":1}"},
       none, empty},
      {"setRoomAutoCleanupTtl 90 min",
       [&](auto& r) -> QCoro::Task<> {
         // The coroutine takes the facade and the id as parameters because its frame keeps
         // parameters, while captures live in the lambda object, a temporary that is gone once the
         // task has been returned. The wrapper also gives the row the plain Task<> that Row::op
         // asks for.
         return [](KivMessengerRooms& rr, std::int64_t id) -> QCoro::Task<> {
           // The TTL goes out in whole seconds: 90 minutes become 90 * 60 = 5400.
           auto t = rr.setRoomAutoCleanupTtl(id, std::chrono::minutes(90));
           co_await t;
         }(r, group);
       },
       {"setRoomAutoCleanupTtl {\"roomId\":" + g + ",\"ttlSeconds\":5400}"}, listAndAll, group},
      {"setRoomAutoCleanupTtl none",
       [&](auto& r) -> QCoro::Task<> {
         return [](KivMessengerRooms& rr, std::int64_t id) -> QCoro::Task<> {
           // No TTL is sent as an explicit null; the key stays in the request.
           auto t = rr.setRoomAutoCleanupTtl(id, std::nullopt);
           co_await t;
         }(r, group);
       },
       {"setRoomAutoCleanupTtl {\"roomId\":" + g + ",\"ttlSeconds\":null}"}, listAndAll, group},
      {"dismissRoom", [&](auto& r) { return r.dismissRoom(group); },
       {"dismissRoom {\"roomId\":" + g + "}"}, listAndRoom, group},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cy is a member from the start, so the invitation needs him out of the room first. The kick
    // comes before the caches are filled and the log is cleared, and so counts toward neither
    // check.
    if (row.name.rfind("inviteToRoom", 0) == 0) finish(quiet().kickUser(group, cy));
    // Every row starts from the same caches: the list, the details of its own room and those of
    // one other room. Without the invalidate, a room read for an earlier row would spoil the count
    // of details below.
    quiet().invalidate();
    finish(quiet().list());
    finish(quiet().get(row.room));
    // The second room shows whether an operation reaches beyond its own. It is the direct room,
    // except for the row that works on the direct room itself, which takes the group.
    finish(quiet().get(row.room == direct ? group : direct));
    server.http().clearRecord();
    finish(row.op(quiet()));
    EXPECT_EQ(wire(), row.wire);
    const auto order = quiet().detailsCacheOrder();
    const bool hasRoom = std::count(order.begin(), order.end(), row.room) == 1;
    // With the row's own room taken out, exactly one entry has to remain. Both kept gives 2 - 1 =
    // 1, only the other kept gives 1 - 0 = 1, and an emptied cache gives 0, so the other room is
    // gone too.
    const bool hasOther = order.size() - (hasRoom ? 1 : 0) == 1;
    const bool listDropped = row.effect == listAndRoom || row.effect == listOnly ||
                             row.effect == listAndAll;
    EXPECT_EQ(quiet().hasListCache(), !listDropped);
    // The room's own details survive only where the row drops nothing or just the list; marking a
    // room read is the second case.
    EXPECT_EQ(hasRoom, row.effect == none || row.effect == listOnly);
    EXPECT_EQ(hasOther, row.effect != listAndAll);
  }
}

// The full list is walked in pages of 200 with the endpoint's own arguments, each page read
// after the one before, and gives the rooms in the server's order.
TEST_F(RoomsServer, TheFullListWalksTheServersPagesInTheServersOrder) {
  // With "Team" these make 451 rooms, so the walk takes three pages: 200, 200 and 51.
  for (int i = 0; i < 450; ++i) model().addGroupRoom(ann, "Room " + std::to_string(i), {});
  // One page read on its own gives the server's order to compare with. It is read before the log
  // is cleared, so the three calls counted below are the walk's alone.
  const auto head = finish(quiet().list(false, 200));
  server.http().clearRecord();
  const auto walked = finish(quiet().listAll(false));
  std::vector<std::int64_t> ids;
  for (const auto& r : *walked) ids.push_back(r.id);
  std::vector<std::int64_t> headIds;
  for (const auto& r : *head) headIds.push_back(r.id);
  EXPECT_GT(ids.size(), 450u);
  // A set as large as the list means that no room came twice across a page boundary.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  ASSERT_EQ(headIds.size(), 200u);
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 200), headIds);
  const auto calls = wire();
  ASSERT_EQ(calls.size(), 3u);
  const std::string args =
      "listRoomsPage {\"productId\":null,\"state\":null,\"search\":null,\"includeArchived\":false,"
      "\"limit\":200,\"cursor\":";
  EXPECT_EQ(calls[0], args + "null}");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // The first page goes out with a null cursor and each later one with a string. The cursor's
    // content is the server's affair, so only the text up to its opening quote is compared.
    EXPECT_EQ(calls[i].rfind(args + "\"", 0), 0u) << calls[i];
  }
}

// A pin and "close until reply" made in another session of the same account reach this
// session's kept list: a room at the head of the list at once, a room further down once the
// list is walked again.
TEST_F(RoomsServer, PinsAndDismissalsFromAnotherSessionReachThisSessionsList) {
  // "Old" is made before sixty newer rooms and so lies far down the list, while the message posted
  // to the group brings that room to the head. The cases need one room in each place.
  const std::int64_t old = model().addGroupRoom(ann, "Old", {bob});
  for (int i = 0; i < 60; ++i) model().addGroupRoom(ann, "Newer " + std::to_string(i), {});
  model().postMessage(group, bob, "hi");

  auto other = std::make_unique<MessengerRuntime>(
      serverRuntimeOptions(server.baseUrl(), std::nullopt, &sched));
  // A second sign-in to the same account with its own auth provider makes this a separate session.
  // It shares the scheduler, so one advance of virtual time moves both runtimes.
  auto init = capture(other->init(signedInAuth(server, "ann@example.test", "password-ann"), nullptr,
                                  KivMessengerLocale(), {}));
  ASSERT_TRUE(runToEnd([&] { return init->done; }));
  ASSERT_FALSE(init->error);

  // Runs the loop with virtual time at the real pace until this session's list shows the room
  // so, walking the list again whenever it was dropped (as the chat list does on its tick).
  std::shared_ptr<async::testing::Outcome<KivMessengerRooms::RoomList>> walk;
  const auto shows = [&](std::int64_t roomId, const std::function<bool(const proto::RoomSummary&)>& so) {
    QElapsedTimer real;
    real.start();
    const auto origin = sched.now();
    return runUntil(
        [&] {
          // A live list is searched as it stands. When it has been dropped, a new walk starts, but
          // only if none is under way, since this predicate runs again and again while a walk is
          // pending.
          if (auto live = rooms().liveList(false)) {
            for (const auto& r : *live) {
              if (r.id == roomId && so(r)) return true;
            }
          } else if (!walk || walk->done) {
            walk = capture(rooms().listAll(false));
          }
          // Virtual time follows the real clock: with 30 ms elapsed and the scheduler 20 ms past
          // the origin, it advances by 10. Timers of both sessions thus fire while real network
          // traffic has time to arrive.
          const auto target = origin + std::chrono::milliseconds(real.elapsed());
          if (target > sched.now()) sched.advance(target - sched.now());
          return false;
        },
        10s);
  };
  const auto pinned = [](const proto::RoomSummary& r) { return r.pinnedAt.has_value(); };
  const auto dismissed = [](const proto::RoomSummary& r) { return r.dismissedUntilMessage.value_or(false); };
  const auto unpinned = [](const proto::RoomSummary& r) { return !r.pinnedAt.has_value(); };
  struct Case {
    const char* name;
    std::int64_t room;
    std::function<QCoro::Task<>(KivMessengerRooms&)> op;
    std::function<bool(const proto::RoomSummary&)> so;
  };
  // The order matters for the last case: the unpin finds a pin to remove because the third case
  // set one on the same room.
  const std::vector<Case> cases = {
      {"a pin at the head", group, [&](auto& r) { return r.setRoomPinned(group, true); }, pinned},
      {"close until reply at the head", group, [&](auto& r) { return r.dismissRoom(group); }, dismissed},
      {"a pin further down", old, [&](auto& r) { return r.setRoomPinned(old, true); }, pinned},
      {"close until reply further down", old, [&](auto& r) { return r.dismissRoom(old); }, dismissed},
      {"an unpin further down", old, [&](auto& r) { return r.setRoomPinned(old, false); }, unpinned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a kept list from before the change, so what shows() finds must have
    // reached this session afterwards.
    finish(rooms().listAll(false));
    finish(c.op(other->rooms()));
    EXPECT_TRUE(shows(c.room, c.so));
  }
  // A walk may still be pending when the last case ends, so it is given the chance to finish
  // before the other runtime goes away.
  if (walk) runUntil([&] { return walk->done; });
  finish(other->dispose());
  other.reset();
}

// The callers pass only a query or an address; the tenant key and the limit of 20 in the expected
// requests are added by the facade.
TEST_F(RoomsServer, PeopleLookupsCarryTheFixedTenantAndLimit) {
  server.http().clearRecord();
  auto found = finish(quiet().searchUsers("bo"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].messengerUserId, bob);
  EXPECT_EQ(finish(quiet().findUserByEmail("cy@example.test")).messengerUserId, cy);
  // The two contacts are Bob and Cy, who share the group with Ann.
  EXPECT_EQ(finish(quiet().listKnownContacts()).size(), 2u);
  finish(quiet().banUser(group, cy));
  EXPECT_EQ(finish(quiet().listBannedUsers(group)).size(), 1u);
  const auto sent = wire();
  // Guards the two indexed reads below; the requests after them are left unchecked.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "searchUsers {\"query\":\"bo\",\"limit\":20,\"tenantExternalKey\":\"kiv\"}");
  EXPECT_EQ(sent[1],
            "findUserByEmail {\"email\":\"cy@example.test\",\"tenantExternalKey\":\"kiv\"}");
  const auto products = finish(quiet().availableProducts());
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].externalKey, "quorvale");
}

// Runs on the runtime's own facade because the events are heard on the runtime's bus; the quiet
// facade emits on another one. The listener is in place before the first creation, so no local
// event is missed.
TEST_F(RoomsServer, CreationsAnswerWithTheirRoomAndEmitALocalRoomCreated) {
  std::vector<proto::MessengerEvent> created;
  auto sub = runtime->eventBus().events().listen([&](const proto::MessengerEvent& e) {
    if (e.eventType == proto::MessengerEventType::roomCreated) created.push_back(e);
  });
  const auto direct = finish(rooms().createDirect(bob));
  const auto again = finish(rooms().createDirect(bob));
  EXPECT_EQ(direct.id, again.id) << "an existing pair returns its room";
  const auto team = finish(rooms().createGroup({bob, cy}, "Night shift"));
  const auto support = finish(rooms().openSupportChat("bug"));
  EXPECT_EQ(support.roomType, proto::RoomType::support);
  // Local events arrive at once; the server's own echo may follow later on the stream.
  std::vector<std::int64_t> ids;
  for (const auto& e : created) ids.push_back(*e.roomId);
  // At least one event per room, not exactly one: the local event and the server's echo may both
  // have been counted by now.
  for (std::int64_t id : {direct.id, team.id, support.id})
    EXPECT_GE(std::count(ids.begin(), ids.end(), id), 1) << id;
  const auto saved = finish(rooms().getOrCreateSelfRoom());
  EXPECT_EQ(saved.roomType, proto::RoomType::saved);
  EXPECT_EQ(finish(rooms().getOrCreateSelfRoom()).id, saved.id);
}

// A refusal has to arrive as its own exception type with its figures, and a refused change must
// leave the kept list alone.
TEST_F(RoomsServer, TypedRefusalsReachTheCallerAndLeaveTheCaches) {
  model().setPinnedRoomsLimit(1);
  const std::int64_t other = model().addGroupRoom(ann, "Other", {bob});
  finish(quiet().setRoomPinned(group, true));
  // The successful pin dropped the list, so it is read again here. Without this the check after
  // the refusal would have no cache to find.
  finish(quiet().list());
  auto limit = failureOf<proto::PinnedRoomsLimitException>(quiet().setRoomPinned(other, true));
  ASSERT_TRUE(limit);
  // With a limit of one and the group already pinned, the second pin is refused, and the exception
  // carries the limit the server applied.
  EXPECT_EQ(limit->limit, 1);
  EXPECT_TRUE(quiet().hasListCache());

  // Ann is the group's only owner, so lowering her own role would leave the room without one.
  EXPECT_TRUE(failureOf<proto::LastOwnerCannotDemoteException>(
      quiet().setRoomMemberRole(proto::RoomMemberRole::member, group, ann)));
  // Bob is a plain member: his role change needs power he lacks.
  const std::int64_t bobsRoom = model().addGroupRoom(bob, "Bob's", {ann});
  EXPECT_TRUE(failureOf<proto::InsufficientPowerException>(quiet().kickUser(bobsRoom, bob)));
  // The dissolve stops after one member is removed. Ann's group has two others, Bob and Cy, hence
  // kicked 1 of total 2.
  model().failNextDissolveAfter(1);
  auto partial = failureOf<proto::RoomDissolvePartialException>(quiet().dissolveRoom(group));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->kicked, 1);
  EXPECT_EQ(partial->total, 2);
}

TEST_F(RoomsServer, ACallPastTheFacadesLimitIsGivenUpAndNotSentAgain) {
  // The server never answers. Past the facade's limit the call is cancelled; a cancelled call
  // is no transport failure, so the retry wrapper must not send it again.
  server.dispatcher().failNext("messenger", "getRoom",
                               testserver::Reply::faulty(testserver::Reply::Fault::noHeaders));
  server.http().clearRecord();
  auto got = capture(quiet().get(group));
  // The request must have reached the server before the clock moves; otherwise the limit could run
  // out on a call that was never sent.
  ASSERT_TRUE(runUntil([&] { return wire().size() == 1; }));
  sched.advance(KivMessengerRooms::kListTimeout);
  ASSERT_TRUE(runUntil([&] { return got->done; }));
  // Past the transport retry's delay and the call's own limit.
  sched.advance(3s);
  // This wait is expected to run out: 200 ms of real time in which a second request would show up
  // in the log.
  EXPECT_FALSE(runUntil([&] { return wire().size() > 1; }, 200ms)) << wire().back();
}

// Every change is read back through the list, so a folder list kept from before the rename would
// fail the test by still showing "Work".
TEST_F(RoomsServer, FoldersRoundTripThroughTheServer) {
  auto folder = finish(quiet().createChatFolder("Work"));
  finish(quiet().setRoomInChatFolder(folder.id, true, group));
  auto listed = finish(quiet().listChatFolders());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].roomIds, (std::vector<std::int64_t>{group}));
  finish(quiet().renameChatFolder(folder.id, "Job"));
  EXPECT_EQ(finish(quiet().listChatFolders())[0].name, "Job");
  finish(quiet().setRoomInChatFolder(folder.id, false, group));
  finish(quiet().deleteChatFolder(folder.id));
  EXPECT_TRUE(finish(quiet().listChatFolders(true)).empty());
}

// Where both the manager and the client are missing, the error that surfaces tells which of them
// the operation asks for first.
TEST_F(RoomsServer, StateErrorsComeInEachOperationsOrder) {
  const char* noManager =
      "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
      "отработал.";
  // A facade whose runtime has a session manager but no client, and one with neither.
  struct Case {
    const char* name;
    bool haveManager;
    std::function<QCoro::Task<>(KivMessengerRooms&)> op;
    std::string expected;
  };
  const std::string noClient = "no client";
  // Pinning with nothing present reports the client, so it asks for the client first. Dismissing
  // reports the manager in that case and the client once a manager exists, so it asks in the
  // opposite order.
  const std::vector<Case> cases = {
      {"setRoomPinned, no client", true, [](auto& r) { return r.setRoomPinned(1, true); },
       noClient},
      {"markRoomRead, no client", true, [](auto& r) { return r.markRoomRead(1); }, noClient},
      {"setRoomPinned, nothing", false, [](auto& r) { return r.setRoomPinned(1, true); },
       noClient},
      {"dismissRoom, no client", true, [](auto& r) { return r.dismissRoom(1); }, noClient},
      {"dismissRoom, nothing", false, [](auto& r) { return r.dismissRoom(1); }, noManager},
      {"releaseSupportOperator, nothing", false,
       [](auto& r) { return r.releaseSupportOperator(1); }, noManager},
      {"setRoomCustomName, nothing", false,
       [](auto& r) { return r.setRoomCustomName(1, "x"); }, noManager},
      {"setWriteBan, nothing", false, [](auto& r) { return r.setWriteBan(true, 1, 2); },
       noManager},
      {"slot: archiveRoom, nothing", false, [](auto& r) { return r.archiveRoom(1); }, noManager},
  };
  auto manager = runtime->sessionManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivMessengerRoomsEnvironment env;
    // The closure refers to the loop's case, which holds because the facade is disposed of within
    // the same iteration.
    env.sessionManager = [&c, manager, noManager]() -> std::shared_ptr<MessengerSessionManager> {
      if (!c.haveManager) throw async::StateError(noManager);
      return manager;
    };
    env.client = [noClient]() -> std::shared_ptr<rpc::Client> {
      throw async::StateError(noClient);
    };
    env.scheduler = &sched;
    // The facade is attached with a working client, so the expected error can only come from the
    // lookups in the environment when the operation runs.
    auto facade = KivMessengerRooms::attach(runtime->sharedClient(), runtime->eventBus(), env);
    auto error = failureOf<async::StateError>(c.op(*facade));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), c.expected);
    finish(facade->dispose());
  }
}

// Follows the facade through the runtime's life: init hands it the runtime's cache store, list()
// fills that store, and after dispose the runtime refuses to give the facade out.
TEST_F(RoomsServer, TheRuntimeWiresTheFacadeFromInitToDispose) {
  ASSERT_NE(runtime->cacheStore(), nullptr);
  EXPECT_EQ(rooms().cacheStore, runtime->cacheStore());
  // list writes the offline cache, which answers once the server does not.
  finish(rooms().list());
  // The write to the store may finish after list() has returned, so the cache is polled: up to 100
  // rounds of 20 ms, about two seconds. The predicate that is never true serves only to keep the
  // event loop turning.
  for (int i = 0; i < 100 && finish(rooms().cachedRoomsOrEmpty()).empty(); ++i)
    runUntil([] { return false; }, 20ms);
  EXPECT_EQ(finish(rooms().cachedRoomsOrEmpty()).size(), 1u);
  finish(runtime->dispose());
  try {
    (void)runtime->rooms();
    // Reached only if rooms() did not throw; without this line such a run would pass unnoticed.
    ADD_FAILURE() << "no facade after dispose";
  } catch (const async::StateError& e) {
    EXPECT_STREQ(e.what(),
                 "KivMessengerRooms отсутствует. KivMessenger.init() не вызван или dispose() уже "
                 "отработал.");
  }
  // The runtime is already disposed of, so it is released here and the fixture's teardown finds
  // none.
  runtime.reset();
}

}  // namespace
}  // namespace kiv::messenger::testing
