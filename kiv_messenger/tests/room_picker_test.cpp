// The room picker offscreen: search, first room, multiple choice order, disabled rows and the
// loader's outcomes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "chatlist/room_picker.h"
#include "ui/relative_time.h"
#include "ui/room_tile.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/window_clicks.h"
#include "ui/shared_components.h"
#include "scroll_end_support.h"

namespace kiv::messenger {
namespace {

using proto::RoomSummary;
using Rooms = std::vector<RoomSummary>;


RoomSummary room(std::int64_t id, std::optional<std::string> name) {
  RoomSummary r;
  r.id = id;
  r.name = std::move(name);
  r.roomType = proto::RoomType::group;
  return r;
}

// Takes the completion by value so that it lives in the coroutine's frame. A failed one throws at
// the co_await and fails the task, which the error text check at the end relies on.
QCoro::Task<Rooms> answerOf(async::Completion<Rooms> reply) {
  Rooms value = co_await reply;
  co_return value;
}

// The loader counts through a pointer, so the int must outlive the model that holds the loader.
// The reply is complete before it is awaited, yet the tests still drain the loop before they look
// at the loaded rooms.
RoomPickerLoader serving(Rooms rooms, int* calls) {
  return [rooms, calls] {
    ++*calls;
    async::Completion<Rooms> reply;
    reply.complete(rooms);
    return answerOf(reply);
  };
}

std::vector<std::int64_t> ids(const Rooms& rooms) {
  std::vector<std::int64_t> out;
  for (const auto& r : rooms) out.push_back(r.id);
  return out;
}

// Rooms 1 and 2 contain "team" in different letter cases, 3 has no name, and 4 and 5 do not match.
const Rooms kRooms = {room(1, "team chat"), room(2, "My TEAM"), room(3, std::nullopt),
                      room(4, "Family"), room(5, "Work")};

TEST(RoomPicker, SearchIsTrimmedCaseFreeAndNamelessRoomsNeverMatch) {
  int calls = 0;
  RoomPickerModel model(RoomPickerOptions{.loader = serving(kRooms, &calls)});
  async::drain();
  ASSERT_EQ(model.phase(), RoomPickerModel::Phase::loaded);
  EXPECT_EQ(ids(model.visibleRooms()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The text is trimmed and compared without case, which makes it the same query as "team"; the
  // next call therefore finds no change and returns false.
  EXPECT_TRUE(model.setSearchText(q("  Team ")));
  EXPECT_FALSE(model.setSearchText(q("team"))) << "the same query rebuilds nothing";
  EXPECT_EQ(ids(model.visibleRooms()), (std::vector<std::int64_t>{1, 2}));
  model.setSearchText(q("xyz"));
  EXPECT_TRUE(model.visibleRooms().empty());
  // Three searches later the count is still one: filtering works on the rooms already loaded.
  EXPECT_EQ(calls, 1) << "the loader runs once";
}

// The named room moves to the front and the others keep their order: 5 out of 1 to 5 gives 5, 1,
// 2, 3, 4. An id that is not in the list, or no id at all, leaves the list as it was.
TEST(RoomPicker, PinRoomFirst) {
  EXPECT_EQ(ids(pinRoomFirst(kRooms, 5)), (std::vector<std::int64_t>{5, 1, 2, 3, 4}));
  EXPECT_EQ(ids(pinRoomFirst(kRooms, 1)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(pinRoomFirst(kRooms, 99)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(pinRoomFirst(kRooms, std::nullopt)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

class RoomPickerSheetTest : public ::testing::Test {
 protected:
  // Declared before the ticker, which is built on it: members are built in this order and
  // destroyed in reverse.
  async::VirtualScheduler sched;
  RelativeTimeTicker ticker{sched};
};

TEST_F(RoomPickerSheetTest, MultipleModeKeepsTheOrderOfChoosingAndDisabledRowsAreInert) {
  int calls = 0;
  RoomPickerModel model(RoomPickerOptions{.loader = serving(kRooms, &calls),
                                          .title = q("Forward"),
                                          .disabledRoomIds = {3},
                                          .disabledBadge = q("Already there"),
                                          .firstRoomId = 4,
                                          .multiple = true,
                                          .confirmLabel = [](int n) { return QStringLiteral("Send (%1)").arg(n); }});
  RoomPickerSheet sheet(model, ticker);
  sheet.resize(400, 500);
  sheet.show();
  std::optional<Rooms> chosen;
  sheet.onChosen = [&](Rooms rooms) { chosen = rooms; };
  async::drain();
  auto* confirm = sheet.findChild<QPushButton*>(q("confirm"));
  EXPECT_FALSE(confirm->isEnabled());
  EXPECT_EQ(ids(model.visibleRooms()).front(), 4);
  // The list itself marks the disabled row: not enabled, not selectable.
  const QAbstractItemModel* rows = sheet.list()->model();
  for (int row = 0; row < rows->rowCount(); ++row) {
    const QModelIndex index = rows->index(row, 0);
    const bool enabled = (index.flags() & Qt::ItemIsEnabled) != 0;
    // Qt::UserRole holds the room id, and room 3 is the one passed as disabled.
    EXPECT_EQ(enabled, index.data(Qt::UserRole).toLongLong() != 3) << "row " << row;
    if (!enabled) {
      EXPECT_FALSE(index.flags() & Qt::ItemIsSelectable);
    }
  }

  // Calling onTap directly bypasses the view's item flags, so the tap on 3 shows that the choice
  // itself refuses a disabled room. The choice runs {1}, {1, 2}, {2}, {2, 1} and stays there,
  // hence "Send (2)" and the order 2, 1.
  auto tap = [&](std::int64_t id) { sheet.list()->onTap(id); };
  tap(1);  // A
  tap(2);  // B
  tap(1);  // A off
  tap(1);  // A again, now last
  tap(3);  // disabled: nothing
  EXPECT_FALSE(model.isSelected(3));
  EXPECT_EQ(confirm->text(), q("Send (2)"));
  confirm->click();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(ids(*chosen), (std::vector<std::int64_t>{2, 1}));
}

// More rooms than the sheet holds: the list fades out under an arrow rather than ending on a
// sliver of a row, and its last row scrolls wholly into view.
TEST_F(RoomPickerSheetTest, ALongListFadesAtItsEnd) {
  int calls = 0;
  Rooms many;
  for (int i = 1; i <= 12; ++i) many.push_back(room(i, "Room " + std::to_string(i)));
  // The last row, 12, is also the disabled one with the badge, so the end of the list is measured
  // with such a row in place.
  RoomPickerModel model(RoomPickerOptions{.loader = serving(many, &calls), .disabledRoomIds = {12},
                                          .disabledBadge = q("Already added")});
  RoomPickerSheet sheet(model, ticker);
  sheet.resize(400, 420);
  sheet.show();
  async::drain();
  const testing::ScrollEnd end = testing::scrollEndOf(*sheet.list());
  EXPECT_TRUE(end.fadesAtRest);
  EXPECT_GE(end.roomUnderLast, 0);
}

// The fade strip lies over the last rows seen: a click on a row through its clear upper part
// picks that row, as a click above the strip does; only the arrow in its middle scrolls on.
TEST_F(RoomPickerSheetTest, ARowSeenThroughTheFadeIsPickedByAClick) {
  int calls = 0;
  Rooms many;
  for (int i = 1; i <= 12; ++i) many.push_back(room(i, "Room " + std::to_string(i)));
  RoomPickerModel model(RoomPickerOptions{.loader = serving(many, &calls)});
  RoomPickerSheet sheet(model, ticker);
  sheet.resize(400, 420);
  sheet.show();
  async::drain();
  std::vector<Rooms> chosen;
  sheet.onChosen = [&](Rooms rooms) { chosen.push_back(rooms); };
  auto* list = sheet.list();
  QWidget* view = list->viewport();
  // The hint is a direct child of the list, not of its viewport, so its points are mapped through
  // global coordinates before indexAt can take them.
  auto* hint = list->findChild<ScrollMoreHint*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(hint->wanted());
  // Beside the arrow, in the strip's clear upper part; and a row above the strip.
  const QPoint throughStrip = view->mapFromGlobal(hint->mapToGlobal(QPoint(40, 4)));
  const QPoint aboveStrip = throughStrip - QPoint(0, 60);
  for (const QPoint at : {aboveStrip, throughStrip}) {
    // The expected room is read from the row under the point, so the test does not depend on row
    // heights.
    const QModelIndex row = list->indexAt(at);
    ASSERT_TRUE(row.isValid());
    const std::int64_t id = row.data(Qt::UserRole).toLongLong();
    chosen.clear();
    clickThroughWindow(view, at);
    ASSERT_EQ(chosen.size(), 1u) << "the click at y " << at.y() << " picked nothing";
    EXPECT_EQ(ids(chosen.front()), std::vector<std::int64_t>{id});
  }
  chosen.clear();
  QScrollBar* bar = list->verticalScrollBar();
  // Starting from 0 makes a later positive value proof that the click on the arrow scrolled; the
  // two row clicks before it must not have moved the list.
  ASSERT_EQ(bar->value(), 0);
  clickThroughWindow(hint, QPoint(hint->width() / 2, hint->height() - 12));
  EXPECT_TRUE(chosen.empty()) << "the arrow picks no row";
  // Polled, as the scroll need not have happened by the time the click returns.
  EXPECT_TRUE(async::testing::runUntil([&] { return bar->value() > 0; }));
}

// Without multiple, a tap on an enabled row hands over that one room at once, with no confirm
// step.
TEST_F(RoomPickerSheetTest, SingleModeChoosesOneAndShowsEmptyAndErrorTexts) {
  int calls = 0;
  RoomPickerModel model(RoomPickerOptions{.loader = serving(kRooms, &calls),
                                          .emptyText = q("No chats"),
                                          .disabledRoomIds = {2}});
  RoomPickerSheet sheet(model, ticker);
  std::optional<Rooms> chosen;
  sheet.onChosen = [&](Rooms rooms) { chosen = rooms; };
  async::drain();
  sheet.list()->onTap(2);
  EXPECT_FALSE(chosen) << "a disabled row cannot be chosen";
  sheet.findChild<QLineEdit*>(q("search"))->setText(q("nothing like it"));
  // The stack shows one page at a time: a search without a match brings up emptyText, and a
  // matching one brings the list back with a single row.
  auto* area = sheet.findChild<QStackedWidget*>();
  EXPECT_EQ(area->currentWidget()->objectName(), q("emptyText"));
  EXPECT_EQ(static_cast<QLabel*>(area->currentWidget())->text(), q("No chats"));
  sheet.findChild<QLineEdit*>(q("search"))->setText(q("work"));
  EXPECT_EQ(area->currentWidget(), sheet.list());
  EXPECT_EQ(sheet.list()->model()->rowCount(), 1);
  sheet.list()->onTap(5);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(ids(*chosen), std::vector<std::int64_t>{5});

  RoomPickerModel failing(RoomPickerOptions{
      .loader = []() -> QCoro::Task<Rooms> {
        async::Completion<Rooms> reply;
        reply.fail(std::make_exception_ptr(std::runtime_error("down")));
        return answerOf(reply);
      },
      .errorText = q("Could not load")});
  RoomPickerSheet failed(failing, ticker);
  // The failure reaches the model when the loop runs; then the stack shows errorText instead of
  // the list.
  async::drain();
  auto* message = failed.findChild<QStackedWidget*>()->currentWidget();
  EXPECT_EQ(message->objectName(), q("errorText"));
}

}  // namespace
}  // namespace kiv::messenger
