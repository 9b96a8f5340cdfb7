// The chats section's widgets offscreen: breakpoints, split, tab titles through the details
// queue, attention marks, shortcuts from inside an editor, pane focus, the sidebar drag, the
// narrow pager with its swipe and back, the switcher sheet, and outside openings.
#include <map>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "async/completion.h"
#include "async/loop.h"
#include "async/stream.h"
#include "nested_loop_test_support.h"
#include "i18n/kiv_l10n.h"
#include "utils/memory_key_value_store.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"
#include "ui/shared_components.h"
#include "workspace/chat_pager.h"
#include "workspace/chat_workspace.h"
#include "workspace/chats_desktop.h"
#include "workspace/layout_preferences.h"
#include "workspace/nav_scope.h"
#include "workspace/sidebar_layout.h"

namespace kiv::messenger {
namespace {

QCoro::Task<proto::RoomDetails> awaitDetails(async::Completion<proto::RoomDetails> c) {
  co_return co_await c;
}
QCoro::Task<std::vector<proto::RoomSummary>> awaitRooms(
    async::Completion<std::vector<proto::RoomSummary>> c) {
  co_return co_await c;
}

// Services whose answers the test gives by hand.
struct FakeSession {
  std::map<RoomId, async::Completion<proto::RoomDetails>> details;
  std::vector<RoomId> asked;
  async::Broadcast<proto::MessengerEvent> events;
  async::Completion<std::vector<proto::RoomSummary>> cached, listed;

  WorkspaceServices services() {
    WorkspaceServices s;
    s.roomDetails = [this](RoomId id) {
      asked.push_back(id);
      return awaitDetails(details[id]);
    };
    s.events = [this](std::function<void(const proto::MessengerEvent&)> fn) {
      return events.listen(std::move(fn));
    };
    s.cachedRooms = [this] { return awaitRooms(cached); };
    s.listRooms = [this] { return awaitRooms(listed); };
    return s;
  }
  void answer(RoomId id, const char* name) {
    proto::RoomDetails d;
    d.id = id;
    d.name = name;
    details[id].complete(d);
    async::drain();
  }
  void refuse(RoomId id) {
    details[id].fail(std::runtime_error("gone"));
    async::drain();
  }
  void message(RoomId id) {
    proto::MessengerEvent e;
    e.eventType = proto::MessengerEventType::messageCreated;
    e.roomId = id;
    e.message = proto::MessengerMessage{};
    events.publish(e);
  }
};

// A page with an editor and a button, so input inside a pane can be driven.
ChatPageFactory editorPages() {
  ChatPageFactory f = ChatPageFactory::placeholder();
  auto base = f.create;
  f.create = [base](const ChatPageOptions& o) {
    QWidget* page = base(o);
    auto* editor = new QLineEdit(page);
    editor->setObjectName(QStringLiteral("editor"));
    auto* button = new QPushButton(QStringLiteral("tap"), page);
    button->setObjectName(QStringLiteral("button"));
    button->move(0, 60);
    // As the chat screen hands the keyboard to its composer.
    page->setFocusProxy(editor);
    return page;
  };
  return f;
}

class WorkspaceViewTest : public ::testing::Test {
 protected:
  // Loads still waiting end here, so no coroutine outlives the test.
  void TearDown() override {
    for (auto& [id, pending] : session.details) pending.fail(std::runtime_error("test over"));
    session.cached.complete(std::vector<proto::RoomSummary>{});
    session.listed.complete(std::vector<proto::RoomSummary>{});
    async::drain();
  }
  FakeSession session;
  ChatWorkspaceController controller;
};

TEST_F(WorkspaceViewTest, SplitNeedsAPaneAreaOf1200AndHiddenPanesStayAlive) {
  ChatWorkspace view(&controller, ChatPageFactory::placeholder(), session.services());
  view.show();
  EXPECT_TRUE(view.emptyPane()->isVisibleTo(&view));
  EXPECT_FALSE(view.tabBar()->isVisibleTo(&view));
  controller.open(1);
  controller.open(2);
  controller.openBeside(1);
  QWidget* pane1 = view.paneOf(1);
  for (const auto& [width, split] : std::vector<std::pair<int, bool>>{{1199, false}, {1200, true}}) {
    view.resize(width, 700);
    EXPECT_EQ(view.isSplit(), split) << width;
    EXPECT_EQ(view.paneOf(1)->isVisibleTo(&view), split) << width;
    EXPECT_TRUE(view.paneOf(2)->isVisibleTo(&view));
    // The focused companion is the active pane only while it shows.
    EXPECT_EQ(view.isActivePane(1), split);
    // Its tab looks shown only while its pane shows: a companion waiting for a wider window
    // looks like any other hidden tab.
    auto* title = view.findChild<QWidget*>(QStringLiteral("tab-1"))->findChild<QLabel*>(QStringLiteral("tabTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->palette().color(QPalette::WindowText).alpha() == 255, split) << width;
  }
  EXPECT_EQ(view.paneOf(1)->x(), 1200 - (1200 - 1) / 2);
  EXPECT_EQ(view.paneOf(1), pane1);  // never rebuilt
  ASSERT_TRUE(view.paneNavigator(1));
  EXPECT_TRUE(view.findChild<QStackedWidget*>(QStringLiteral("pane-nav-1")));
  EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("pane-page-1")));
  controller.close(1);
  controller.close(2);
  EXPECT_TRUE(view.emptyPane()->isVisibleTo(&view));
  EXPECT_FALSE(view.tabBar()->isVisibleTo(&view));
}

// Built apart from its window, as the chats section builds it, the workspace speaks the
// window's language once placed there: tab and collapse tooltips, fallback title, empty hint.
// A session that ends while a tab's menu is open deletes the workspace inside the menu's loop.
TEST_F(WorkspaceViewTest, TheWorkspaceGoingWhileATabMenuIsOpenEndsTheMenuCleanly) {
  auto* view = new ChatWorkspace(&controller, ChatPageFactory::placeholder(), session.services());
  view->resize(1300, 600);
  view->show();
  controller.open(1);
  controller.open(2);
  auto* tab = view->findChild<QWidget*>(QStringLiteral("tab-2"));
  ASSERT_NE(tab, nullptr);
  QPointer<ChatWorkspace> alive(view);
  auto ended = qvtest::endPageWhenModalShows(view);
  const QPointF at(5, 5);
  QMouseEvent press(QEvent::MouseButtonPress, at, tab->mapToGlobal(at), Qt::RightButton, Qt::RightButton, {});
  QApplication::sendEvent(tab, &press);
  EXPECT_TRUE(*ended);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  EXPECT_TRUE(controller.isOpen(1) && controller.isOpen(2));  // nothing was chosen
}

TEST_F(WorkspaceViewTest, TextsFollowTheWindowsLanguageOncePlaced) {
  QWidget window;
  UiContext::set(&window, UiContext{.kivStrings = std::make_shared<KivL10nRu>()});
  auto* view = new ChatWorkspace(&controller, ChatPageFactory::placeholder(), session.services());
  view->setParent(&window);
  view->resize(1300, 600);
  window.resize(1300, 600);
  view->show();
  window.show();
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("workspaceEmptyText"))->text(),
            KivL10nRu().workspaceEmptyHint());
  controller.open(1);
  controller.open(2);
  controller.openBeside(1);
  const auto closes = view->findChildren<QAbstractButton*>(QStringLiteral("tabClose"));
  ASSERT_EQ(closes.size(), 2);
  for (auto* close : closes) EXPECT_EQ(close->toolTip(), QStringLiteral("Закрыть вкладку"));
  EXPECT_EQ(view->findChild<QAbstractButton*>(QStringLiteral("workspaceCollapse"))->toolTip(),
            QStringLiteral("Свернуть в один чат"));
  EXPECT_EQ(view->tabTitle(1), QStringLiteral("Чат"));

  // The pager's switcher, built when asked for, in the same language.
  ChatPager pager(&controller, ChatPageFactory::placeholder(), session.services(), &window);
  QString switcherTitle;
  QMetaObject::invokeMethod(
      &window,
      [&switcherTitle] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
          auto* sheet = qobject_cast<QDialog*>(top);
          if (!sheet || !sheet->isVisible()) continue;
          if (auto* title = sheet->findChild<QLabel*>(QStringLiteral("switcherTitle"))) {
            switcherTitle = title->text();
          }
          sheet->reject();
        }
      },
      Qt::QueuedConnection);
  pager.openSwitcher();
  EXPECT_EQ(switcherTitle, QStringLiteral("Недавние чаты"));
}

TEST_F(WorkspaceViewTest, TheCompanionHeaderKeepsClearOfTheCollapseButton) {
  std::map<RoomId, int> insets;
  ChatPageFactory pages = ChatPageFactory::placeholder();
  pages.update = [&insets](QWidget*, const ChatPageOptions& o) { insets[o.roomId] = o.headerEndInset; };
  ChatWorkspace view(&controller, pages, session.services());
  view.resize(1400, 700);
  view.show();
  controller.open(1);
  controller.open(2);
  controller.openBeside(1);
  ASSERT_TRUE(view.isSplit());
  auto* collapse = view.findChild<QAbstractButton*>(QStringLiteral("workspaceCollapse"));
  ASSERT_TRUE(collapse && collapse->isVisibleTo(&view));
  // Both lie in the pane area: the button sits within the room kept free at the companion's end.
  const QRect pane = view.paneOf(1)->geometry();
  EXPECT_GE(insets[1], pane.x() + pane.width() - collapse->geometry().left());
  EXPECT_EQ(insets[2], 0);
  view.resize(1100, 700);  // no split, no button: the header takes its full width again
  EXPECT_EQ(insets[1], 0);
}

TEST_F(WorkspaceViewTest, DetailsLoadTwoAtATimeAndFailuresKeepTheFallback) {
  ChatWorkspace view(&controller, ChatPageFactory::placeholder(), session.services());
  for (RoomId id : {1, 2, 3, 4}) controller.open(id);
  EXPECT_EQ(session.asked, (std::vector<RoomId>{1, 2}));
  EXPECT_EQ(view.loadingCount(), 2);
  session.refuse(1);
  EXPECT_EQ(session.asked, (std::vector<RoomId>{1, 2, 3}));
  session.answer(2, "Team");
  session.answer(3, "<img src=x width=12000 height=12000>");
  EXPECT_EQ(view.loadingCount(), 1);
  // Room names are others' text: the tab's tooltip shows the markup as written.
  auto* tab3 = view.findChild<QWidget*>(QStringLiteral("tab-3"));
  ASSERT_NE(tab3, nullptr);
  EXPECT_EQ(tab3->toolTip(), plainToolTip(QStringLiteral("<img src=x width=12000 height=12000>")));
  EXPECT_EQ(view.tabTitle(1), QStringLiteral("Chat"));
  EXPECT_EQ(view.tabTitle(2), QStringLiteral("Team"));
  // A failed room is not asked again while it stays open; reopened later it is.
  controller.open(1);
  EXPECT_EQ(std::count(session.asked.begin(), session.asked.end(), 1), 1);
  controller.close(1);
  controller.open(1);
  EXPECT_EQ(std::count(session.asked.begin(), session.asked.end(), 1), 2);
  EXPECT_LE(view.loadingCount(), ChatWorkspace::kMaxDetailLoads);
}

// More tabs than the strip holds scroll sideways behind edge arrows, and the focused tab is
// always whole in view.
TEST_F(WorkspaceViewTest, TabsBeyondTheStripScrollBehindArrowsAndTheFocusedOneShows) {
  ChatWorkspace view(&controller, ChatPageFactory::placeholder(), session.services());
  view.resize(420, 500);
  view.show();
  auto* area = qobject_cast<QAbstractScrollArea*>(view.tabBar());
  ASSERT_TRUE(area);
  auto* bar = area->horizontalScrollBar();
  auto* left = view.tabBar()->findChild<QAbstractButton*>(QStringLiteral("tabsLeft"));
  auto* right = view.tabBar()->findChild<QAbstractButton*>(QStringLiteral("tabsRight"));
  ASSERT_TRUE(left && right);
  const auto whole = [&](RoomId id) {
    auto* tab = view.findChild<QWidget*>(QStringLiteral("tab-%1").arg(id));
    return tab && area->viewport()->rect().contains(QRect(tab->mapTo(area->viewport(), QPoint()), tab->size()));
  };
  controller.open(1);
  controller.open(2);
  EXPECT_EQ(bar->maximum(), 0);
  EXPECT_FALSE(left->isVisible() || right->isVisible()) << "two tabs fit";
  for (RoomId id = 3; id <= 6; ++id) controller.open(id);
  QApplication::processEvents();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_TRUE(whole(6)) << "the newest, focused tab";
  for (RoomId id = 1; id <= 6; ++id) {
    auto* tab = view.findChild<QWidget*>(QStringLiteral("tab-%1").arg(id));
    EXPECT_EQ(tab->findChild<QLabel*>(QStringLiteral("tabTitle"))->text(), QStringLiteral("Chat"))
        << "scrolled, never squeezed into an ellipsis: tab " << id;
  }
  EXPECT_TRUE(left->isVisible());
  controller.open(1);
  QApplication::processEvents();
  EXPECT_TRUE(whole(1));
  EXPECT_TRUE(right->isVisible());
  EXPECT_FALSE(left->isVisible());
  right->click();
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(left->isVisible());
}

// However the strip was refilled (a tab closed, another focused), its left edge rests on a
// whole tab: never a sliver of one whose only visible part is its close button.
TEST_F(WorkspaceViewTest, TheStripsLeftEdgeRestsOnAWholeTab) {
  ChatWorkspace view(&controller, ChatPageFactory::placeholder(), session.services());
  view.resize(420, 500);
  view.show();
  auto* area = qobject_cast<QAbstractScrollArea*>(view.tabBar());
  ASSERT_TRUE(area);
  const auto cutAtTheLeft = [&] {
    QStringList cut;
    for (RoomId id = 1; id <= 9; ++id) {
      auto* tab = view.findChild<QWidget*>(QStringLiteral("tab-%1").arg(id));
      if (!tab) continue;
      const QRect at(tab->mapTo(area->viewport(), QPoint()), tab->size());
      if (at.left() < 0 && at.right() >= 0) cut << QString::number(id);
    }
    return cut.join(u',').toStdString();
  };
  for (RoomId id = 1; id <= 9; ++id) controller.open(id);
  QApplication::processEvents();
  EXPECT_EQ(cutAtTheLeft(), "");
  for (RoomId id : {9, 8, 3, 7}) {
    controller.close(id);
    QApplication::processEvents();
    EXPECT_EQ(cutAtTheLeft(), "") << "after closing " << id;
  }
  controller.open(2);
  QApplication::processEvents();
  EXPECT_EQ(cutAtTheLeft(), "");
}

TEST_F(WorkspaceViewTest, AttentionMarksOnlyForUnfocusedOpenRooms) {
  ChatWorkspace view(&controller, ChatPageFactory::placeholder(), session.services());
  controller.open(1);
  controller.open(2);
  session.message(2);  // focused
  session.message(1);  // background tab
  session.message(9);  // not open
  EXPECT_FALSE(view.hasAttention(2));
  EXPECT_TRUE(view.hasAttention(1));
  EXPECT_FALSE(view.hasAttention(9));
  EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("tabAttentionDot")));
  controller.open(1);
  EXPECT_FALSE(view.hasAttention(1));

  // Without an event stream the view runs without marks and without complaint.
  WorkspaceServices none = session.services();
  none.events = [](std::function<void(const proto::MessengerEvent&)>) -> async::Subscription {
    throw std::runtime_error("MessengerEventBus отсутствует.");
  };
  ChatWorkspace quiet(&controller, ChatPageFactory::placeholder(), none);
  EXPECT_FALSE(quiet.hasAttention(1));
}

TEST_F(WorkspaceViewTest, ShortcutsWorkFromAnEditorInsideAPane) {
  QWidget window;
  auto* view = new ChatWorkspace(&controller, editorPages(), session.services(), &window);
  view->resize(1000, 600);
  window.resize(1000, 600);
  int stolen = 0;
  auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), &window);
  QObject::connect(shortcut, &QShortcut::activated, [&] { ++stolen; });
  window.show();
  for (RoomId id : {1, 2, 3}) controller.open(id);
  auto* editor = view->paneOf(3)->findChild<QLineEdit*>(QStringLiteral("editor"));
  ASSERT_TRUE(editor);
  // The override is claimed, so no application shortcut takes the key from the editor.
  QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_W, Qt::ControlModifier);
  override.ignore();
  QApplication::sendEvent(editor, &override);
  EXPECT_TRUE(override.isAccepted());
  QTest::keyClick(editor, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(controller.primaryRoomId(), 1);
  QTest::keyClick(view->paneOf(1)->findChild<QLineEdit*>(QStringLiteral("editor")), Qt::Key_Backtab,
                  Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(controller.primaryRoomId(), 3);
  QTest::keyClick(editor, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(controller.openRoomIds(), (std::vector<RoomId>{1, 2}));
  EXPECT_EQ(stolen, 0);
  // Outside the workspace the keys are left alone.
  QLineEdit outside(&window);
  QTest::keyClick(&outside, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(controller.openRoomIds().size(), 2u);
}

TEST_F(WorkspaceViewTest, PressInAPaneFocusesItAndStillReachesTheChat) {
  QWidget window;
  auto* view = new ChatWorkspace(&controller, editorPages(), session.services(), &window);
  view->resize(1300, 600);
  window.resize(1300, 600);
  window.show();
  controller.open(1);
  controller.open(2);
  controller.openBeside(1);
  controller.focus(2);
  auto* button = view->paneOf(1)->findChild<QPushButton*>(QStringLiteral("button"));
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(controller.focusedRoomId(), 1);
  EXPECT_EQ(clicks, 1);
}

TEST_F(WorkspaceViewTest, SidebarDragClampsCommitsAndResets) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  SidebarWidthController widths(store);
  ResizableSidebarLayout layout(&widths, new QWidget(), new QWidget());
  layout.resize(1000, 600);
  layout.show();
  QWidget* handle = layout.handle();
  EXPECT_EQ(handle->objectName(), QStringLiteral("sidebar-resize-handle"));
  EXPECT_EQ(layout.sidebarBox()->objectName(), QStringLiteral("sidebar-resize-box"));
  EXPECT_EQ(handle->x(), 356);  // 360 − 4.25
  EXPECT_EQ(handle->width(), 9);
  const QString key = QString::fromUtf16(kSidebarWidthKey);
  struct Case {
    int dx;
    double want;
  };
  const QPoint origin = handle->mapToGlobal(QPoint(4, 10));
  auto send = [&](QEvent::Type type, int dx, Qt::MouseButtons buttons) {
    const QPoint global = origin + QPoint(dx, 0);
    QMouseEvent e(type, handle->mapFromGlobal(QPointF(global)), QPointF(global), Qt::LeftButton,
                  buttons, Qt::NoModifier);
    QApplication::sendEvent(handle, &e);
  };
  for (const Case& c : std::vector<Case>{{600, 500}, {-900, 280}, {70, 350}}) {
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton);
    send(QEvent::MouseMove, c.dx, Qt::LeftButton);
    EXPECT_EQ(widths.width(), c.want);
    EXPECT_EQ(layout.sidebarBox()->width(), static_cast<int>(c.want));
    send(QEvent::MouseButtonRelease, c.dx, Qt::NoButton);
    async::drain();
    EXPECT_EQ(store->values.value(key), QString::number(c.want));
  }
  send(QEvent::MouseButtonDblClick, 0, Qt::LeftButton);
  async::drain();
  EXPECT_EQ(widths.width(), 360);
  EXPECT_EQ(store->values.value(key), QStringLiteral("360"));
}

TEST(SwipeTest, VelocityAndDirection) {
  for (const auto& [velocity, direction] :
       std::vector<std::pair<double, int>>{{-251, -1}, {-250, 0}, {0, 0}, {250, 0}, {251, 1}})
    EXPECT_EQ(swipeDirection(velocity), direction) << velocity;
  SwipeVelocityTracker tracker;
  tracker.add(300, 1000);
  tracker.add(200, 1150);  // older than the window by the end
  tracker.add(150, 1200);
  tracker.add(100, 1250);
  EXPECT_DOUBLE_EQ(tracker.velocity(), -1000);
}

ChatsDesktopOptions fakeOptions(FakeSession& session) {
  ChatsDesktopOptions o;
  o.services = session.services();
  o.chatList = [] {
    struct Slot final : ChatListSlot {
      QWidget* w = new QWidget();
      ~Slot() override { delete w; }
      QWidget* widget() override { return w; }
      void setInWorkspace(bool on) override { w->setProperty("inWorkspace", on); }
      void setSelectedRoomId(std::optional<RoomId> id) override {
        w->setProperty("selected", id ? QVariant::fromValue<qint64>(*id) : QVariant());
      }
      void setOnOpenChat(std::function<void(RoomId)> fn) override { open = std::move(fn); }
      std::function<void(RoomId)> open;
    };
    return std::make_unique<Slot>();
  };
  return o;
}

// A root navigator with the section on its first page, under a scope like the home screen's.
struct Root {
  explicit Root(FakeSession& session, ChatPageFactory pages = ChatPageFactory::placeholder()) {
    stack = new QStackedWidget(&window);
    nav = new Navigator(stack, stack);
    nav->push([&] {
      auto* page = new QWidget();
      auto* host = new GlassNavScopeHost(page);
      host->setScope({GlassNavMode::kebab, false, 3,
                      std::make_shared<const std::function<void(int)>>([this](int i) { selected = i; })});
      auto options = fakeOptions(session);
      options.chatPages = pages;
      desktop = new GlassChatsDesktop(std::move(options), &widths, page);
      return page;
    });
  }
  void resize(int w) {
    window.resize(w, 700);
    stack->resize(w, 700);
    desktop->resize(w, 700);
  }
  SidebarWidthController widths;
  QWidget window;
  QStackedWidget* stack;
  Navigator* nav;
  GlassChatsDesktop* desktop = nullptr;
  int selected = -1;
};

TEST_F(WorkspaceViewTest, BreakpointKeepsOneChatListAndSwapsItsInputs) {
  Root root(session);
  root.window.show();
  ChatListSlot* list = root.desktop->chatList();
  for (const auto& [width, wide] : std::vector<std::pair<int, bool>>{{799, false}, {800, true}, {799, false}}) {
    root.resize(width);
    EXPECT_EQ(root.desktop->isWide(), wide) << width;
    EXPECT_EQ(root.desktop->chatList(), list);
    EXPECT_EQ(list->widget()->property("inWorkspace").toBool(), wide);
  }
  root.resize(1000);
  root.desktop->controller()->open(4);
  EXPECT_EQ(list->widget()->property("selected").toLongLong(), 4);
}

// "Open beside" on a 1280-px window, whose pane area beside the sidebar is too narrow for two
// panes: the room waits as the companion tab, a notice says why, and what is typed next reaches
// the chat that shows. Wide enough, the new pane shows and takes the keyboard.
TEST_F(WorkspaceViewTest, OpenBesideKeepsTheKeyboardInAPaneThatShows) {
  Root root(session, editorPages());
  root.window.show();
  root.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&root.window));
  root.resize(1280);
  auto* controller = root.desktop->controller();
  ChatWorkspace* view = root.desktop->workspace();
  controller->open(1);
  controller->open(2);
  const auto editorOf = [&](RoomId id) { return view->paneOf(id)->findChild<QLineEdit*>(QStringLiteral("editor")); };
  const auto openBeside = [&](RoomId id) {
    auto* tab = view->findChild<QWidget*>(QStringLiteral("tab-%1").arg(id));
    ASSERT_TRUE(tab);
    QTimer::singleShot(0, [] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_TRUE(menu);
      for (QAction* a : menu->actions()) {
        if (a->text() == QStringLiteral("Open beside")) menu->setActiveAction(a);
      }
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(menu, &enter);
    });
    const QPointF at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, tab->mapToGlobal(at), Qt::RightButton, Qt::RightButton, {});
    QApplication::sendEvent(tab, &press);
    // The offscreen platform leaves the closed menu the active window; a desktop hands it back.
    root.window.activateWindow();
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &root.window);
  };
  const auto type = [](const char* text) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_TRUE(target) << "the keyboard went nowhere";
    QTest::keyClicks(target, QString::fromLatin1(text));
  };
  // The keyboard is where the user left it: on the chat list.
  QWidget* list = root.desktop->chatList()->widget();
  list->setFocusPolicy(Qt::StrongFocus);
  list->setFocus();

  openBeside(1);
  EXPECT_FALSE(view->isSplit());
  EXPECT_EQ(controller->companionRoomId(), 1);
  EXPECT_EQ(controller->focusedRoomId(), 2);
  EXPECT_TRUE(view->isActivePane(2));
  EXPECT_EQ(SnackBarHost::of(&root.window).currentText(), KivL10n::ofOrEnglish(view)->workspaceSplitNeedsWiderWindow());
  type("zz");
  EXPECT_EQ(editorOf(2)->text(), QStringLiteral("zz"));

  controller->closeCompanion();
  root.resize(1700);
  openBeside(1);
  EXPECT_TRUE(view->isSplit());
  EXPECT_EQ(controller->focusedRoomId(), 1);
  type("yy");
  EXPECT_EQ(editorOf(1)->text(), QStringLiteral("yy"));
  EXPECT_EQ(editorOf(2)->text(), QStringLiteral("zz"));
}

TEST_F(WorkspaceViewTest, NarrowOpensThePagerAndBackReturnsToThePreviousChat) {
  Root root(session);
  root.window.show();
  root.resize(600);
  auto* controller = root.desktop->controller();
  root.desktop->openFromPhoneList(1);
  ASSERT_TRUE(root.desktop->pager());
  EXPECT_EQ(root.nav->depth(), 2);
  ChatPager* pager = root.desktop->pager();
  EXPECT_FALSE(pager->swipeStripActive());
  EXPECT_FALSE(controller->canGoBack());  // back leaves the pager at once
  controller->open(2);                    // as the switcher's tap does
  EXPECT_TRUE(pager->swipeStripActive());
  EXPECT_TRUE(pager->shownPage()->property("backReturnsToPreviousChat").toBool());
  EXPECT_EQ(pager->shownPage()->property("active").toBool(), true);
  QTest::mouseClick(pager->pageOf(2)->findChild<QPushButton*>(QStringLiteral("chatBack")), Qt::LeftButton);
  EXPECT_EQ(controller->primaryRoomId(), 1);
  EXPECT_EQ(root.nav->depth(), 2);
  // Swipes: left cycles forward (wrapping), a slow drag does nothing.
  pager->endSwipe(-400);
  EXPECT_EQ(controller->primaryRoomId(), 2);
  pager->endSwipe(-400);
  EXPECT_EQ(controller->primaryRoomId(), 1);
  pager->endSwipe(120);
  EXPECT_EQ(controller->primaryRoomId(), 1);
  EXPECT_FALSE(pager->shownPage()->property("backReturnsToPreviousChat").toBool());
  QTest::mouseClick(pager->pageOf(1)->findChild<QPushButton*>(QStringLiteral("chatBack")), Qt::LeftButton);
  EXPECT_EQ(root.nav->depth(), 1);
  // Widening while the pager is pushed closes it.
  root.desktop->openFromPhoneList(1);
  EXPECT_EQ(root.nav->depth(), 2);
  root.resize(900);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(root.nav->depth(), 1);
}

// Covered by the pager the section is neither laid out nor resized: the layout follows the
// window's width all the same, and the narrow layout keeps no workspace panes.
TEST_F(WorkspaceViewTest, LayoutFollowsTheWindowUnderThePagerAndNarrowKeepsNoPanes) {
  Root root(session);
  root.window.show();
  root.resize(1000);
  root.desktop->controller()->open(1);
  ASSERT_TRUE(root.desktop->workspace()->paneOf(1));
  root.resize(600);
  EXPECT_FALSE(root.desktop->isWide());
  EXPECT_FALSE(root.desktop->workspace()->paneOf(1)) << "no hidden page beside the pager";
  root.desktop->openFromPhoneList(1);
  ASSERT_EQ(root.nav->depth(), 2);
  QCoreApplication::sendPostedEvents();
  // Only the window and the navigator's stack follow; the section itself stays as it was.
  root.window.resize(900, 700);
  root.stack->resize(900, 700);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(root.desktop->isWide());
  EXPECT_EQ(root.nav->depth(), 1);
  EXPECT_TRUE(root.desktop->workspace()->paneOf(1));
}

TEST_F(WorkspaceViewTest, ExternalOpening) {
  {
    SCOPED_TRACE("wide, a sub-screen pushed over the shell");
    Root root(session);
    root.window.show();
    root.resize(1200);
    root.nav->push([] { return new QWidget(); }, QStringLiteral("settings/sub"));
    EXPECT_TRUE(root.desktop->openExternal(5, QStringLiteral("$e")));
    EXPECT_EQ(root.nav->depth(), 1);
    EXPECT_EQ(root.selected, 0);
    EXPECT_EQ(root.desktop->controller()->primaryRoomId(), 5);
    EXPECT_EQ(root.desktop->controller()->targetEventFor(5), QStringLiteral("$e"));
  }
  {
    SCOPED_TRACE("narrow, the pager live under another screen");
    Root root(session);
    root.window.show();
    root.resize(600);
    root.desktop->openFromPhoneList(1);
    QWidget* pagerPage = root.desktop->pagerPage();
    root.nav->push([] { return new QWidget(); }, QStringLiteral("profile"));
    EXPECT_TRUE(root.desktop->openExternal(2));
    EXPECT_EQ(root.nav->depth(), 2);
    EXPECT_EQ(root.nav->topRoute()->page, pagerPage);  // no second pager
    EXPECT_EQ(root.desktop->controller()->primaryRoomId(), 2);
    EXPECT_FALSE(root.desktop->controller()->canGoBack());
  }
  {
    SCOPED_TRACE("the section is not shown");
    Root root(session);
    EXPECT_FALSE(root.desktop->openExternal(3));
    EXPECT_TRUE(root.desktop->controller()->openRoomIds().empty());
  }
}

std::vector<proto::RoomSummary> rooms(RoomId from, RoomId to) {
  std::vector<proto::RoomSummary> out;
  for (RoomId id = from; id <= to; ++id) {
    proto::RoomSummary r;
    r.id = id;
    r.name = "Room " + std::to_string(id);
    r.lastMessageAt = proto::Timestamp::fromMillisUtc(id * 1000);
    out.push_back(r);
  }
  return out;
}

TEST_F(WorkspaceViewTest, SwitcherShowsCachedRoomsUntilTheServerListAndPinsByLongPress) {
  for (RoomId id : {1, 2, 3, 4, 5, 6}) controller.open(id);
  int closed = 0;
  SwitcherSheet sheet(&controller, session.services(), [&] { ++closed; });
  EXPECT_FALSE(sheet.rooms());
  session.listed.complete(rooms(1, 20));
  async::drain();
  session.cached.complete(rooms(1, 3));  // late: the server's list stays
  async::drain();
  ASSERT_TRUE(sheet.rooms());
  EXPECT_EQ(sheet.rooms()->size(), 20u);
  EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("switcherRow-20")));
  // Long-pressing a recent room with six open evicts one and lists the room as pinned.
  sheet.longPressRoom(20);
  EXPECT_TRUE(controller.isOpen(20));
  EXPECT_TRUE(controller.isPinned(20));
  EXPECT_EQ(controller.openRoomIds().size(), 6u);
  EXPECT_EQ(controller.primaryRoomId(), 6);
  sheet.tapRoom(3);
  EXPECT_EQ(controller.primaryRoomId(), 3);
  EXPECT_TRUE(controller.canGoBack());
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace kiv::messenger
