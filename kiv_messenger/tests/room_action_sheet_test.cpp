// The room action sheet offscreen: its rows per room flags, the leave dialog, the mute
// durations and the routine that runs every action (limit message, report tag, snack bar).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "async/completion.h"
#include "async/loop.h"
#include "async/testing.h"
#include "chatlist/room_action_sheet.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/widget_input.h"

namespace kiv::messenger {
namespace {

using proto::RoomSummary;

// The completion is taken by value, so the coroutine's frame keeps its own copy alive after the
// caller's local one is gone. A failed completion throws at the co_await, which makes the failure
// the task's own.
QCoro::Task<> doneOf(async::Completion<> reply) { co_await reply; }

// Builds the action that runRoomAction runs: a new completion, already failed, is made on each
// call, so the error comes out of the awaited task and not out of the call itself. The exception
// pointer is captured by value and outlives this function's argument.
std::function<QCoro::Task<>()> failingWith(std::exception_ptr error) {
  return [error] {
    async::Completion<> reply;
    reply.fail(error);
    return doneOf(reply);
  };
}

std::shared_ptr<const KivL10n> english() { return KivL10n::forLanguage(UiLanguage::en); }

using Tags = std::vector<std::string>;

// Flattens rows to strings so that one comparison checks their order, their number and their kind.
// A row with extra 1 becomes "extra:1", which is also the object name of its button; a row with a
// negative extra shows its own tag.
Tags tags(const std::vector<RoomActionRow>& rows) {
  Tags out;
  for (const auto& r : rows) {
    out.push_back(r.extra >= 0 ? "extra:" + std::to_string(r.extra) : r.tag.toStdString());
  }
  return out;
}


// A group with nothing unread, muted, pinned or archived. Each case changes a new copy, so no flag
// leaks into the next one.
RoomSummary base() {
  RoomSummary r;
  r.id = 5;
  r.name = "Team";
  r.roomType = proto::RoomType::group;
  return r;
}

// Acts on the next modal widget once it is open.
TEST(RoomActionSheet, RowsFollowTheRoomsFlags) {
  struct Case {
    const char* name;
    std::function<void(RoomSummary&)> set;
    // Compared as a whole vector, so a missing, surplus or misplaced row fails the case.
    Tags expected;
  };
  const std::vector<Case> cases = {
      {"fresh room", [](RoomSummary&) {}, {"mute", "pin", "archive", "leave"}},
      {"unread, muted, pinned, archived",
       [](RoomSummary& r) {
         r.unreadCount = 1;
         r.muted = true;
         r.pinnedAt = proto::Timestamp::fromMillisUtc(1);
         r.archived = true;
       },
       {"markRead", "unmute", "unpin", "unarchive", "leave"}},
      {"support, operator asked by someone else",
       [](RoomSummary& r) {
         r.roomType = proto::RoomType::support;
         r.supportOperatorRequestedAt = proto::Timestamp::fromMillisUtc(1);
       },
       {"mute", "pin", "archive", "releaseSupportOperator", "dismissSupport", "leave"}},
      {"support, viewer is the requester",
       [](RoomSummary& r) {
         r.roomType = proto::RoomType::support;
         r.supportOperatorRequestedAt = proto::Timestamp::fromMillisUtc(1);
         // The request time is set as in the case before, yet being the requester takes the
         // releaseSupportOperator row away again.
         r.supportViewerIsRequester = true;
       },
       {"mute", "pin", "archive", "dismissSupport", "leave"}},
      {"support, no operator asked",
       [](RoomSummary& r) { r.roomType = proto::RoomType::support; },
       {"mute", "pin", "archive", "dismissSupport", "leave"}},
      {"saved chat gets the same rows", [](RoomSummary& r) { r.roomType = proto::RoomType::saved; },
       {"mute", "pin", "archive", "leave"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = base();
    c.set(room);
    EXPECT_EQ(tags(roomActionRows(room, *english(), {})), c.expected);
  }
}

TEST(RoomActionSheet, ExtrasComeAfterSupportRowsBeforeLeaveAndTheWidgetNamesRows) {
  auto room = base();
  room.roomType = proto::RoomType::support;
  int ran = -1;
  std::vector<RoomActionExtra> extras = {{q("One"), std::nullopt, [&] { ran = 0; }},
                                         {q("Two"), std::nullopt, [&] { ran = 1; }},
                                         {q("Three"), std::nullopt, [&] { ran = 2; }}};
  // Russian here shows that the sheet's own rows are translated while an extra keeps the label its
  // caller gave, "Two".
  RoomActionSheet sheet(room, extras, KivL10n::forLanguage(UiLanguage::ru));
  EXPECT_EQ(tags(sheet.rows()), (Tags{"mute", "pin", "archive", "dismissSupport", "extra:0",
                                             "extra:1", "extra:2", "leave"}));
  EXPECT_EQ(sheet.findChild<QLabel*>(q("roomActionsTitle"))->text(), QStringLiteral("Действия"));
  EXPECT_EQ(sheet.findChild<QPushButton*>(q("extra:1"))->text(), QStringLiteral("Two"));
  EXPECT_EQ(sheet.findChild<QPushButton*>(q("leave"))->text(), QStringLiteral("Покинуть чат"));
  EXPECT_TRUE(sheet.rows().back().destructive);
  int chosen = -1;
  QObject::connect(&sheet, &RoomActionSheet::chosen, [&](int row) { chosen = row; });
  sheet.findChild<QPushButton*>(q("extra:2"))->click();
  // The signal hands over the index in the whole row list, not among the extras: four built-in
  // rows take 0 to 3 and the extras 4 to 6, so the third extra is 6.
  EXPECT_EQ(chosen, 6);
}

// Every row leads with the icon of what it does (an extra entry with its own), and the heading
// reads as a heading: larger than the rows' text.
TEST(RoomActionSheet, EveryRowLeadsWithItsIconUnderAHeadingLargerThanTheRows) {
  struct Case {
    const char* name;
    std::function<void(RoomSummary&)> set;
    std::vector<std::pair<const char*, Icon>> icons;
  };
  const Case cases[] = {
      {"fresh support room",
       [](RoomSummary& r) {
         r.roomType = proto::RoomType::support;
         r.supportOperatorRequestedAt = proto::Timestamp::fromMillisUtc(1);
       },
       {{"mute", Icon::notificationsOff},
        {"pin", Icon::pushPin},
        {"archive", Icon::archive},
        {"releaseSupportOperator", Icon::robot},
        {"dismissSupport", Icon::checkCircle},
        {"extra:0", Icon::folder},
        {"leave", Icon::logout}}},
      {"unread, muted, pinned, archived",
       [](RoomSummary& r) {
         r.unreadCount = 1;
         r.muted = true;
         r.pinnedAt = proto::Timestamp::fromMillisUtc(1);
         r.archived = true;
       },
       {{"markRead", Icon::markChatRead},
        {"unmute", Icon::bell},
        {"unpin", Icon::pushPinOutline},
        {"unarchive", Icon::unarchive},
        {"extra:0", Icon::folder}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = base();
    c.set(room);
    RoomActionSheet sheet(room, {{q("To folder"), Icon::folder, [] {}}}, english());
    for (const auto& [name, icon] : c.icons) {
      auto* row = sheet.findChild<QPushButton*>(QLatin1String(name));
      // Stops here for a missing row, since the next lines would call through a null pointer.
      ASSERT_NE(row, nullptr) << name;
      // A QIcon does not tell which glyph it was made from, so the button's property carries the
      // icon's number; the check after it makes sure that an icon is really set.
      EXPECT_EQ(row->property(kKivSheetRowIcon).toInt(), static_cast<int>(icon)) << name;
      EXPECT_FALSE(row->icon().isNull()) << name;
    }
    // QFontInfo gives the resolved size in pixels even where a font was set in points, for which
    // QFont::pixelSize() returns -1.
    const QFontInfo title(sheet.findChild<QLabel*>(q("roomActionsTitle"))->font());
    const QFontInfo row(sheet.findChild<QPushButton*>(q("leave"))->font());
    EXPECT_GT(title.pixelSize(), row.pixelSize());
  }
}

// confirmLeaveRoom returns its answer only once the dialog has gone, so what is to happen in the
// dialog must be queued with onNextModal before each call. Cancel and closing the window both give
// false.
TEST(RoomActionSheet, LeaveDialogSaysYesOnlyThroughItsFilledButton) {
  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  const auto strings = english();

  onNextModal([](QWidget* m) { m->findChild<QPushButton*>(q("leaveRoomCancel"))->click(); });
  EXPECT_FALSE(confirmLeaveRoom(&screen, *strings));

  onNextModal([](QWidget* m) { m->close(); });
  EXPECT_FALSE(confirmLeaveRoom(&screen, *strings)) << "dismissed counts as no";

  onNextModal([](QWidget* m) {
    auto* confirm = m->findChild<QPushButton*>(q("leaveRoomConfirm"));
    EXPECT_EQ(confirm->text(), QStringLiteral("Leave chat"));
    EXPECT_TRUE(confirm->styleSheet().contains(q("background")));
    confirm->click();
  });
  EXPECT_TRUE(confirmLeaveRoom(&screen, *strings));
}

// The number in a button's name is its duration in seconds, so mute:28800 is 8 hours and must
// arrive as 28800; mute:forever arrives as an empty optional.
TEST(RoomActionSheet, MuteDurationsAndADismissedDurationSheet) {
  MuteDurationSheet sheet(english());
  std::vector<std::optional<std::int64_t>> picked;
  QObject::connect(&sheet, &MuteDurationSheet::chosen, [&](std::optional<std::chrono::seconds> d) {
    picked.push_back(d ? std::optional(d->count()) : std::nullopt);
  });
  for (const char* name : {"mute:3600", "mute:28800", "mute:86400", "mute:604800", "mute:forever"}) {
    sheet.findChild<QPushButton*>(q(name))->click();
  }
  EXPECT_EQ(picked, (std::vector<std::optional<std::int64_t>>{3600, 28800, 86400, 604800,
                                                              std::nullopt}));

  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  onNextModal([](QWidget* m) { m->close(); });
  EXPECT_FALSE(chooseMuteDuration(&screen)) << "dismissed: nothing to mute";
  onNextModal([](QWidget* m) { m->findChild<QPushButton*>(q("mute:forever"))->click(); });
  // Two optionals are nested: the outer one is empty when the sheet was dismissed, the inner one
  // when Forever was picked. A caller that tests only one of them would mix up "do nothing" and
  // "mute without end".
  auto forever = chooseMuteDuration(&screen);
  ASSERT_TRUE(forever);
  EXPECT_FALSE(*forever) << "Forever hands no duration";
}

// The limit counts as an expected answer: runRoomAction ends without an error, leaves the reporter
// alone and puts the exception's 5 into the text.
TEST(RoomActionSheet, PinLimitIsShownWithItsNumberAndNotReported) {
  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  int reports = 0;
  auto done = async::testing::capture(runRoomAction(
      &screen, q("pin"),
      failingWith(std::make_exception_ptr(proto::PinnedRoomsLimitException(5))),
      [&](std::exception_ptr, const ErrorTags&) { ++reports; }));
  async::drain();
  ASSERT_TRUE(done->done);
  EXPECT_FALSE(done->error);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(SnackBarHost::of(&screen).currentText(),
            QStringLiteral("You can pin up to 5 chats. Unpin one to pin another."));
}

TEST(RoomActionSheet, OtherFailuresAreReportedWithTheTagAndShownForThreeSeconds) {
  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  std::vector<ErrorTags> reported;
  auto done = async::testing::capture(runRoomAction(
      &screen, q("archive"), failingWith(std::make_exception_ptr(std::runtime_error("boom"))),
      [&](std::exception_ptr, const ErrorTags& tags) { reported.push_back(tags); }));
  async::drain();
  // Starts after the snack bar came up, so the measured time may fall a little short of 3 s even
  // with an exact timer.
  QElapsedTimer shown;
  shown.start();
  ASSERT_TRUE(done->done);
  EXPECT_FALSE(done->error) << "nothing is rethrown";
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (ErrorTags{{"room.action", "archive"}}));
  auto& host = SnackBarHost::of(&screen);
  EXPECT_EQ(host.currentText(), QStringLiteral("Action failed — try again"));
  // The snack bar goes after its 3 s, well before the 4 s default.
  ASSERT_TRUE(async::testing::runUntil([&] { return host.currentText().isEmpty(); }));
  // A 3,000 ms timer that fires 5 % early ends at 2,850 ms, so 2,500 leaves room; 3,900 still
  // tells 3 s from the 4 s default.
  EXPECT_GE(shown.elapsed(), 2500);  // coarse timers may fire up to 5 % early
  EXPECT_LT(shown.elapsed(), 3900);
}

}  // namespace
}  // namespace kiv::messenger
