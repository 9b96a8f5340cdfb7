// The folder functions: counters, membership, root rows and their order, as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "chatlist/chat_folders.h"

namespace kiv::messenger {
namespace {

using proto::RoomSummary;
using proto::RoomType;
using Rooms = std::vector<RoomSummary>;

// Table times are small millisecond counts from the epoch, so 50 is newer than 10 and the same
// number twice makes an exact tie.
proto::Timestamp at(std::int64_t ms) { return proto::Timestamp::fromMillisUtc(ms); }

// A room from a compact description.
struct R {
  // The id has no default, while each field after it has one, so {9} is a whole room: an undated
  // group without product, pin or unread messages. The tables fill R by position, so a new field
  // belongs at the end, or the existing rows would silently shift their values.
  std::int64_t id;
  RoomType type = RoomType::group;
  std::optional<std::int64_t> product = std::nullopt;
  std::int64_t unread = 0;
  // Left empty, make sets neither the date nor the preview, which gives a room that has no message
  // yet.
  std::optional<std::int64_t> last = std::nullopt;
  std::optional<std::int64_t> pinned = std::nullopt;
  // Both flags reach the summary just when true. False leaves the summary's own default in place
  // and is not written as an explicit false.
  bool dismissed = false;
  bool requester = false;
};

// Name and preview are derived from the id, "r7" and "p7" for room 7, so a test can tell from a
// folder's preview which room supplied it.
RoomSummary make(const R& d) {
  RoomSummary r;
  r.id = d.id;
  r.name = "r" + std::to_string(d.id);
  r.roomType = d.type;
  r.productId = d.product;
  r.unreadCount = d.unread;
  if (d.last) {
    r.lastMessageAt = at(*d.last);
    r.lastMessagePreview = "p" + std::to_string(d.id);
  }
  if (d.pinned) r.pinnedAt = at(*d.pinned);
  if (d.dismissed) r.dismissedUntilMessage = true;
  if (d.requester) r.supportViewerIsRequester = true;
  return r;
}

// The list keeps the order of the descriptions and is not sorted. That order is itself an input of
// the cases, since ties are settled by it.
Rooms make(const std::vector<R>& ds) {
  Rooms out;
  for (const auto& d : ds) out.push_back(make(d));
  return out;
}

// Ids go in as given, with repeats and ids of absent rooms, so that buildFolders has to deal with
// both.
proto::ChatFolderView view(std::int64_t id, std::vector<std::int64_t> roomIds) {
  proto::ChatFolderView v;
  v.id = id;
  v.name = "f" + std::to_string(id);
  v.roomIds = std::move(roomIds);
  return v;
}

// The key and the display name, "k9" and "P9" for product 9, are what the test of product names
// looks for.
proto::Product product(std::int64_t id) {
  proto::Product p;
  p.id = id;
  p.externalKey = "k" + std::to_string(id);
  p.displayName = "P" + std::to_string(id);
  return p;
}

// "key:rooms/unread@lastAt" for each folder.
std::string describe(const std::vector<ChatFolder>& folders) {
  // Each entry ends in a space, the last one too, so the expected strings need that trailing
  // space. A folder without a date loses its "@" part: two undated rooms of product 5 read
  // "product:5:2/0 ". Names and previews are left out and need checks of their own.
  std::string out;
  for (const auto& f : folders) {
    out += f.selectionKey() + ":" + std::to_string(f.rooms) + "/" + std::to_string(f.unread);
    if (f.lastAt) out += "@" + std::to_string(f.lastAt->millis());
    out += " ";
  }
  return out;
}

// Root rows are reduced to identity and order: a folder gives its selection key, a room its id. A
// wrong counter inside a folder row would not show here.
std::string describe(const std::vector<ChatRootRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (const auto* f = std::get_if<ChatFolderRow>(&row)) {
      out += f->folder->selectionKey() + " ";
    } else {
      out += std::to_string(std::get<ChatRoomRow>(row).room->id) + " ";
    }
  }
  return out;
}

struct FolderCase {
  const char* name;
  std::vector<R> rooms;
  // An empty optional means that no custom folders are passed at all, which is a different input
  // from a list holding an empty folder.
  std::optional<std::vector<proto::ChatFolderView>> custom;
  std::string folders;
  std::string rootRows;
};

TEST(ChatFolders, FoldersAndRootRows) {
  const RoomType sup = RoomType::support;
  // In the second case room 1 is dismissed, with 4 unread and time 50. It still counts as a room
  // of "__all__", but neither its unread nor its time does, hence 3/1@10 with the values of room 2
  // alone. The root rows "3 2 " leave room 1 out, while the equally dismissed room 3 is kept by
  // its pin and leads.
  const std::vector<FolderCase> cases = {
      {"empty list", {}, std::vector{view(5, {1, 2})}, "__all__:0/0 custom:5:0/0 ", "custom:5 "},
      {"dismissed support room: in all rooms, not unread; shown only when pinned",
       {{1, sup, std::nullopt, 4, 50, std::nullopt, true}, {2, RoomType::group, std::nullopt, 1, 10},
        {3, sup, std::nullopt, 2, 5, 1, true}},
       std::nullopt,
       "__all__:3/1@10 __personal__:1/1@10 ",
       "3 2 "},
      {"support inbox makes a support folder that counts plain product rooms too",
       {{1, sup, 9, 1, 10}, {2, RoomType::group, 9, 2, 20}, {3, RoomType::group, 4, 0, 30}},
       std::nullopt,
       "__all__:3/3@30 product:4:1/0@30 support:9:2/3@20 ",
       "product:4 support:9 "},
      {"one product only: not visible, product rooms as plain rooms",
       {{1, RoomType::group, 4, 0, 10}, {2, RoomType::group, 4, 0, 20}},
       std::nullopt,
       "__all__:2/0@20 product:4:2/0@20 ",
       "2 1 "},
      {"one product and a personal room: product rooms behind a folder row",
       {{1, RoomType::group, 4, 0, 10}, {2, RoomType::group, 4, 0, 20}, {3, RoomType::direct, std::nullopt, 0, 15}},
       std::nullopt,
       "__all__:3/0@20 product:4:2/0@20 __personal__:1/0@15 ",
       "product:4 3 "},
      {"custom folders count present rooms only, in id order, without repeats",
       {{1, RoomType::group, std::nullopt, 1, 10}, {2, RoomType::group, std::nullopt, 2, 30}},
       std::vector{view(5, {2, 99, 2, 1}), view(6, {98})},
       "__all__:2/3@30 custom:5:2/3@30 custom:6:0/0 __personal__:2/3@30 ",
       "custom:5 2 1 custom:6 "},
      {"saved rooms: their own folder, hidden at the top unless pinned",
       {{1, RoomType::saved, std::nullopt, 0, 40}, {2, RoomType::saved, std::nullopt, 0, 5, 3},
        {3, RoomType::group, std::nullopt, 0, 20}},
       std::nullopt,
       "__all__:3/0@40 __saved__:2/0@40 __personal__:1/0@20 ",
       "2 __saved__ 3 "},
      {"requester support room: only in the total; shown at the top",
       {{1, sup, 9, 2, 10, std::nullopt, false, true}, {2, RoomType::group, 9, 1, 5},
        {3, RoomType::direct, std::nullopt, 0, 1}},
       std::nullopt,
       "__all__:3/3@10 product:9:1/1@5 __personal__:1/0@1 ",
       "1 product:9 3 "},
      {"support inbox without product counts as personal, hidden unless pinned",
       {{1, sup, std::nullopt, 1, 10}, {2, RoomType::group, 8, 0, 20}},
       std::nullopt,
       "__all__:2/1@20 product:8:1/0@20 __personal__:1/1@10 ",
       "product:8 "},
      {"latest room: dated wins, equal times keep the earlier, undated keep the first",
       {{1, RoomType::group, 3}, {2, RoomType::group, 3, 0, 7}, {3, RoomType::group, 3, 0, 7},
        {4, RoomType::group, 5}, {5, RoomType::group, 5}},
       std::nullopt,
       "__all__:5/0@7 product:3:3/0@7 product:5:2/0 ",
       "product:3 product:5 "},
      {"rooms already in order: folders take their places among them; ties keep the unsorted order",
       {{1, RoomType::direct, std::nullopt, 0, 50}, {2, RoomType::group, 4, 0, 30},
        {3, RoomType::direct, std::nullopt, 0, 30}, {4, RoomType::direct, std::nullopt, 0, 10}},
       std::vector{view(5, {4})},
       "__all__:4/0@50 custom:5:1/0@10 product:4:1/0@30 __personal__:3/0@50 ",
       "1 3 product:4 custom:5 4 "},
      {"pins lead oldest first; same pin instant keeps list order; undated last",
       {{1, RoomType::group, std::nullopt, 0, std::nullopt}, {2, RoomType::group, std::nullopt, 0, 100},
        {3, RoomType::group, std::nullopt, 0, 1, 50}, {4, RoomType::group, std::nullopt, 0, 2, 20},
        {5, RoomType::group, std::nullopt, 0, 3, 50}, {6, RoomType::group, std::nullopt, 0, 100}},
       std::nullopt,
       "__all__:6/0@100 __personal__:6/0@100 ",
       "4 3 5 2 6 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rooms rooms = make(c.rooms);
    // Product 9 is the single known product, yet the cases also expect "product:4" and others:
    // product folders arise from the rooms' product ids, and the product list is no filter.
    const auto folders = buildFolders(rooms, c.custom, std::vector{product(9)});
    EXPECT_EQ(describe(folders), c.folders);
    // The root rows are built from the folders just checked, so when both expectations fail, the
    // folder string is the one to look at first.
    EXPECT_EQ(describe(buildRootRows(rooms, folders)), c.rootRows);
  }
  // Of two rooms with the same latest time, the earlier one in the list gives the preview.
  const Rooms tie = make(std::vector<R>{{1}, {2, RoomType::group, std::nullopt, 0, 7},
                                        {3, RoomType::group, std::nullopt, 0, 7}});
  // Folder 0 is "__all__". Room 1 stands first but has no date, so it loses to room 2; room 3 has
  // the same time as room 2 and must not replace it.
  EXPECT_EQ(buildFolders(tie, std::nullopt, std::nullopt)[0].lastPreview, "p2");
}

// Whatever the list's order, the root rows are those of a stable sort of the unsorted rows
// (the leading folders, the shown rooms in the list's order, the product folders): pinned
// first (oldest pin first), then newest activity, undated last. Lists in order with one or two
// rooms moved (as messages leave them), reversed and shuffled, with ties, pins and folders.
TEST(ChatFolders, RootRowsOfAnyOrderAreThoseOfAStableSort) {
  // A constant seed makes all trials repeat exactly from run to run. The sequence runs on through
  // the trials, so adding or removing one call of next changes the data of everything after it.
  std::uint64_t seed = 7;
  // Gives a number from 0 to below - 1. The bound must not be zero because of the remainder, so
  // callers that pass a list's size first make sure that it is not empty.
  const auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a multiply-and-add generator repeat after short periods, so the upper
    // 31 bits are used. The overflow in the step before is plain unsigned wrap-around.
    return (seed >> 33) % below;
  };
  // Reduces either kind of row to the pair that decides its place. A folder row has no pin, so its
  // first half stays empty and pinned rooms come before it whatever its activity.
  const auto sortable = [](const ChatRootRow& row) {
    std::optional<std::int64_t> pin;
    std::optional<std::int64_t> activity;
    if (const auto* f = std::get_if<ChatFolderRow>(&row)) {
      if (f->folder->lastAt) activity = f->folder->lastAt->micros;
    } else {
      const auto& r = *std::get<ChatRoomRow>(row).room;
      if (r.pinnedAt) pin = r.pinnedAt->micros;
      if (r.lastMessageAt) activity = r.lastMessageAt->micros;
    }
    return std::pair(pin, activity);
  };
  const auto earlier = [&sortable](const ChatRootRow& a, const ChatRootRow& b) {
    const auto [pa, aa] = sortable(a);
    const auto [pb, ab] = sortable(b);
    // As soon as one side is pinned, activity no longer counts. Two equal pins give false both
    // ways, which makes them a tie for the stable sort to leave in list order. Returning true for
    // equals would break the strict ordering that std::stable_sort requires.
    if (pa || pb) return pa && (!pb || *pa < *pb);
    return aa && (!ab || *aa > *ab);
  };
  const RoomType types[] = {RoomType::group, RoomType::direct, RoomType::support, RoomType::saved};
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<R> ds;
    // From 0 to 39 rooms, so the empty list comes up as well.
    const auto n = static_cast<std::int64_t>(next(40));
    for (std::int64_t id = 1; id <= n; ++id) {
      R d{id, types[next(4)]};
      if (next(3) == 0) d.product = next(2) ? 4 : 9;
      // About one room in six stays undated and the others share eight times, so with dozens of
      // rooms ties are frequent. Pins below take just three values for the same reason.
      if (next(6) != 0) d.last = static_cast<std::int64_t>(next(8));
      if (next(8) == 0) d.pinned = static_cast<std::int64_t>(next(3));
      // Set on rooms of every type, not just support rooms, so that the flags also meet types for
      // which they may have no meaning.
      d.dismissed = next(6) == 0;
      d.requester = next(3) == 0;
      ds.push_back(d);
    }
    // Newest first, as the server sends them, then disordered.
    std::stable_sort(ds.begin(), ds.end(), [](const R& a, const R& b) { return a.last > b.last; });
    switch (next(4)) {
      case 0: break;
      case 1:
        // Two rooms are needed for a move to change anything, and the size test also keeps next
        // from getting a zero bound.
        for (int moved = 0; moved < 2 && ds.size() > 1; ++moved) {
          const auto from = next(ds.size());
          // The room is copied before the erase, because a reference into the vector would not
          // survive it.
          const R d = ds[from];
          ds.erase(ds.begin() + static_cast<std::ptrdiff_t>(from));
          // The size is read after the erase, and the added one lets the room land behind the last
          // element too.
          ds.insert(ds.begin() + static_cast<std::ptrdiff_t>(next(ds.size() + 1)), d);
        }
        break;
      case 2: std::reverse(ds.begin(), ds.end()); break;
      default:
        // A Fisher-Yates shuffle: the element at i - 1 is swapped with one at or before it,
        // possibly itself.
        for (std::size_t i = ds.size(); i > 1; --i) std::swap(ds[i - 1], ds[next(i)]);
    }
    const Rooms rooms = make(ds);
    std::vector<std::int64_t> someIds;
    for (const auto& d : ds) {
      if (next(4) == 0) someIds.push_back(d.id);
    }
    // Folder 5 lists about a quarter of the rooms. Folder 6 is empty in every trial, so there is
    // an undated folder row to place at the end among the undated rooms.
    const auto folders = buildFolders(rooms, std::vector{view(5, someIds), view(6, {})},
                                      std::vector{product(9)});
    const auto rows = buildRootRows(rooms, folders);

    // The same rows, unsorted, then stably sorted.
    std::vector<ChatRootRow> expected;
    // Picks the folder rows of one group out of the real result, in the order of the folder list.
    // Because the rows are taken from the result, this test proves their order and not which rows
    // ought to be shown; the table of cases above covers that.
    const auto folderRows = [&](bool products) {
      for (const auto& folder : folders) {
        if ((folder.kind == ChatFolderKind::product) != products) continue;
        for (const auto& row : rows) {
          const auto* f = std::get_if<ChatFolderRow>(&row);
          if (f && f->folder->selectionKey() == folder.selectionKey()) expected.push_back(row);
        }
      }
    };
    folderRows(false);
    for (const auto& room : rooms) {
      for (const auto& row : rows) {
        const auto* r = std::get_if<ChatRoomRow>(&row);
        if (r && r->room->id == room.id) expected.push_back(row);
      }
    }
    // The order of the three groups decides the ties. In the earlier case with rooms already in
    // order, room 3 and product:4 both have time 30 and the room comes first, while custom:5 and
    // room 4 share time 10 and the folder comes first.
    folderRows(true);
    // A row that matches no folder and no room of the input is missing from expected, so the sizes
    // differ and the trial stops here.
    ASSERT_EQ(expected.size(), rows.size());
    std::stable_sort(expected.begin(), expected.end(), earlier);
    EXPECT_EQ(describe(rows), describe(expected));
  }
}

TEST(ChatFolders, ProductNamesComeFromKnownProductsOnly) {
  const Rooms rooms = make(std::vector<R>{{1, RoomType::group, 9}, {2, RoomType::group, 10}});
  // Product 9 is passed twice to show that a repeated product does no harm. Folder 0 is "__all__",
  // so products 9 and 10 are at 1 and 2, in id order.
  auto withNames = buildFolders(rooms, std::nullopt, std::vector{product(9), product(9)});
  EXPECT_EQ(withNames[1].name, "P9");
  EXPECT_EQ(withNames[1].productExternalKey, "k9");
  // Product 10 has rooms but is not in the list: its folder exists, with name and external key
  // left empty.
  EXPECT_FALSE(withNames[2].name);
  EXPECT_FALSE(withNames[2].productExternalKey);
  EXPECT_FALSE(buildFolders(rooms, std::nullopt, std::nullopt)[1].name);
}

TEST(ChatFolders, MatchesByKind) {
  // Room n is at index n - 1. Rooms 3 to 6 are all support rooms and differ in requester,
  // dismissal and product, so each of these conditions can be told apart in the table.
  const Rooms rooms = make(std::vector<R>{
      {1, RoomType::direct},
      {2, RoomType::saved},
      {3, RoomType::support, 9},
      {4, RoomType::support, 9, 0, std::nullopt, std::nullopt, false, true},
      {5, RoomType::support, 9, 0, std::nullopt, std::nullopt, true},
      {6, RoomType::support, std::nullopt, 0, std::nullopt, std::nullopt, true},
      {7, RoomType::group, 9}});
  const auto folders = buildFolders(rooms, std::vector{view(1, {7, 2})}, std::nullopt);
  // Which rooms each folder admits, by selection key.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected = {
      {"__all__", {1, 2, 3, 4, 5, 6, 7}},
      {"__saved__", {2}},
      {"custom:1", {2, 7}},
      {"support:9", {3, 7}},
      {"__personal__", {1, 6}},
  };
  // The loop indexes expected by the folders' positions, so unequal sizes have to end the test
  // before it.
  ASSERT_EQ(folders.size(), expected.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(folders[i].selectionKey(), expected[i].first);
    std::vector<std::int64_t> in;
    for (const auto& r : rooms) {
      // Membership and counters follow separate rules. Room 6, dismissed and without a product, is
      // admitted to "__personal__" here, though the counter case with such rooms leaves them out
      // of that folder's number. Requester room 4 and dismissed room 5 are admitted by "__all__"
      // alone.
      if (folders[i].matches(r)) in.push_back(r.id);
    }
    EXPECT_EQ(in, expected[i].second);
  }
  // Indexes 2, 3 and 4 are rooms 3, 4 and 5: the plain support room is in the inbox, the
  // requester's own and the dismissed one are not.
  EXPECT_TRUE(isSupportInboxRoom(rooms[2]));
  EXPECT_FALSE(isSupportInboxRoom(rooms[3]));
  EXPECT_FALSE(isSupportInboxRoom(rooms[4]));
}

TEST(ChatFolders, ValueEqualityHashTextAndSupportRows) {
  const Rooms rooms = make(std::vector<R>{{1, RoomType::support, 9, 1, 10},
                                          {2, RoomType::support, 3, 0, 20, std::nullopt, false, true},
                                          {3, RoomType::direct, std::nullopt, 0, 5}});
  // Two separate builds from the same input, so equality and the hash must go by value; the set of
  // one build has to find each folder of the other.
  const auto a = buildFolders(rooms, std::vector{view(4, {1})}, std::nullopt);
  const auto b = buildFolders(rooms, std::vector{view(4, {1})}, std::nullopt);
  EXPECT_EQ(a, b);
  std::unordered_set<ChatFolder, ChatFolderHash> set(a.begin(), a.end());
  for (const auto& f : b) EXPECT_TRUE(set.count(f));
  auto changed = a[1];
  changed.unread += 1;
  EXPECT_NE(changed, a[1]);
  // The total takes its time from room 2, a requester room at 20, which no product folder counts.
  EXPECT_EQ(a[0].toString(), "ChatFolder(__all__, name=null, unread=1, rooms=3, lastAt=" +
                                 proto::Timestamp::fromMillisUtc(20).toIso8601() + ")");
  // By activity the root rows are room 2 (20), custom:4 and support:9 (both 10) and room 3 (5).
  // The support view keeps the requester's room and the support folder in that order and drops the
  // others.
  EXPECT_EQ(describe(supportRootRows(buildRootRows(rooms, a))), "2 support:9 ");
  EXPECT_FALSE(foldersVisible(buildFolders({}, std::nullopt, std::nullopt)));
}

// One room changed in a list of shared rooms: found by its place in both lists, or not at all.
TEST(ChatFolders, OneRoomChangedFindsTheRoomAndItsMove) {
  const RoomRows base(make(std::vector<R>{{1}, {2}, {3}, {4}}));
  // Makes a new object with the same contents. The "in place" case expects it to be found, so a
  // change is recognised by the shared pointer and not by comparing fields. Rows taken from base
  // keep their pointers and count as unchanged.
  const auto changed = [&](std::size_t i) { return std::make_shared<const RoomSummary>(base[i]); };
  const auto list = [&](std::vector<RoomRows::Row> rows) { return RoomRows::ofRows(std::move(rows)); };
  struct Case {
    const char* name;
    RoomRows now;
    // First the index in base, then the one in the new list. For "to the foot", room 2 goes from
    // index 1 to 3 while rooms 3 and 4 move up one place, and those shifts must not count as
    // further changes.
    std::optional<std::pair<std::size_t, std::size_t>> change;
  };
  const std::vector<Case> cases = {
      {"in place", list({base.row(0), base.row(1), changed(2), base.row(3)}), std::pair{2ul, 2ul}},
      {"to the head", list({changed(2), base.row(0), base.row(1), base.row(3)}), std::pair{2ul, 0ul}},
      {"to the foot", list({base.row(0), base.row(2), base.row(3), changed(1)}), std::pair{1ul, 3ul}},
      {"the same list", list(base.rows()), std::nullopt},
      {"two rooms", list({changed(0), base.row(1), changed(2), base.row(3)}), std::nullopt},
      {"another room in its place",
       list({base.row(0), std::make_shared<const RoomSummary>(make(R{9})), base.row(2), base.row(3)}),
       std::nullopt},
      {"one room fewer", list({base.row(0), base.row(1), base.row(2)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = oneRoomChanged(base, c.now);
    // Stops when just one side holds a value, so both can be dereferenced below.
    ASSERT_EQ(found.has_value(), c.change.has_value());
    if (found) {
      EXPECT_EQ(std::pair(found->was, found->now), *c.change);
    }
  }
}

// A room changed (a message, a pin, a read): folders and root rows mended from the last ones
// equal a whole build over the new list; where mending can't tell, it says so.
TEST(ChatFolders, MendedAfterOneRoomChangeEqualsAWholeBuild) {
  const RoomType sup = RoomType::support;
  const std::vector<R> fixture = {
      {1, RoomType::group, std::nullopt, 0, 100},
      {2, RoomType::group, std::nullopt, 0, 50, 5},         // pinned
      {3, RoomType::group, std::nullopt, 2, 80},            // muted
      {4, RoomType::group, std::nullopt, 1, 90},            // archived
      {5, sup, 9, 1, 70},                                   // support inbox
      {6, RoomType::group, 9, 3, 60},
      {7, RoomType::group, 4, 0, 40},
      {8, RoomType::saved, std::nullopt, 0, 30},
      {9},                                                  // no message yet
      {10},
      {11, sup, 9, 4, 20, std::nullopt, true},              // dismissed, in custom folder 5
      {12, RoomType::group, std::nullopt, 0, 10},           // in custom folder 5
      {13, sup, 9, 2, 25, std::nullopt, true},              // dismissed
  };
  auto rooms = make(fixture);
  // R has no fields for muted and archived, so rooms 3 and 4 get them here by index.
  rooms[2].muted = true;
  rooms[3].archived = true;
  const auto custom = std::vector{view(5, {12, 11})};
  const auto products = std::vector{product(9), product(4)};
  const auto read = [](RoomSummary& r) { r.unreadCount = 0; };
  // Returns an edit that imitates an arriving message: new date and preview, one more unread, and
  // the dismissal lifted. The time is captured by value because the edit runs long after this call
  // has returned.
  const auto message = [](std::int64_t ms) {
    return [ms](RoomSummary& r) {
      r.lastMessageAt = at(ms);
      r.lastMessagePreview = "new";
      r.unreadCount += 1;
      r.dismissedUntilMessage.reset();
    };
  };
  struct Case {
    const char* name;
    std::int64_t room;
    std::function<void(RoomSummary&)> edit;
    // Moves the edited room to index 0. Pins and reads leave it in its place.
    bool toFront;
    // False means that one of the two mending steps must decline. The test does not say which,
    // since without folders no rows are attempted.
    bool mended;
  };
  // The declined cases lie near a limit. A message at 100 into room 3 ties with room 1, also at
  // 100, and editing room 1's text alters the preview of the newest room. Rooms 11 and 12 belong
  // to custom folder 5, whereas reading room 13, dismissed but in no custom folder, can still be
  // mended.
  const std::vector<Case> cases = {
      {"message into a room without messages", 9, message(200), true, true},
      {"message into a pinned room", 2, message(210), true, true},
      {"message into a muted room", 3, message(220), true, true},
      {"message into an archived room", 4, message(230), true, true},
      {"message into a product folder's room", 6, message(240), true, true},
      {"message into the support inbox", 5, message(250), true, true},
      {"message into saved messages", 8, message(260), true, true},
      {"an older message into a room without messages", 10, message(15), true, true},
      {"a pin", 10, [](RoomSummary& r) { r.pinnedAt = at(300); }, false, true},
      {"a read", 6, read, false, true},
      {"a dismissed room comes back", 11, message(270), true, false},
      {"a dismissed room in a custom folder read elsewhere", 11, read, false, false},
      {"a dismissed room in no custom folder read elsewhere", 13, read, false, true},
      {"message into a custom folder's room", 12, message(280), true, false},
      {"a message as new as the newest room", 3, message(100), true, false},
      {"the newest room's last message edited", 1, [](RoomSummary& r) { r.lastMessagePreview = "edited"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the untouched rooms for each case, so edits do not add up from one case to the
    // next.
    const auto last = std::make_shared<const RoomRows>(rooms);
    const auto lastFolders = std::make_shared<const std::vector<ChatFolder>>(buildFolders(*last, custom, products));
    const auto lastRows = buildRootRows(last, lastFolders);

    // Copies pointers and not rooms, so the twelve other rooms stay the same objects and
    // oneRoomChanged sees a single difference.
    std::vector<RoomRows::Row> next = last->rows();
    auto it = std::find_if(next.begin(), next.end(), [&](const RoomRows::Row& r) { return r->id == c.room; });
    // The shared rooms are const and still belong to the last list, so the edit is made on a copy
    // that then takes the old one's place.
    RoomSummary edited = **it;
    c.edit(edited);
    *it = std::make_shared<const RoomSummary>(std::move(edited));
    // Brings the edited room to the front and shifts those before it down by one, with their order
    // kept.
    if (c.toFront) std::rotate(next.begin(), it, std::next(it));
    const auto now = std::make_shared<const RoomRows>(RoomRows::ofRows(next));
    const auto whole = buildFolders(*now, custom, products);
    const auto wholeRows = buildRootRows(now, std::make_shared<const std::vector<ChatFolder>>(whole));

    const auto change = oneRoomChanged(*last, *now);
    ASSERT_TRUE(change);
    // Needs the room before and after the change: the old one tells what it contributed to the
    // last folders, the new one what it contributes now. The answer is empty when that is not
    // enough.
    const auto folders = foldersAfterRoomChange(*lastFolders, *last->row(change->was), *now->row(change->now));
    std::optional<std::vector<ChatRootRow>> rows;
    if (folders) {
      EXPECT_TRUE(*folders == whole) << describe(*folders) << "against " << describe(whole);
      // The rows are to refer to folders in this very vector, so it is shared before they are
      // mended and stays alive with them.
      const auto shared = std::make_shared<const std::vector<ChatFolder>>(*folders);
      rows = rootRowsAfterRoomChange(lastRows, *lastFolders, shared, last->row(change->was),
                                     now->row(change->now));
      if (rows) {
        EXPECT_EQ(describe(*rows), describe(wholeRows));
        for (const auto& row : *rows) {
          // Folder rows show the mended folders, not the last ones.
          if (const auto* f = std::get_if<ChatFolderRow>(&row)) {
            // Compares addresses, because a folder that the change did not touch equals its
            // predecessor by value and a stale row would go unnoticed.
            EXPECT_TRUE(std::any_of(shared->begin(), shared->end(),
                                    [&](const ChatFolder& x) { return &x == f->folder.get(); }));
          }
        }
      }
    }
    // Checked after both steps, so it also catches a mend that succeeded where the case expects a
    // refusal.
    EXPECT_EQ(rows.has_value(), c.mended);
  }
}

}  // namespace
}  // namespace kiv::messenger
