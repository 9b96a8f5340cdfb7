// The list pages by keys alone, from the page's opening: Tab reaches the list, Down moves the
// current row, which shows, and Enter opens what a click on that row opens. Then the mark of the
// current row itself, in the light and the dark theme, on painted rows and on row widgets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "people/people_models.h"
#include "people/people_screens.h"
#include "screen_pixels.h"
#include "support/support_views.h"
#include "support_test_support.h"
#include "theme/quorvale_theme.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

// A namespace of its own: the group's unity units put other tests' helpers beside these.
namespace kiv::messenger::keyboard_walk {
namespace {

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    async::drain();
  }
}

// Until the page shows a list with at least two rows (its load has come back).
bool rowsShown(QWidget* page) {
  return async::testing::runUntil([page] {
    QCoreApplication::processEvents();
    for (auto* view : page->findChildren<QAbstractItemView*>())
      if (view->isVisible() && view->model() && view->model()->rowCount(view->rootIndex()) >= 2) return true;
    return false;
  });
}

QCoro::Task<> noted(std::vector<std::string>* opened, std::string what) {
  opened->push_back(std::move(what));
  co_return;
}

proto::TicketView ticket(std::int64_t id, std::int64_t roomId) {
  proto::TicketView t;
  t.id = id;
  t.kind = "bug";
  t.stage = "new";
  t.roomId = roomId;
  return t;
}

proto::RoomTaskView roomTask(std::int64_t id, std::string anchor) {
  proto::RoomTaskView t;
  t.id = id;
  t.roomId = 5;
  t.anchorEventId = std::move(anchor);
  return t;
}

proto::RoomParticipant person(std::int64_t id, std::string name) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = "@u" + std::to_string(id) + ":example.test";
  p.displayName = std::move(name);
  return p;
}

template <class T>
QCoro::Task<T> value(T v) {
  co_return v;
}

// The people page's services: three people, no labels, teams or requests.
std::shared_ptr<PeopleServices> peopleServices(async::Scheduler* clock) {
  auto s = std::make_shared<PeopleServices>();
  s->listLabels = [] { return value(std::vector<proto::ContactLabel>{}); };
  s->listLabelAssignments = [] { return value(std::vector<proto::ContactLabelAssignment>{}); };
  s->listKnownContacts = [] { return value(PeopleList{person(1, "Anna"), person(2, "Boris"), person(3, "Carla")}); };
  s->refreshIncomingRequests = [] {};
  s->listIncomingRequests = [] { return value(std::vector<proto::ContactRequestView>{}); };
  s->listTeams = [] { return value(std::vector<proto::TeamView>{}); };
  s->teamMembers = [](std::int64_t) { return value(std::vector<proto::TeamMemberView>{}); };
  s->report = [](std::exception_ptr, const ErrorTags&) {};
  s->scheduler = clock;
  return s;
}

SupportOpeners recordingOpeners(std::vector<std::string>& opened) {
  SupportOpeners o;
  o.chat = [&opened](QWidget*, std::int64_t roomId) { opened.push_back("chat " + std::to_string(roomId)); };
  o.thread = [&opened](QWidget*, ThreadPageParams p) {
    opened.push_back("thread " + p.threadRootEventId.toStdString());
  };
  o.profile = [&opened](QWidget*, std::int64_t id) { opened.push_back("profile " + std::to_string(id)); };
  return o;
}

struct ListPage {
  const char* name;
  // Builds the page in `window`; its rows may come later.
  std::function<QWidget*(QWidget* window, std::vector<std::string>& opened)> build;
  // What Enter on the second row opens.
  std::string second;
};

QAbstractItemView* listHolding(QWidget* focus) {
  for (QWidget* w = focus; w; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) return view;
    if (w->isWindow()) break;
  }
  return nullptr;
}

QString focusName(QWidget* w) {
  if (!w) return QStringLiteral("(none)");
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

TEST(KeyboardWalk, EveryListPageOpensARowWithKeysAloneFromItsOpening) {
  async::VirtualScheduler clock;
  auto tasks = std::make_shared<kiv::messenger::testing::FakeTasksRpc>();
  tasks->tickets = [] { return std::vector<proto::TicketView>{ticket(1, 40), ticket(2, 41)}; };
  tasks->tasks = [](const QString&) { return std::vector<proto::TicketView>{ticket(3, 50), ticket(4, 51)}; };
  tasks->roomTasks = [](std::int64_t) { return std::vector<proto::RoomTaskView>{roomTask(8, "$a"), roomTask(9, "$b")}; };

  const std::vector<ListPage> pages = {
      {"my requests",
       [&](QWidget* window, std::vector<std::string>& opened) {
         return new MyTicketsScreen(tasks, recordingOpeners(opened), window);
       },
       "chat 41"},
      {"tasks",
       [&](QWidget* window, std::vector<std::string>& opened) {
         return new TasksScreen(std::nullopt, std::nullopt, tasks, recordingOpeners(opened), window);
       },
       "chat 51"},
      {"a room's tasks",
       [&](QWidget* window, std::vector<std::string>& opened) {
         return new TasksScreen(5, QStringLiteral("Ops"), tasks, recordingOpeners(opened), window);
       },
       "thread $b"},
      {"object rooms",
       [&](QWidget* window, std::vector<std::string>& opened) {
         auto rpc = std::make_shared<kiv::messenger::testing::FakeObjectRoomsRpc>();
         rpc->lists.push_back({[] {
                                 return std::vector<proto::ProductObjectRoom>{kiv::messenger::testing::objectRoom(1, true),
                                                                              kiv::messenger::testing::objectRoom(2, true)};
                               },
                               {}});
         return new ObjectRoomsCatalogScreen(QStringLiteral("acme"), QStringLiteral("Acme"), rpc,
                                             recordingOpeners(opened), {}, window);
       },
       "chat 2"},
      {"support team",
       [&](QWidget* window, std::vector<std::string>& opened) {
         auto rpc = std::make_shared<kiv::messenger::testing::FakeSupportTeamRpc>();
         rpc->answer(kiv::messenger::testing::teamView(15, false,
                                       {kiv::messenger::testing::teamMember(1, proto::SupportTeamRole::owner, 1, false, "Me"),
                                        kiv::messenger::testing::teamMember(2, proto::SupportTeamRole::member, 1, false, "Bob")}));
         SupportTeamScreen::Services s;
         s.rpc = rpc;
         s.selfId = 1;
         s.openers = recordingOpeners(opened);
         return new SupportTeamScreen(QStringLiteral("acme"), std::nullopt, std::move(s), window);
       },
       "profile 2"},
      {"people",
       [&](QWidget* window, std::vector<std::string>& opened) {
         auto* page = new PeopleScreen(peopleServices(&clock), window);
         page->model().ui.openProfile = [&opened](std::int64_t id) { return noted(&opened, "profile " + std::to_string(id)); };
         return page;
       },
       "profile 2"},
  };

  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    QWidget window;
    window.resize(480, 700);
    QWidget* page = c.build(&window, opened);
    page->resize(window.size());
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(rowsShown(page));
    settle();

    // Tab from wherever the page starts until a list has the keyboard.
    QAbstractItemView* list = nullptr;
    std::string stops;
    for (int i = 0; i < 16 && !list; ++i) {
      QWidget* focus = QApplication::focusWidget();
      list = listHolding(focus);
      if (list) break;
      stops += " " + focusName(focus).toStdString();
      QTest::keyClick(focus ? focus : &window, Qt::Key_Tab);
      settle();
    }
    ASSERT_TRUE(list) << "Tab never reached a list; it stopped at:" << stops;
    ASSERT_GE(list->model()->rowCount(list->rootIndex()), 2);
    EXPECT_EQ(list->currentIndex().row(), 0) << "the list took the keyboard without a current row";

    QTest::keyClick(list, Qt::Key_Down);
    settle();
    const QModelIndex current = list->currentIndex();
    ASSERT_EQ(current.row(), 1);
    // The current row shows: its mark lies on that row.
    const QRect row = list->visualRect(current).translated(list->viewport()->pos());
    const QRect mark = kivCurrentRowMark(list);
    EXPECT_FALSE(mark.isEmpty()) << "nothing shows where the keyboard is";
    EXPECT_TRUE(row.contains(mark)) << "the mark is not on the current row";

    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{c.second});
  }
}

// ---- the mark

QColor pixelAt(QWidget& window, QPoint at) { return window.grab().toImage().pixelColor(at); }

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= 24;
}

void wearTheme(QWidget& window, const KivMessengerThemePtr& bundle) {
  UiContext context;
  context.theme = bundle->applyTo(AppTheme{});
  context.bundle = bundle;
  context.kivStrings = KivL10n::forLanguage(UiLanguage::en);
  UiContext::set(&window, context);
}

// The ring of the current row in the theme's primary colour, on a list of painted rows (people)
// and on one of row widgets (my requests), in the light and the dark theme: there while the list
// has the keyboard, gone when it leaves, and no ring left behind on the row it moved from.
TEST(KeyboardWalk, TheCurrentRowShowsInBothThemesWhileTheListHasTheKeyboard) {
  async::VirtualScheduler clock;
  auto tasks = std::make_shared<kiv::messenger::testing::FakeTasksRpc>();
  tasks->tickets = [] { return std::vector<proto::TicketView>{ticket(1, 40), ticket(2, 41), ticket(3, 42)}; };
  struct Theme {
    const char* name;
    KivMessengerThemePtr bundle;
  };
  const std::vector<Theme> themes = {{"white", QuorvaleTheme::glassPaper()},
                                     {"sunset", QuorvaleTheme::glassSunset()}};
  using Build = std::function<std::pair<QWidget*, QAbstractItemView*>(QWidget*)>;
  const std::vector<std::pair<const char*, Build>> lists = {
      {"people",
       [&](QWidget* window) -> std::pair<QWidget*, QAbstractItemView*> {
         auto* page = new PeopleScreen(peopleServices(&clock), window);
         return {page, page->list()};
       }},
      {"my requests",
       [&](QWidget* window) -> std::pair<QWidget*, QAbstractItemView*> {
         auto* page = new MyTicketsScreen(tasks, {}, window);
         return {page, page->findChild<QListWidget*>(QStringLiteral("supportList"))};
       }},
  };
  for (const auto& theme : themes) {
    for (const auto& [name, build] : lists) {
      SCOPED_TRACE(std::string(theme.name) + ", " + name);
      QWidget window;
      window.resize(480, 640);
      wearTheme(window, theme.bundle);
      auto* away = new QPushButton(QStringLiteral("away"), &window);
      away->setGeometry(0, 600, 80, 30);
      const auto [page, list] = build(&window);
      ASSERT_TRUE(list);
      page->setGeometry(0, 0, 480, 600);
      window.show();
      QApplication::setActiveWindow(&window);
      ASSERT_TRUE(rowsShown(page));
      settle();
      const QColor primary = QColor::fromRgba(schemeOf(list).primary.value_or(0));

      list->setFocus(Qt::TabFocusReason);
      QTest::keyClick(list, Qt::Key_Down);
      settle();
      const QRect first = list->visualRect(list->model()->index(0, 0)).translated(list->viewport()->pos());
      const QRect mark = kivCurrentRowMark(list);
      ASSERT_FALSE(mark.isEmpty());
      // The ring's left stroke, halfway down the row.
      const QPoint stroke = list->mapTo(&window, QPoint(mark.left() + 1, mark.center().y()));
      EXPECT_TRUE(near(pixelAt(window, stroke), primary))
          << pixelAt(window, stroke).name().toStdString() << " against " << primary.name().toStdString();
      // The row it left keeps no ring.
      const QPoint left = list->mapTo(&window, QPoint(mark.left() + 1, first.center().y()));
      EXPECT_FALSE(near(pixelAt(window, left), primary));
      EXPECT_LE(kiv::messenger::testing::pixelsUnlikeAFreshRender(window), kiv::messenger::testing::kFewEdgePixels);

      away->setFocus(Qt::TabFocusReason);
      settle();
      EXPECT_TRUE(kivCurrentRowMark(list).isEmpty());
      EXPECT_FALSE(near(pixelAt(window, stroke), primary)) << "the ring stayed after the list lost the keyboard";

      // Back by Shift+Tab it shows again; the mouse (here on the empty space under the rows) puts
      // it away: a click shows where it landed by itself.
      list->setFocus(Qt::BacktabFocusReason);
      settle();
      EXPECT_FALSE(kivCurrentRowMark(list).isEmpty());
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, list->viewport()->height() - 4));
      settle();
      EXPECT_TRUE(kivCurrentRowMark(list).isEmpty());
    }
  }
}

}  // namespace
}  // namespace kiv::messenger::keyboard_walk
