// The call journal: grouping, status texts, times under pinned time zones, reloads that keep
// expanded groups, F5 and the refresh button, failures and their snack bars.
#include <gtest/gtest.h>

#include <ctime>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTest>

#include "async/completion.h"
#include "async/scheduler.h"
#include "calls/calls_history_screen.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"

namespace quorvale {
namespace {

using kiv::proto::CallHistoryEntry;
using kiv::proto::CallStatus;
// The user whose journal is shown. A call with this id as caller is outgoing, otherwise incoming.
constexpr std::int64_t kMe = 10;

// By default a completed outgoing call from 10 to 20. Only the fields below are filled in, and the
// status table expects such a call to read 0:00.
CallHistoryEntry entry(const char* id, std::int64_t room, CallStatus status = CallStatus::completed,
                       std::int64_t caller = kMe, std::int64_t callee = 20) {
  CallHistoryEntry e;
  e.callId = id;
  e.roomId = room;
  e.status = status;
  e.callerMessengerUserId = caller;
  e.calleeMessengerUserId = callee;
  // Every entry starts at the same moment, so the grouping tests rest on list order and not on
  // time.
  e.startedAt = kiv::proto::Timestamp::fromMillisUtc(1'700'000'000'000);
  return e;
}

// Reduces a group to its ids in order, so one comparison checks both membership and sequence.
std::vector<std::string> callIds(const CallHistoryGroup& g) {
  std::vector<std::string> out;
  for (const auto& e : g.entries) out.push_back(e.callId);
  return out;
}

TEST(CallsHistoryRulesTest, GroupsConsecutiveCallsOfOneRoom) {
  // D is in room 1 like A and B, but C of room 2 lies between them, so D opens a third group
  // instead of joining the first.
  const auto groups = groupConsecutiveCalls({entry("A", 1), entry("B", 1), entry("C", 2), entry("D", 1)});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(callIds(groups[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(callIds(groups[1]), std::vector<std::string>{"C"});
  EXPECT_EQ(callIds(groups[2]), std::vector<std::string>{"D"});
  // A group is keyed by the id of its first call.
  EXPECT_EQ(groups[0].key(), "A");
  EXPECT_TRUE(groupConsecutiveCalls({}).empty());
}

TEST(CallsHistoryRulesTest, StatusTableAndDurations) {
  const auto en = kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en);
  const auto ru = kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::ru);
  // One expected row: the text in both languages, and whether the call counts as a missed incoming
  // one. The same status can read differently by direction, as missed and declined do.
  struct Case {
    CallStatus status;
    bool outgoing;
    const char* en;
    const char* ru;
    bool missed;
  };
  const std::vector<Case> cases = {
      {CallStatus::ringing, true, "Ringing…", "Звонок…", false},
      {CallStatus::missed, true, "No answer", "Не отвечено", false},
      {CallStatus::missed, false, "Missed", "Пропущенный", true},
      {CallStatus::declined, true, "Declined", "Отклонён", false},
      {CallStatus::declined, false, "You declined", "Вы отклонили", false},
      {CallStatus::failed, false, "Failed", "Не удалось", false},
      {CallStatus::completed, true, "0:00", "0:00", false},
  };
  for (const auto& c : cases) {
    // Direction is made by swapping the parties: 10 to 20 is outgoing, 20 to 10 incoming. The peer
    // is therefore 20 in every row.
    auto e = c.outgoing ? entry("x", 1, c.status, kMe, 20) : entry("x", 1, c.status, 20, kMe);
    EXPECT_EQ(callStatusInfo(e, kMe, *en).text, QString::fromUtf8(c.en));
    EXPECT_EQ(callStatusInfo(e, kMe, *ru).text, QString::fromUtf8(c.ru));
    EXPECT_EQ(callStatusInfo(e, kMe, *en).missedIncoming, c.missed);
    EXPECT_EQ(callPeerOf(e, kMe), 20);
  }
  // 65 s is 1 min 5 s, and 3725 s is 3600 + 2 * 60 + 5. Minutes get a leading zero only behind
  // hours; a negative or absent duration becomes 0:00.
  EXPECT_EQ(formatCallDuration(65), QStringLiteral("1:05"));
  EXPECT_EQ(formatCallDuration(3725), QStringLiteral("1:02:05"));
  EXPECT_EQ(formatCallDuration(-4), QStringLiteral("0:00"));
  EXPECT_EQ(formatCallDuration(std::nullopt), QStringLiteral("0:00"));
}

// Pins the time zone for one scope and puts the former one back. TZ belongs to the whole process,
// so code on other threads would see the change too.
struct ZoneGuard {
  explicit ZoneGuard(const char* zone) : old(qgetenv("TZ")) {
    qputenv("TZ", zone);
    // Makes the C library read TZ again; setting the variable alone need not change a zone already
    // in use.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one both read as empty here, and both end up unset.
    if (old.isEmpty()) {
      qunsetenv("TZ");
    } else {
      qputenv("TZ", old);
    }
    tzset();
  }
  QByteArray old;
};

TEST(CallsHistoryRulesTest, TimesByLocalCalendarDayInTwoZones) {
  const auto en = kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en);
  // 2026-03-10 01:30 UTC.
  const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(1, 30), Qt::UTC);
  const QDateTime threeHoursAgo = now.addSecs(-3 * 3600);  // 22:30 UTC on the 9th
  const QDateTime twoDaysAgo = now.addDays(-2);
  {
    ZoneGuard zone("UTC0");
    // Only three hours have passed, yet midnight lies between 22:30 on the 9th and 01:30 on the
    // 10th, so the calendar day decides. Two days back gives the date instead of a word.
    EXPECT_EQ(formatCallRowTime(threeHoursAgo, now, *en), QStringLiteral("yesterday"));
    EXPECT_EQ(formatCallRowTime(twoDaysAgo, now, *en), QStringLiteral("08.03"));
    EXPECT_EQ(formatCallDetailTime(threeHoursAgo, now), QStringLiteral("09.03, 22:30"));
  }
  {
    // Three hours east the same moment is today.
    ZoneGuard zone("MSK-3");
    // In POSIX notation the sign is reversed: "MSK-3" is three hours ahead of UTC. Now is 04:30 on
    // the 10th and the call was at 01:30 on the same day, so the time stands alone.
    EXPECT_EQ(formatCallRowTime(threeHoursAgo, now, *en), QStringLiteral("01:30"));
    EXPECT_EQ(formatCallDetailTime(threeHoursAgo, now), QStringLiteral("01:30"));
    // 23 hours back but on the previous calendar day.
    EXPECT_EQ(formatCallRowTime(now.addSecs(-23 * 3600), now.addSecs(18 * 3600), *en), QStringLiteral("yesterday"));
  }
}

// Runs the real journal screen on data held in the fixture. The callbacks given to the screen read
// these members whenever they are called, so a test may change history or a fail flag after
// build() and see it at the next load. Tests call build() themselves, after setting what the first
// load should find.
struct JournalFixture : ::testing::Test {
  kiv::async::VirtualScheduler sched;
  std::vector<CallHistoryEntry> history = {entry("A", 1), entry("B", 1), entry("C", 2), entry("D", 1)};
  std::vector<kiv::proto::RoomSummary> rooms;
  bool failHistory = false;
  bool failRooms = false;
  bool failCall = false;
  int loads = 0;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> started;
  std::vector<std::string> reports;
  // Declared last so that it is destroyed first, while the members its callbacks point to still
  // exist.
  std::unique_ptr<CallsHistoryScreen> screen;

  // Each awaited step resumes on a later turn of the loop.
  void settle() {
    // A fixed number of turns, with no check that the work is done; a longer chain of awaits would
    // need a higher count.
    for (int i = 0; i < 10; ++i) sched.flush();
  }

  // The spaces around Anna are there to be trimmed from the row titles. Room 2 of the history is
  // left out on purpose of this list, which gives the "Contact" title, and the group room is there
  // for the picker to skip.
  JournalFixture() {
    kiv::proto::RoomSummary one;
    one.id = 1;
    one.name = std::string(" Anna ");
    one.roomType = kiv::proto::RoomType::direct;
    kiv::proto::RoomSummary group;
    group.id = 5;
    group.name = std::string("Team");
    group.roomType = kiv::proto::RoomType::group;
    rooms = {one, group};
  }
  void build() {
    CallsHistoryDeps d;
    // The captured `this` lives in the closure and not in the coroutine's frame, so the closure
    // has to outlive a running load; moving the deps into the screen keeps it there.
    d.history = [this](std::int64_t limit) -> QCoro::Task<std::vector<CallHistoryEntry>> {
      EXPECT_EQ(limit, 100);
      ++loads;
      // Thrown inside a coroutine, so the error reaches whoever awaits the task and not the plain
      // call. The load has been counted by then.
      if (failHistory) throw std::runtime_error("offline");
      // Copies: GCC 12 moves from a member named in co_return.
      std::vector<CallHistoryEntry> copy = history;
      co_return copy;
    };
    d.listRooms = [this]() -> QCoro::Task<std::vector<kiv::proto::RoomSummary>> {
      if (failRooms) throw std::runtime_error("rooms down");
      std::vector<kiv::proto::RoomSummary> copy = rooms;
      co_return copy;
    };
    d.ownUserId = [] { return kMe; };
    d.startCall = [this](std::int64_t room, std::optional<std::int64_t> peer) -> QCoro::Task<> {
      // Recorded before the failure check, so `started` holds attempts, including those that fail.
      started.emplace_back(room, peer);
      if (failCall) throw std::runtime_error("busy line");
      co_return;
    };
    d.report = [this](std::exception_ptr, const kiv::messenger::ErrorTags& tags) {
      // Keeps only the action tag; the exception itself is not compared.
      reports.push_back(tags.at("calls.action"));
    };
    screen = std::make_unique<CallsHistoryScreen>(std::move(d));
    screen->resize(480, 700);
    screen->show();
    QApplication::setActiveWindow(screen.get());
    screen->setFocus();
    // Lets the first load finish, so tests start from a filled page, or a failed one, with `loads`
    // at 1.
    settle();
  }
  // Hidden widgets are left out, so an empty result can also mean that the widget exists but is
  // not on show.
  template <class T = QWidget>
  std::vector<T*> visible(const QString& name) {
    std::vector<T*> out;
    for (T* w : screen->findChildren<T*>(name)) {
      if (w->isVisibleTo(screen.get())) out.push_back(w);
    }
    return out;
  }
  // The journal's rows as the list shows them: a head's name, or "  <call id>" for a call.
  QStringList shown() {
    QStringList out;
    // Rows are painted by a delegate and have no widgets of their own, so they are read from the
    // model.
    auto* rows = screen->list()->model();
    for (int i = 0; i < rows->rowCount(); ++i) {
      const QModelIndex index = rows->index(i, 0);
      const bool head = index.data(CallsJournalRows::KindRole).toInt() == int(CallsJournalRows::Kind::head);
      out << (head ? index.data().toString() : QStringLiteral("  ") + index.data(CallsJournalRows::KeyRole).toString());
    }
    return out;
  }
  // A click on the row, or on its call button, where the list draws it.
  void click(int row, bool callButton = false) {
    QListView* list = screen->list();
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(rect.isValid());
    // The button's place comes from the delegate's own function, so the click follows a change of
    // layout. Both rectangles are in viewport coordinates, hence the click on the viewport.
    const QPoint at = callButton ? CallsJournalDelegate::callButtonRect(rect).center() : rect.center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    settle();
  }
};

TEST_F(JournalFixture, GroupsExpandAndStayExpandedAcrossAReload) {
  build();
  ASSERT_TRUE(screen->list()->isVisibleTo(screen.get()));
  // A and B share a head with a count, while C and D stand alone without one.
  EXPECT_EQ(shown(), (QStringList{QStringLiteral("Anna (2)"), QStringLiteral("Contact"), QStringLiteral("Anna")}));
  click(0);  // a group of several opens
  EXPECT_EQ(shown(), (QStringList{QStringLiteral("Anna (2)"), QStringLiteral("  A"), QStringLiteral("  B"),
                                  QStringLiteral("Contact"), QStringLiteral("Anna")}));
  // Clicking the head of a group of several must only open it, not place a call.
  EXPECT_TRUE(started.empty());

  // F5 reloads; the refresh button too; the group stays open.
  QTest::keyClick(screen.get(), Qt::Key_F5);
  settle();
  // One load from build() and one from F5.
  EXPECT_EQ(loads, 2);
  auto* refresh = screen->findChild<QAbstractButton*>(QStringLiteral("callsHistoryRefresh"));
  ASSERT_NE(refresh, nullptr);
  refresh->click();
  settle();
  EXPECT_EQ(loads, 3);
  // Three heads and the two calls of the open group.
  EXPECT_EQ(shown().size(), 5);
  click(0);
  EXPECT_EQ(shown().size(), 3) << "a second click closes it";
}

TEST_F(JournalFixture, CallingBackAndItsFailure) {
  build();
  // A single call's row calls its peer; a call row of an open group and a call button too.
  click(1);
  ASSERT_EQ(started.size(), 1u);
  // Row 1 is C, in room 2 with peer 20.
  EXPECT_EQ(started.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{2, 20}));
  click(0, true);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{1, 20}));
  EXPECT_EQ(shown().size(), 3) << "the call button leaves the group closed";
  // Turns B into an incoming call from 30. It stays in A's group because grouping goes by room.
  history[1].callerMessengerUserId = 30;
  history[1].calleeMessengerUserId = kMe;
  // The screen works on a copy of the history, so the change shows only after a load.
  screen->model()->load();
  settle();
  click(0);
  click(2);  // B, from the other side: its caller is called back
  // With the group open, row 0 is the head, row 1 is A and row 2 is B.
  EXPECT_EQ(started.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{1, 30}));

  failCall = true;
  click(0, true);
  // Comparing the whole list also proves that the successful calls before reported nothing.
  EXPECT_EQ(reports, std::vector<std::string>{"startCall"});
  EXPECT_EQ(kiv::messenger::SnackBarHost::of(screen.get()).currentText(), QStringLiteral("Could not call: busy line"));
}

// A journal longer than the page: each row's call button stays clear of the scroll bar, and a
// click on it calls.
TEST_F(JournalFixture, ALongJournalKeepsCallButtonsBesideTheScrollBar) {
  history.clear();
  // Rooms 5 and 1 take turns, so no two neighbours merge and 30 calls give 30 rows.
  for (int i = 0; i < 30; ++i) history.push_back(entry(("call" + std::to_string(i)).c_str(), i % 2 ? 5 : 1));
  build();
  QListView* list = screen->list();
  ASSERT_EQ(list->model()->rowCount(), 30) << "alternating rooms make one row per call";
  ASSERT_TRUE(list->verticalScrollBar()->isVisible()) << "the fixture must overflow the page";
  // A maximum of 0 means that there is nothing to scroll sideways.
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
  const QRect button = CallsJournalDelegate::callButtonRect(list->visualRect(list->model()->index(0, 0)));
  // The viewport's rectangle leaves out the scroll bar beside it, so a button fully inside it is
  // clear of the bar.
  EXPECT_TRUE(list->viewport()->rect().contains(button)) << "the call button runs under the scroll bar";
  // The rows lie on the one panel every list page uses.
  const auto* panel = kiv::messenger::KivListPanel::under(list);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  click(0, true);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(JournalFixture, FailedLoadEmptyListAndThePicker) {
  // Set before build(), so that the very first load fails.
  failHistory = true;
  build();
  // ASSERT and not EXPECT, since the next check indexes the first element.
  ASSERT_EQ(visible<QLabel>(QStringLiteral("callsHistoryError")).size(), 1u);
  EXPECT_EQ(visible<QLabel>(QStringLiteral("callsHistoryError"))[0]->text(),
            QStringLiteral("Could not load calls.\nPull down to retry."));
  failHistory = false;
  // The retry finds a working source with no calls, which must give the empty notice and not the
  // error.
  history.clear();
  visible<QAbstractButton>(QStringLiteral("callsHistoryRetry"))[0]->click();
  settle();
  ASSERT_EQ(visible<QLabel>(QStringLiteral("callsHistoryEmpty")).size(), 1u);

  // The picker lists direct chats only; a row calls without a peer and closes the sheet.
  visible<QAbstractButton>(QStringLiteral("callsHistoryNewCall"))[0]->click();
  settle();
  ASSERT_NE(screen->picker(), nullptr);
  // Room 5 is a group, so it gets no row.
  EXPECT_EQ(visible(QStringLiteral("newCallRoom_5")).size(), 0u);
  auto rows = visible(QStringLiteral("newCallRoom_1"));
  ASSERT_EQ(rows.size(), 1u);
  // Despite the variable's name this is a button release, sent straight to the row without a press
  // before it. No button is still held after a release, hence NoButton.
  QMouseEvent press(QEvent::MouseButtonRelease, QPointF(5, 5), rows[0]->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(rows[0], &press);
  settle();
  // The picker knows the room but passes no peer, unlike a journal row.
  EXPECT_EQ(started.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{1, std::nullopt}));

  // A room list that fails: reported and told.
  failRooms = true;
  visible<QAbstractButton>(QStringLiteral("callsHistoryNewCall"))[0]->click();
  settle();
  // The list holds this one entry, so the failed history load at the start was shown on the page
  // but not reported.
  EXPECT_EQ(reports, std::vector<std::string>{"loadDirectsForNewCall"});
  EXPECT_EQ(kiv::messenger::SnackBarHost::of(screen.get()).currentText(), QStringLiteral("Could not load contacts."));
}

}  // namespace
}  // namespace quorvale
