// The pure helpers of the workspace: the switcher's sections and order, the pager's pane
// index, and the two layout preferences against an in-memory store.
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "async/loop.h"
#include "async/testing.h"
#include "utils/memory_key_value_store.h"
#include "workspace/layout_preferences.h"
#include "workspace/switcher_lists.h"

namespace kiv::messenger {
namespace {

using Ids = std::vector<RoomId>;

// Without a time lastMessageAt stays unset, which is how a room that has no messages is
// represented in the ordering test.
proto::RoomSummary room(RoomId id, std::optional<std::int64_t> lastAtMillis = std::nullopt) {
  proto::RoomSummary r;
  r.id = id;
  r.name = "Room " + std::to_string(id);
  r.roomType = proto::RoomType::group;
  if (lastAtMillis) r.lastMessageAt = proto::Timestamp::fromMillisUtc(*lastAtMillis);
  return r;
}

Ids ids(const std::vector<proto::RoomSummary>& rooms) {
  Ids out;
  for (const auto& r : rooms) out.push_back(r.id);
  return out;
}

// Index 0 is the fallback for an empty list, no selection and a selected room that is not listed.
// Otherwise it is the zero-based position: 6 in {4, 5, 6} gives 2.
TEST(SwitcherLists, VisiblePaneIndex) {
  EXPECT_EQ(visiblePaneIndex({}, 3), 0u);
  EXPECT_EQ(visiblePaneIndex({4, 5, 6}, std::nullopt), 0u);
  EXPECT_EQ(visiblePaneIndex({4, 5, 6}, 9), 0u);
  EXPECT_EQ(visiblePaneIndex({4, 5, 6}, 6), 2u);
}

// Times 300 and 200 put 7 and 1 first, the tie at 100 is settled by id as 4, 5, and the undated 3,
// 9 follow. The input lists 5 before 4 and 9 before 3, so merely keeping input order would fail.
TEST(SwitcherLists, RecentOrderPutsRoomsWithoutMessagesLastByAscendingId) {
  const auto sorted =
      recentChatsOrder({room(9), room(5, 100), room(3), room(7, 300), room(4, 100), room(1, 200)});
  EXPECT_EQ(ids(sorted), (Ids{7, 1, 4, 5, 3, 9}));
}

TEST(SwitcherLists, SectionsTable) {
  std::vector<proto::RoomSummary> rooms;
  // Times rise with the id, so room 30 is the most recent and leads the recent section as long as
  // it is not open.
  for (RoomId id = 1; id <= 30; ++id) rooms.push_back(room(id, id * 10));
  struct Case {
    const char* name;
    Ids open;        // tab order
    Ids recency;     // most recent first
    std::set<RoomId> pinned;
    Ids wantOpenNow;
    std::size_t wantRecent;
    RoomId firstRecent;
  };
  // The two sections share 14 places: five open rooms leave 9. In the second row room 99 is open
  // but not in the list, so it takes no place and 12 remain. In the third, 2 comes from the
  // recency list, then 6 and 1 in tab order, leaving 11.
  const std::vector<Case> cases = {
      {"five open, two pinned: pinned first, recent fills up to 14", {1, 2, 3, 4, 5},
       {3, 1, 5, 2, 4}, {2, 4}, {2, 4, 3, 1, 5}, 9, 30},
      {"open rooms missing from the list are left out", {1, 99, 2}, {99, 2, 1}, {99}, {2, 1},
       12, 30},
      {"open ids missing from the recency list follow in tab order", {6, 1, 2}, {2}, {}, {2, 6, 1},
       11, 30},
      {"nothing open", {}, {}, {}, {}, 14, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sections = switcherSections(
        rooms, [&](RoomId id) { return c.pinned.count(id) != 0; }, c.recency, c.open);
    EXPECT_EQ(ids(sections.openNow), c.wantOpenNow);
    EXPECT_EQ(sections.recent.size(), c.wantRecent);
    // A fatal check, because calling front on an empty list is undefined.
    ASSERT_FALSE(sections.recent.empty());
    EXPECT_EQ(sections.recent.front().id, c.firstRecent);
    // An open room must not be repeated among the recent ones.
    for (const auto& r : sections.recent)
      EXPECT_EQ(std::count(c.open.begin(), c.open.end(), r.id), 0);
  }
}

// The task's result is dropped; tests look at the controller and the store instead. The task must
// be finished once the loop is drained, and a failure here ends this helper, not the calling test.
template <class T>
void run(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  async::drain();
  ASSERT_TRUE(out->done);
}

// The lower bound wins over the upper one: half of 400 is 200, yet the result is 280. A width that
// is not finite becomes 360 before the limits apply, so minus infinity in 600 gives 300. An
// available width that is not finite or not positive yields 280.
TEST(LayoutPreferences, ClampSidebarWidth) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double width, available, want;
  };
  for (const Case& c : std::vector<Case>{{300, 1000, 300},
                                         {600, 1000, 500},  // at most half the available width
                                         {100, 1000, 280},
                                         {400, 400, 280},  // the maximum never drops below 280
                                         {nan, 1000, 360},
                                         {inf, 1000, 360},
                                         {-inf, 600, 300},
                                         {500, nan, 280},
                                         {500, inf, 280},
                                         {500, 0, 280},
                                         {500, -20, 280}}) {
    EXPECT_EQ(clampSidebarWidth(c.width, c.available), c.want)
        << c.width << " in " << c.available;
  }
}

TEST(LayoutPreferences, SidebarWidthRestorePreviewCommitReset) {
  struct Case {
    std::optional<QString> stored;
    double want;
  };
  // Stored widths outside 280 to 4000 are replaced by the default 360, not moved to the nearest
  // limit: 279 and 4001 both give 360. So do text that is no number and infinity.
  for (const Case& c : std::vector<Case>{{std::nullopt, 360},
                                         {QStringLiteral("420"), 420},
                                         {QStringLiteral("279"), 360},
                                         {QStringLiteral("4000"), 4000},
                                         {QStringLiteral("4001"), 360},
                                         {QStringLiteral("inf"), 360},
                                         {QStringLiteral("wide"), 360}}) {
    auto store = std::make_shared<MemoryKeyValueStore>();
    if (c.stored) store->values.insert(QString::fromUtf16(kSidebarWidthKey), *c.stored);
    SidebarWidthController controller(store);
    run(controller.hydrate());
    EXPECT_EQ(controller.width(), c.want) << c.stored.value_or(QStringLiteral("(none)")).toStdString();
  }

  auto store = std::make_shared<MemoryKeyValueStore>();
  SidebarWidthController controller(store);
  int told = 0;
  QObject::connect(&controller, &SidebarWidthController::changed, [&] { ++told; });
  // Neither an unusable width nor the width already in force may notify, so the count stays at
  // zero.
  controller.preview(std::numeric_limits<double>::quiet_NaN());
  controller.preview(360);
  EXPECT_EQ(told, 0);
  // Raised to the minimum of 280, which still differs from 360 and so counts as the first change.
  // The next preview is the second.
  controller.preview(120);
  EXPECT_EQ(controller.width(), 280);
  controller.preview(401.5);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(store->writes, 0);  // a drag writes nothing until it ends
  // The stored text is a whole number: 401.5 is written as 402.
  run(controller.commit());
  EXPECT_EQ(store->values.value(QString::fromUtf16(kSidebarWidthKey)), QStringLiteral("402"));
  // Reset needs no commit afterwards, as it restores the default and stores it in one call.
  run(controller.reset());
  EXPECT_EQ(controller.width(), 360);
  EXPECT_EQ(store->values.value(QString::fromUtf16(kSidebarWidthKey)), QStringLiteral("360"));
  // From here writes fail. The task must still finish, and the width chosen by the user stays in
  // force although it was not stored.
  store->failWrites = true;
  controller.preview(500);
  run(controller.commit());  // a failed write is swallowed
  EXPECT_EQ(controller.width(), 500);
}

TEST(LayoutPreferences, NavStyleRestoreAndSet) {
  struct Case {
    std::optional<QString> stored;
    NavStyle want;
  };
  // Stored names must match exactly: a capital letter or a leading space falls back to automatic,
  // just like a missing value.
  for (const Case& c : std::vector<Case>{{std::nullopt, NavStyle::automatic},
                                         {QStringLiteral("side_rail"), NavStyle::sideRail},
                                         {QStringLiteral("bottom_nav"), NavStyle::bottomNav},
                                         {QStringLiteral("Kebab"), NavStyle::automatic},
                                         {QStringLiteral(" kebab"), NavStyle::automatic},
                                         {QStringLiteral("kebab"), NavStyle::kebab}}) {
    auto store = std::make_shared<MemoryKeyValueStore>();
    if (c.stored) store->values.insert(QString::fromUtf16(kNavStyleKey), *c.stored);
    NavStyleController controller(store);
    int told = 0;
    // Connected before the restore to show that hydrating is silent even when it changes the
    // style, unlike setStyle.
    QObject::connect(&controller, &NavStyleController::changed, [&] { ++told; });
    run(controller.hydrate());
    EXPECT_EQ(controller.style(), c.want);
    EXPECT_EQ(told, 0);
  }
  auto store = std::make_shared<MemoryKeyValueStore>();
  // A failing read must not escape from hydrate; the style stays automatic.
  store->failReads = true;
  NavStyleController controller(store);
  run(controller.hydrate());
  EXPECT_EQ(controller.style(), NavStyle::automatic);
  int told = 0;
  QObject::connect(&controller, &NavStyleController::changed, [&] { ++told; });
  // Choosing the style already in force is a no-op, with neither a notification nor a write.
  run(controller.setStyle(NavStyle::automatic));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(store->writes, 0);
  // A real change notifies once and stores the same name that the restore cases above read back.
  run(controller.setStyle(NavStyle::sideRail));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(store->values.value(QString::fromUtf16(kNavStyleKey)), QStringLiteral("side_rail"));
}

}  // namespace
}  // namespace kiv::messenger
