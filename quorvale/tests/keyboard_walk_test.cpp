// The program's list pages by keys alone, from the page's opening as the program opens it (a
// section shown, a page pushed over one that held the keyboard): what the page does itself,
// then the keys a user would press (text, Down or Tab into the list), Down to the second row,
// which shows as current, and Enter opens what a click on that row opens.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/calls_history_screen.h"
#include "chats/chats_widgets.h"
#include "chats/create_chat_screens.h"
#include "l10n/quorvale_l10n.h"
#include "signed_in_runtime_fixture.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"

namespace quorvale::keyboard_walk {
namespace {

using namespace std::chrono_literals;
using kiv::proto::RoomParticipant;

// The argument is taken by value, so it lives in the coroutine frame and a caller may pass a
// temporary. Nothing is awaited, so the fake answers below finish without a timer or a reply from
// outside.
template <class T>
QCoro::Task<T> value(T v) {
  co_return v;
}
QCoro::Task<> done() { co_return; }

// The id goes into both user ids: person(2, "Milan") becomes messenger user 2 and "@u2:kiv". The
// numeric id is what the expected strings in the page table name.
RoomParticipant person(std::int64_t id, std::string name) {
  RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":kiv";
  p.displayName = std::move(name);
  return p;
}

// The order matters: Milan, id 2, is the second row that "direct 2" and "invite 2 to 42" expect.
// All three names begin with "Mi", so typing "mi" rules none of them out.
kiv::messenger::People threePeople() { return {person(1, "Mira"), person(2, "Milan"), person(3, "Mika")}; }

// The caller is always user 10, the same id the calls page gets from ownUserId, so every entry is
// an outgoing call and `peer` is the other side.
kiv::proto::CallHistoryEntry call(const char* id, std::int64_t room, std::int64_t peer) {
  kiv::proto::CallHistoryEntry e;
  e.callId = id;
  e.roomId = room;
  e.status = kiv::proto::CallStatus::completed;
  e.callerMessengerUserId = 10;
  e.calleeMessengerUserId = peer;
  e.startedAt = kiv::proto::Timestamp::fromMillisUtc(1'700'000'000'000);
  return e;
}

// Climbs from the focused widget through its parents, since the keyboard may be on a child of the
// list. The window itself is still tested, but the climb ends there, so a view in a parent window
// is not taken for the page's. No focus gives null.
QAbstractItemView* listHolding(QWidget* focus) {
  for (QWidget* w = focus; w; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) return view;
    if (w->isWindow()) break;
  }
  return nullptr;
}

std::string focusName(QWidget* w) {
  if (!w) return "(none)";
  return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
      .toStdString();
}

// Two rows are the least the walk needs, because it ends on the second one. Hidden views are
// passed over.
bool rowsShown(QWidget* page) {
  return kiv::async::testing::runUntil([page] {
    for (auto* view : page->findChildren<QAbstractItemView*>())
      if (view->isVisible() && view->model() && view->model()->rowCount(view->rootIndex()) >= 2) return true;
    return false;
  });
}

// The fixture supplies the `runtime` that the chat list is built from; the other pages run on the
// fake dependencies set up in the test.
class KeyboardWalk : public kiv::messenger::testing::DemoRuntimeFixture {};

TEST_F(KeyboardWalk, EveryProgramListPageOpensARowWithKeysAloneFromItsOpening) {
  // The people pages hold a plain pointer to this clock, so it is declared ahead of everything
  // that uses it. Their scheduled work moves on only when the test advances it.
  kiv::async::VirtualScheduler clock;
  const auto en = std::make_shared<QuorvaleL10nEn>();
  enum class Opening { section, pushed };
  // `build` receives the record of openings by reference and its callbacks keep that reference, so
  // the record must outlive the page.
  struct Page {
    const char* name;
    Opening opening;
    std::function<QWidget*(std::vector<std::string>& opened)> build;
    QString typed;  // typed from the opening, where the page puts the keyboard
    int into;       // the key that moves into the list; 0: the list has the keyboard already
    // What Enter on the second row opens, read from the list.
    std::function<std::string(QAbstractItemView*)> second;
  };
  // A common base that each people page copies before adding its own action, so createDirect and
  // invite never end up in the same page. The search ignores its text and returns all three
  // people.
  CreateChatModel::Deps people;
  people.search = [](QString) { return value(threePeople()); };
  people.loadContacts = [] { return value(threePeople()); };
  people.scheduler = &clock;
  const std::vector<Page> pages = {
      {"chat list", Opening::section,
       [&](std::vector<std::string>& opened) -> QWidget* {
         auto* screen = new ChatsScreen(ChatsScreenServices::fromRuntime(*runtime), en);
         screen->setInWorkspace(true);
         screen->setOnOpenChat([&opened](std::int64_t id) { opened.push_back("chat " + std::to_string(id)); });
         return screen;
       },
       {}, 0,
       [](QAbstractItemView* list) {
         // The rooms come from the runtime and not from this table, so the expected id is read
         // from row 1 of the model.
         return "chat " + std::to_string(list->model()->index(1, 0).data(kRoomIdRole).toLongLong());
       }},
      {"new chat", Opening::pushed,
       [&](std::vector<std::string>& opened) -> QWidget* {
         auto deps = people;
         deps.createDirect = [&opened](std::int64_t id) {
           opened.push_back("direct " + std::to_string(id));
           return value<std::int64_t>(0);
         };
         return new CreateChatScreen(CreateChatModel::Kind::newChat, deps, en);
       },
       QStringLiteral("mi"), Qt::Key_Down, [](QAbstractItemView*) { return std::string("direct 2"); }},
      {"add to a chat", Opening::pushed,
       [&](std::vector<std::string>& opened) -> QWidget* {
         auto deps = people;
         deps.invite = [&opened](std::int64_t room, std::int64_t id) {
           opened.push_back("invite " + std::to_string(id) + " to " + std::to_string(room));
           return done();
         };
         return new CreateChatScreen(CreateChatModel::Kind::addToChat, deps, en, 42);
       },
       {}, Qt::Key_Tab, [](QAbstractItemView*) { return std::string("invite 2 to 42"); }},
      {"calls", Opening::pushed,
       [&](std::vector<std::string>& opened) -> QWidget* {
         CallsHistoryDeps deps;
         deps.history = [](std::int64_t) {
           // Each call has its own room and peer, so "call 2 with 22" can come only from the
           // second entry. A missing peer would be recorded as 0 and fail the comparison.
           return value(std::vector<kiv::proto::CallHistoryEntry>{call("a", 1, 21), call("b", 2, 22), call("c", 3, 23)});
         };
         deps.listRooms = [] { return value(std::vector<kiv::proto::RoomSummary>{}); };
         deps.ownUserId = [] { return std::int64_t{10}; };
         deps.startCall = [&opened](std::int64_t room, std::optional<std::int64_t> peer) {
           opened.push_back("call " + std::to_string(room) + " with " + std::to_string(peer.value_or(0)));
           return done();
         };
         deps.report = [](std::exception_ptr, const kiv::messenger::ErrorTags&) {};
         deps.now = [] { return QDateTime::fromMSecsSinceEpoch(1'700'000'100'000); };
         return new CallsHistoryScreen(deps);
       },
       {}, 0, [](QAbstractItemView*) { return std::string("call 2 with 22"); }},
  };

  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    // Declared before the window, so it is destroyed after the page whose callbacks write to it.
    std::vector<std::string> opened;
    QWidget window;
    window.resize(520, 760);
    auto* stack = new QStackedWidget(&window);
    stack->setGeometry(window.rect());
    kiv::messenger::Navigator navigator(stack);
    // A pushed page opens over one whose button held the keyboard (the create menu's, the
    // journal's).
    QPushButton* below = nullptr;
    QWidget* page = nullptr;
    if (c.opening == Opening::section) {
      page = c.build(opened);
      stack->addWidget(page);
    } else {
      below = new QPushButton(QStringLiteral("open"));
      stack->addWidget(below);
    }
    window.show();
    // QApplication::focusWidget() reports the focus of the active window, so without this the
    // checks below could find no keyboard at all.
    QApplication::setActiveWindow(&window);
    if (below) {
      below->setFocus(Qt::MouseFocusReason);
      // Pushed only after the button below has taken the focus, so the page has to take the
      // keyboard over by itself. The builder also stores the page for the checks that follow.
      navigator.push([&] { return page = c.build(opened); });
    }
    ASSERT_TRUE(page);
    ASSERT_TRUE(kiv::async::testing::runUntil([&] { return page->isVisible(); }));
    if (!c.typed.isEmpty()) {
      QWidget* at = QApplication::focusWidget();
      // The focus must be on a control inside the page; the page itself or the button below it
      // would not take the text.
      ASSERT_TRUE(at && at != page && page->isAncestorOf(at)) << "the opening put the keyboard on " << focusName(at);
      QTest::keyClicks(at, c.typed);
      clock.advance(1s);  // the search's pause after typing
    }
    ASSERT_TRUE(rowsShown(page));
    kiv::async::testing::settle([] { return true; });

    QAbstractItemView* list = listHolding(QApplication::focusWidget());
    if (c.into == 0) {
      ASSERT_TRUE(list) << "the opening left the keyboard on " << focusName(QApplication::focusWidget());
    } else {
      std::string stops;
      // Tab may pass other controls first, so up to 12 presses are allowed, each sent to whatever
      // holds the focus by then. Down gets a single press. The stops are gathered for the failure
      // message.
      for (int i = 0; i < 12 && !list; ++i) {
        QWidget* focus = QApplication::focusWidget();
        stops += " " + focusName(focus);
        QTest::keyClick(focus ? focus : &window, static_cast<Qt::Key>(c.into));
        QCoreApplication::processEvents();
        list = listHolding(QApplication::focusWidget());
        if (c.into == Qt::Key_Down) break;  // once is what a user presses
      }
      ASSERT_TRUE(list) << "the keys never reached a list; they went:" << stops;
    }
    ASSERT_GE(list->model()->rowCount(list->rootIndex()), 2);
    // A list that took the keyboard before its rows came starts on the first row at the first
    // Down.
    if (!list->currentIndex().isValid()) QTest::keyClick(list, Qt::Key_Down);
    // An invalid index has row -1, so this also fails when the Down above selected nothing.
    // Starting from row 0 makes the next Down land on row 1.
    ASSERT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    QCoreApplication::processEvents();
    const QModelIndex current = list->currentIndex();
    ASSERT_EQ(current.row(), 1);
    // visualRect() answers in viewport coordinates; adding the viewport's position turns them into
    // the list's own. With a viewport at (1, 1), a row at (0, 40) becomes (1, 41).
    const QRect row = list->visualRect(current).translated(list->viewport()->pos());
    const QRect mark = kiv::messenger::kivCurrentRowMark(list);
    EXPECT_FALSE(mark.isEmpty()) << "nothing shows where the keyboard is";
    EXPECT_TRUE(row.contains(mark)) << "the mark is not on the current row";

    // Read before Enter, so that nothing the opening does to the list can change the expected
    // value.
    const std::string second = c.second(list);
    QTest::keyClick(list, Qt::Key_Return);
    kiv::async::testing::settle([] { return true; });
    // The whole record is compared, so a second opening, or one set off earlier by the typing or
    // the arrows, fails as well.
    EXPECT_EQ(opened, std::vector<std::string>{second});
    while (navigator.depth() > 0) navigator.pop();
  }
}

}  // namespace
}  // namespace quorvale::keyboard_walk
