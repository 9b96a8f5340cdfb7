// Cached rooms, messages and room details.
#include <set>

#include "cache_test_support.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;

// Works on a single store for user 1001. Rows inserted through RawDb must carry that userId, or
// the store will not see them.
class CacheRoomsTest : public CacheDirFixture {
 protected:
  void SetUp() override {
    store = open();
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // the store without checking it.
    ASSERT_TRUE(store);
  }
  proto::RoomSummary cachedRoom(qint64 id) {
    // Archived rooms are included and the limit is far above what the tests insert, so neither the
    // filter nor the cut can hide the room.
    for (auto& r : await(store->getRooms(true, 1000))) {
      if (r.id == id) return r;
    }
    // The ASSERT macros return without a value and do not compile in a function that returns one,
    // hence ADD_FAILURE and an empty record.
    ADD_FAILURE() << "room " << id << " not cached";
    return {};
  }
  // Being a member of the derived class, the store is destroyed before the fixture's temporary
  // directory, so the file is closed before it is deleted.
  std::unique_ptr<MessengerCacheStore> store;
};

TEST_F(CacheRoomsTest, RoomListOrderArchiveFilterAndLimit) {
  await(store->putRooms({room(1, 1000), room(2), room(3, 3000), room(4, 2000, true), room(5)}));
  const auto active = ids(await(store->getRooms(false, 50)));
  ASSERT_EQ(active.size(), 4u);
  EXPECT_EQ((std::vector<qint64>{active[0], active[1]}), (std::vector<qint64>{3, 1}));
  // Rooms without a last message come after all dated ones, in no defined order.
  EXPECT_EQ((std::set<qint64>{active[2], active[3]}), (std::set<qint64>{2, 5}));
  // With archived rooms included the order is 3 (3000), 4 (2000), 1 (1000), and the limit of 3
  // cuts off the two undated rooms.
  EXPECT_EQ(ids(await(store->getRooms(true, 3))), (std::vector<qint64>{3, 4, 1}));

  // The upsert replaces the record and its columns.
  auto renamed = room(4, 500, false);
  // SQLite's built-in lower() folds only ASCII by default and would leave the Ä as it is. The
  // expected "äbc room" needs Unicode-aware lowercasing.
  renamed.name = "ÄBC Room";
  await(store->putRooms({renamed}));
  // Room 4 is now active but dated 500, so it falls behind room 1. Had the old 2000 stayed in the
  // column, the result would be 3 and 4.
  EXPECT_EQ(ids(await(store->getRooms(false, 2))), (std::vector<qint64>{3, 1}));
  RawDb db(dbPath());
  EXPECT_EQ(db.rows("SELECT lastMessageAt, archived, nameLower FROM cached_rooms WHERE roomId = 4"),
            (std::vector<std::vector<std::string>>{{"500", "0", "äbc room"}}));
}

TEST_F(CacheRoomsTest, UndecodableRoomRowsAreDroppedWithDiagnostic) {
  await(store->putRooms({room(1, 1000), room(2, 2000)}));
  {
    RawDb db(dbPath());
    auto bad = room(3, 3000).toJson();
    bad["roomType"] = "spaceship";
    // User 1001 gets four kinds of broken row: an unknown enum value, text that is not JSON, JSON
    // that is not an object, and an object without its required fields. archived is left to its
    // default, and the rows still pass the filter for active rooms.
    db.exec(
        "INSERT INTO cached_rooms (userId, roomId, lastMessageAt, json) VALUES "
        "(1001, 3, 3000, '" +
        proto::dumpJson(bad) +
        "'), "
        "(1001, 4, 4000, 'not json'), (1001, 5, 5000, '[1,2]'), "
        "(1001, 6, 6000, '{\"id\":6}'), (7, 7, 7000, 'not json')");
  }
  LogCapture log;
  EXPECT_EQ(ids(await(store->getRooms(false, 50))), (std::vector<qint64>{2, 1}));
  // The broken rows are counted into one line per read, not logged one by one.
  EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
                             "[MessengerCacheStore] dropped 4 stale/corrupt cached_rooms row(s)")});
  RawDb db(dbPath());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_rooms WHERE userId = 1001"), 2);
  // Another user's broken row is not this store's business.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_rooms WHERE userId = 7"), 1);
}

TEST_F(CacheRoomsTest, UndecodableMessagesAreDroppedInChunks) {
  await(store->putMessages(1, {message(1, "$good", 5)}));
  {
    RawDb db(dbPath());
    // One transaction around the inserts avoids a separate commit for each of the 600 rows.
    db.exec("BEGIN");
    for (int i = 0; i < 600; ++i) {
      db.exec("INSERT INTO cached_messages VALUES (1001, 1, '$bad" + std::to_string(i) + "', " +
              std::to_string(i) + ", '{}')");
    }
    // The same broken event id in another room goes too.
    db.exec("INSERT INTO cached_messages VALUES (1001, 2, '$bad0', 1, '{}')");
    db.exec("COMMIT");
  }
  LogCapture log;
  EXPECT_EQ(eventIds(await(store->getMessages(1, 1000))), std::vector<std::string>{"$good"});
  // The count is the 600 broken rows of room 1 plus the one in room 2. The delete goes by user and
  // event id, not by room, and all its chunks are summed into one line.
  EXPECT_EQ(log.lines(),
            QStringList{QStringLiteral(
                "[MessengerCacheStore] dropped 601 stale/corrupt cached_messages row(s)")});
  RawDb db(dbPath());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_messages"), 1);
}

TEST_F(CacheRoomsTest, RoomDetailsRoundTripAndCorruptCopyIsDropped) {
  proto::RoomDetails details;
  details.id = 7;
  details.matrixRoomId = "!seven:example.org";
  details.roomType = proto::RoomType::team;
  details.totalParticipants = 3;
  await(store->putRoomDetails(7, details));
  const auto back = await(store->getRoomDetails(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), details.toJson());
  EXPECT_FALSE(await(store->getRoomDetails(8)));

  {
    RawDb db(dbPath());
    // This is valid JSON but lacks required fields, so it is the decoding of the record that
    // fails, not the parsing.
    db.exec("UPDATE cached_room_details SET json = '{\"id\":7}' WHERE roomId = 7");
  }
  LogCapture log;
  EXPECT_FALSE(await(store->getRoomDetails(7)));
  EXPECT_EQ(log.lines(),
            QStringList{QStringLiteral("[MessengerCacheStore] dropped corrupt room_details 7")});
  RawDb db(dbPath());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_room_details"), 0);
}

TEST(CachePreview, CutsAt120Utf16UnitsWithoutSplittingPairs) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one supplementary character, two units
  const std::string cyr = "\xD0\x96";            // one BMP character, one unit
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts UTF-16 units, not bytes: 120 Cyrillic letters take 240 bytes in UTF-8 and
  // still fit. After 119 letters an emoji would fill units 120 and 121, so it is left out whole
  // and the preview has 119 units. After 118 letters it ends exactly at 120 and stays.
  const struct {
    std::string body;
    std::string preview;
  } cases[] = {
      {"short", "short"},
      {"", ""},
      {repeat("a", 120), repeat("a", 120)},
      {repeat("a", 200), repeat("a", 120)},
      {repeat("a", 119) + emoji + "tail", repeat("a", 119)},
      {repeat("a", 118) + emoji + "tail", repeat("a", 118) + emoji},
      {repeat(cyr, 130), repeat(cyr, 120)},
      {repeat(emoji, 61), repeat(emoji, 60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessengerCacheStore::previewOf(c.body), c.preview) << c.body;
  }
}

TEST_F(CacheRoomsTest, CreatedMessageUpdatesRoomByTheRules) {
  const qint64 me = kUser;
  const qint64 other = 55;
  // The room changes only if the message is strictly newer than its last one, or if it has none.
  // The unread count rises only when the room changes and the sender is known and is not the
  // store's own user.
  const struct {
    const char* what;
    qint64 roomLastAt;  // -1: none
    qint64 at;
    std::optional<qint64> sender;
    bool roomChanges;
    int unreadDelta;
  } cases[] = {
      {"newer from someone else", 1000, 2000, other, true, 1},
      {"newer of my own", 1000, 2000, me, true, 0},
      {"newer without sender", 1000, 2000, std::nullopt, true, 0},
      {"same time", 1000, 1000, other, false, 0},
      {"older", 1000, 999, other, false, 0},
      {"room without last message", -1, 5, other, true, 1},
  };
  qint64 roomId = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a room of its own, so the reused event id "$m" and the earlier unread counts
    // do not mix.
    ++roomId;
    auto r = room(roomId, c.roomLastAt < 0 ? std::nullopt : std::optional<qint64>(c.roomLastAt));
    r.unreadCount = 4;
    r.lastMessagePreview = "before";
    await(store->putRooms({r}));
    await(store->applyMessageCreated(message(roomId, "$m", c.at, c.sender, std::string(130, 'x'))));

    // The message is stored in every case, even when it is too old to change the room.
    EXPECT_EQ(eventIds(await(store->getMessages(roomId, 50))), std::vector<std::string>{"$m"});
    const auto after = cachedRoom(roomId);
    EXPECT_EQ(after.unreadCount, 4 + c.unreadDelta);
    if (c.roomChanges) {
      EXPECT_EQ(after.lastMessagePreview, std::string(120, 'x'));
      EXPECT_EQ(after.lastMessageAt->millis(), c.at);
    } else {
      EXPECT_EQ(after.lastMessagePreview, "before");
      EXPECT_EQ(after.lastMessageAt->millis(), c.roomLastAt);
    }
  }
}

TEST_F(CacheRoomsTest, CreatedMessageWithoutRoomRowMakesNoRoom) {
  await(store->applyMessageCreated(message(9, "$m", 10, 55)));
  EXPECT_EQ(eventIds(await(store->getMessages(9, 50))), std::vector<std::string>{"$m"});
  // A room record cannot be built from a message alone, so the message is cached and no room
  // appears.
  EXPECT_TRUE(await(store->getRooms(true, 50)).empty());
}

TEST_F(CacheRoomsTest, EventsStartedTogetherDoNotLoseUpdates) {
  await(store->putRooms({room(1, 0)}));
  std::vector<QCoro::Task<>> started;
  // The tasks are collected without being awaited, so later ones are started before the test waits
  // for any of them.
  for (int i = 1; i <= 200; ++i) {
    started.push_back(store->applyMessageCreated(message(1, "$" + std::to_string(i), i, 55)));
    // The first 100 messages raise the count to 100, this sets it back to 0, and the next 100
    // raise it to 100 again. A lost update or a changed order would end on another number.
    if (i == 100) started.push_back(store->applyRoomUnreadChanged(1, 0));
  }
  for (auto& task : started) await(std::move(task));
  const auto after = cachedRoom(1);
  // Each read-change-write saw the one before it, in the order they were started.
  EXPECT_EQ(after.unreadCount, 100);
  EXPECT_EQ(after.lastMessageAt->millis(), 200);
  EXPECT_EQ(await(store->getMessages(1, 1000)).size(), 200u);
}

TEST_F(CacheRoomsTest, UpdatedAndDeletedMessagesRecomputeThePreview) {
  await(store->putRooms({room(1, 300), room(2, 50)}));
  await(store->putMessages(
      1, {message(1, "$old", 100, 55, "old"), message(1, "$new", 300, 55, "new")}));
  await(store->applyRoomUnreadChanged(1, 6));

  // An update of a message that is not cached adds nothing and leaves the room alone.
  await(store->applyMessageUpdated(message(1, "$unknown", 400, 55, "ghost")));
  EXPECT_EQ(await(store->getMessages(1, 50)).size(), 2u);
  EXPECT_EQ(cachedRoom(1).lastMessageAt->millis(), 300);

  // The edit has the same timestamp as the room's last message. The rule for new messages would
  // ignore it, but an update takes the preview afresh from the newest cached message.
  await(store->applyMessageUpdated(message(1, "$new", 300, 55, "edited")));
  EXPECT_EQ(cachedRoom(1).lastMessagePreview, "edited");

  await(store->applyMessageDeleted(1, "$new"));
  auto r = cachedRoom(1);
  EXPECT_EQ(r.lastMessagePreview, "old");
  // The time may move backwards here, from 300 to 100, because the newest remaining message
  // decides it. The unread count is not recomputed.
  EXPECT_EQ(r.lastMessageAt->millis(), 100);
  EXPECT_EQ(r.unreadCount, 6);

  // Deleting the only message empties preview and time; the room moves behind dated rooms.
  await(store->applyMessageDeleted(1, "$old"));
  r = cachedRoom(1);
  EXPECT_FALSE(r.lastMessagePreview);
  EXPECT_FALSE(r.lastMessageAt);
  EXPECT_EQ(ids(await(store->getRooms(false, 50))), (std::vector<qint64>{2, 1}));
}

TEST_F(CacheRoomsTest, UnreadCountReadsAndWrites) {
  auto r = room(1, 10);
  r.unreadCount = 3;
  await(store->putRooms({r}));
  EXPECT_EQ(await(store->unreadCount(1)), 3);
  EXPECT_FALSE(await(store->unreadCount(2)));

  RawDb db(dbPath());
  // The trigger counts the row updates that really happen, which makes a skipped write visible.
  // Setting the count to its present value 3 must not touch the row, while the change to 8 must
  // write exactly once.
  db.exec(
      "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
      "CREATE TRIGGER count_updates AFTER UPDATE ON cached_rooms "
      "BEGIN UPDATE writes SET n = n + 1; END;");
  await(store->applyRoomUnreadChanged(1, 3));
  EXPECT_EQ(db.integer("SELECT n FROM writes"), 0);
  await(store->applyRoomUnreadChanged(1, 8));
  EXPECT_EQ(db.integer("SELECT n FROM writes"), 1);
  EXPECT_EQ(await(store->unreadCount(1)), 8);
  await(store->applyRoomUnreadChanged(99, 8));  // no row: nothing
  EXPECT_TRUE(await(store->getRooms(true, 50)).size() == 1);

  db.exec("UPDATE cached_rooms SET json = '{\"unreadCount\":\"7\"}' WHERE roomId = 1");
  // A number stored as a string does not count as an unread count, so the result is empty, just as
  // for a missing row.
  EXPECT_FALSE(await(store->unreadCount(1)));
  db.exec("UPDATE cached_rooms SET json = '{\"unreadCount\":7}' WHERE roomId = 1");
  // Reading the count needs only this one field, so a record that could not be decoded as a whole
  // still gives 7.
  EXPECT_EQ(await(store->unreadCount(1)), 7);
  // A row that is not a whole record is left as it is by an unread change.
  await(store->applyRoomUnreadChanged(1, 9));
  EXPECT_EQ(await(store->unreadCount(1)), 7);
}

TEST_F(CacheRoomsTest, ReconcileAndRemoveRoom) {
  await(store->putRooms({room(1, 10), room(2, 20), room(3, 30, true)}));
  await(store->putMessages(2, {message(2, "$x", 1)}));
  proto::RoomDetails details;
  details.id = 2;
  details.matrixRoomId = "!two";
  await(store->putRoomDetails(2, details));

  // With false, only active rooms are compared with the list. Room 2 is missing from it and goes
  // together with its messages and details, while archived room 3 stays. With true, archived rooms
  // are compared as well, so room 3 goes too.
  await(store->reconcileRooms({room(1, 10)}, false));
  EXPECT_EQ(ids(await(store->getRooms(true, 50))), (std::vector<qint64>{3, 1}));
  EXPECT_TRUE(await(store->getMessages(2, 50)).empty());
  EXPECT_FALSE(await(store->getRoomDetails(2)));

  await(store->reconcileRooms({room(1, 10)}, true));
  EXPECT_EQ(ids(await(store->getRooms(true, 50))), std::vector<qint64>{1});
}

TEST_F(CacheRoomsTest, ResetRoomMessagesLeavesOtherRooms) {
  await(store->putMessages(1, {message(1, "$a", 1), message(1, "$b", 3), message(1, "$c", 2)}));
  await(store->putMessages(2, {message(2, "$d", 1)}));
  // Messages come newest first by timestamp, not in insertion order: 3 and 2 make the limit, and
  // "$a" at 1 is cut.
  EXPECT_EQ(eventIds(await(store->getMessages(1, 2))), (std::vector<std::string>{"$b", "$c"}));
  await(store->resetRoomMessages(1));
  EXPECT_TRUE(await(store->getMessages(1, 50)).empty());
  EXPECT_EQ(await(store->getMessages(2, 50)).size(), 1u);
}

}  // namespace
}  // namespace kiv::messenger
