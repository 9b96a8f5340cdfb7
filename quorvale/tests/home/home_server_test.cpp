// The signed-in program's home screen against the loopback test server: the CRM section
// follows what the session carries, and a room whose details the server refuses keeps its
// fallback tab title while the rooms queued behind it still get theirs.
#include <algorithm>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QAbstractButton>
#include <QToolButton>
#include <QTextEdit>
#include <QTreeView>

#include <gtest/gtest.h>

#include "chat/chat_screen.h"
#include "chats/chats_widgets.h"
#include "crm/crm_screen.h"
#include "home/home_screen.h"
#include "kiv_messenger/tests/runtime_test_support.h"
#include "kiv_messenger/tests/server_test_support.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "settings/locale_controller.h"
#include "settings/notification_settings_screen.h"
#include "settings/settings_screen.h"
#include "settings/text_scale_controller.h"
#include "quorvale/tests/desktop/notifying_program.h"
#include "testserver/crm_demo_seed.h"
#include "testserver/pulse_model.h"
#include "tests/support/widget_input.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"
#include "workspace/chat_pager.h"
#include "workspace/chat_workspace.h"
#include "workspace/chats_desktop.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using desktop_testing::NotifyingProgram;
using kiv::testserver::DemoSeed;
using kiv::testserver::TestServer;

TEST(HomeAgainstServer, CrmSectionOnlyForSessionsWithCrmAccess) {
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::vector<std::string>> roles;
    bool shown;
  };
  const std::vector<Case> cases{
      {"enabled with a role", true, std::vector<std::string>{"operator"}, true},
      {"no access", false, std::nullopt, false},
      {"enabled without roles", true, std::vector<std::string>{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifyingProgram p({.beforeSignIn =
                            [&c](TestServer& server, const DemoSeed& demo) {
                              server.model().setCrmAccess(demo.demo.userId, c.enabled, c.roles);
                            },
                        .behindFacade = true});
    ASSERT_TRUE(p.waitReady());
    p.window.resize(700, 700);  // the bottom bar
    auto* shell = p.window.findChild<GlassAppShell*>();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->crmShown(), c.shown);
    QToolButton* crmTab = shell->scaffold()->bottomNav()->tabFor(2);
    ASSERT_EQ(crmTab != nullptr, c.shown);
    EXPECT_TRUE(shell->scaffold()->bottomNav()->tabFor(3));
    if (!c.shown) continue;
    EXPECT_FALSE(shell->crmView());  // built on the first visit only
    crmTab->click();
    EXPECT_EQ(shell->currentIndex(), 2);
    EXPECT_TRUE(shell->crmView());
  }
}

// The program's own home factory, on the least it needs: a signed-in runtime behind the facade
// whose session grants CRM, and an app state that is never started (its settings section is
// built at once and reads the auth controller). The CRM section holds the real CRM page, which
// loads the demo's first space.
TEST(HomeAgainstServer, TheHomeScreensCrmSectionIsTheCrmPage) {
  namespace km = kiv::messenger;
  TestServer server;
  ASSERT_TRUE(server.listen());
  const DemoSeed demo = server.seedDemo();
  const auto crm = kiv::testserver::seedCrmDemo(server.model(), demo);
  server.model().setCrmAccess(demo.demo.userId, true, std::vector<std::string>{"crm_manager"});
  QTemporaryDir dir;
  km::MessengerRuntime runtime(km::testing::serverRuntimeOptions(server.baseUrl(), dir.path()));
  auto provider = std::make_shared<km::testing::FakeAuthProvider>();
  provider->context =
      server.model().signIn(demo.demo.email, demo.demo.password, kiv::proto::DevicePlatform::desktop, "box", "1.0");
  km::testing::finish(runtime.init(provider, nullptr, km::KivMessengerLocale(), {}));
  km::KivMessenger::setRuntimeForTesting(&runtime);
  {
    auto store = std::make_shared<km::MemoryKeyValueStore>();
    EmailAuthController auth(EmailAuthControllerOptions{.storage = store, .baseUrl = server.baseUrl()});
    QuorvaleAppSeams seams;
    seams.runtime = messengerRuntimeSession(runtime);
    QuorvaleAppState state(&auth, std::move(seams));
    QWidget window;
    km::UiContext context;
    context.kivStrings = std::make_shared<km::KivL10nEn>();
    context.appStrings = std::make_shared<QuorvaleL10nEn>();
    km::UiContext::set(&window, context);
    auto* home = buildHomeScreen(&state, QuorvaleL10nEn());
    home->setParent(&window);
    window.resize(1280, 800);
    home->resize(window.size());
    window.show();
    auto* shell = qobject_cast<GlassAppShell*>(home);
    ASSERT_TRUE(shell);
    ASSERT_TRUE(shell->crmShown());
    EXPECT_FALSE(shell->crmView());
    shell->select(km::kSectionCrm);
    QPointer<km::CrmScreen> page = qobject_cast<km::CrmScreen*>(shell->crmView());
    ASSERT_TRUE(page);
    EXPECT_TRUE(shell->section(km::kSectionCrm)->isAncestorOf(page));
    EXPECT_TRUE(kiv::async::testing::runUntil(
        [&] {
          auto* controller = page ? page->model().controller() : nullptr;
          return controller && std::holds_alternative<km::CrmReady>(controller->state());
        }));
    EXPECT_FALSE(page->model().failed());
    ASSERT_TRUE(page->model().space());
    EXPECT_EQ(page->model().space()->spaceId, crm.salesSpace);
    delete home;
  }
  auto closing = kiv::async::testing::capture(runtime.dispose());
  kiv::async::testing::runUntil([&] { return closing->done; }, 5s);
  km::KivMessenger::setRuntimeForTesting(nullptr);
}

TEST(HomeAgainstServer, ARoomThatFailsToLoadKeepsChatAndTheQueueMovesOn) {
  std::int64_t broken = 0;
  std::vector<std::int64_t> fine;
  // The runtime and the session start on virtual time that stands still: a room fails because
  // the server refuses it, never because a loaded machine let the rooms' time limits run out.
  kiv::async::VirtualScheduler clock;
  desktop_testing::NotifyingProgramOptions options;
  options.behindFacade = true;
  options.scheduler = &clock;
  options.beforeSignIn = [&](TestServer& server, const DemoSeed& demo) {
    std::vector<kiv::testserver::UserId> people;
    for (const auto& contact : demo.contacts) people.push_back(contact.userId);
    broken = server.model().addGroupRoom(demo.demo.userId, "Broken", people);
    for (const char* name : {"Budget", "Rota", "Kitchen"})
      fine.push_back(server.model().addGroupRoom(demo.demo.userId, name, people));
    server.dispatcher().failGetRoom(broken, kiv::testserver::Reply::empty(503));
  };
  NotifyingProgram p(options);
  ASSERT_TRUE(p.waitReady());
  p.window.resize(1680, 1000);
  auto* desktop = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return desktop->isWide(); }));
  auto* controller = desktop->controller();
  auto* workspace = desktop->workspace();
  // The broken room takes one of the two load slots first; the rest wait behind it.
  controller->open(broken);
  for (auto id : fine) controller->open(id);
  int mostLoading = 0;
  const bool loaded = kiv::async::testing::runUntil(
      [&] {
        mostLoading = std::max(mostLoading, workspace->loadingCount());
        return workspace->tabTitle(fine[0]) == QStringLiteral("Budget") &&
               workspace->tabTitle(fine[1]) == QStringLiteral("Rota") &&
               workspace->tabTitle(fine[2]) == QStringLiteral("Kitchen") &&
               workspace->loadingCount() == 0;
      },
      20s);
  EXPECT_TRUE(loaded);
  EXPECT_LE(mostLoading, kiv::messenger::ChatWorkspace::kMaxDetailLoads);
  EXPECT_EQ(workspace->tabTitle(broken), QStringLiteral("Chat"));
  // The failure stays silent and the broken room's chat stays open.
  EXPECT_TRUE(controller->isOpen(broken));
  EXPECT_TRUE(workspace->paneOf(broken));
}

std::int64_t unreadOnServer(NotifyingProgram& p, std::int64_t room) {
  for (const auto& r : p.server.model().listRooms(p.demo.demo.userId, {}))
    if (r.id == room) return r.unreadCount;
  return -1;
}

std::vector<kiv::messenger::ChatScreen*> chatPagesOf(QWidget& window, std::int64_t room) {
  std::vector<kiv::messenger::ChatScreen*> out;
  for (auto* page : window.findChildren<kiv::messenger::ChatScreen*>())
    if (page->model().roomId() == room) out.push_back(page);
  return out;
}

// A narrow window shows a chat in the pager alone: no hidden second page reads it, and once
// the user is back on the list a new message stays unread on the server.
TEST(HomeAgainstServer, NarrowChatHasOnePageAndBackLeavesNewMessagesUnread) {
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;  // no pop-ups
  p.window.resize(700, 700);
  auto* desktop = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return desktop->isVisible() && !desktop->isWide(); }));
  const std::int64_t room = p.demo.rooms.at(0);
  const auto writer = p.demo.contacts.at(0).userId;

  desktop->openFromPhoneList(room);
  ASSERT_TRUE(desktop->pager());
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return unreadOnServer(p, room) == 0; }));
  EXPECT_EQ(chatPagesOf(p.window, room).size(), 1u);
  auto* page = qobject_cast<kiv::messenger::ChatScreen*>(desktop->pager()->shownPage());
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->backButton()->isVisible());
  page->backButton()->click();
  EXPECT_FALSE(desktop->pagerPage());
  // The popped page goes with the deferred deletions, which only an event loop's exec runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(chatPagesOf(p.window, room).empty());

  p.server.model().postMessage(room, writer, "while you read the list");
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return unreadOnServer(p, room) >= 1; }));
  kiv::async::testing::runUntil([] { return false; }, 1500ms);  // past the read-mark delay
  EXPECT_GE(unreadOnServer(p, room), 1);
}

// In a narrow window the floating section bar lies over the foot of the chat list: scrolled to
// its end, the list brings its last row clear of the bar, and a click on that row's text opens
// that chat, not the section under the pointer.
TEST(HomeAgainstServer, NarrowListScrollsItsLastRowClearOfTheSectionBar) {
  // More chats than the window holds.
  NotifyingProgram p({.beforeSignIn =
                          [](TestServer& server, const DemoSeed& demo) {
                            for (int i = 0; i < 12; ++i) {
                              server.model().createGroup(demo.demo.userId, "Crew " + std::to_string(i),
                                                         {demo.contacts.at(0).userId}, std::nullopt);
                            }
                          },
                      .behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;
  p.window.resize(700, 700);
  auto* shell = p.window.findChild<GlassAppShell*>();
  auto* desktop = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
  ASSERT_TRUE(shell && desktop);
  ASSERT_EQ(shell->scaffold()->mode(), GlassNavMode::bottomNav);
  auto* rows = p.window.findChild<QListView*>(QStringLiteral("chatRows"));
  ASSERT_TRUE(rows);
  // Enough rows to scroll: the list is longer than the window.
  ASSERT_TRUE(kiv::async::testing::runUntil([&] {
    return rows->isVisible() && rows->model()->rowCount() > 0 && rows->verticalScrollBar()->maximum() > 0;
  }));
  QCoreApplication::processEvents();
  rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
  const QModelIndex last = rows->model()->index(rows->model()->rowCount() - 1, 0);
  const QRect rect = rows->visualRect(last);
  ASSERT_TRUE(rows->viewport()->rect().contains(rect.center()));
  // The title's text: past the avatar, on the row's upper half.
  const QPoint text = rows->viewport()->mapTo(&p.window, QPoint(rect.left() + 90, rect.top() + rect.height() / 3));
  QWidget* under = p.window.childAt(text);
  ASSERT_TRUE(under);
  EXPECT_FALSE(shell->scaffold()->bottomNav()->isAncestorOf(under)) << "the bar covers the last row";
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(&p.window, text));
  EXPECT_EQ(shell->currentIndex(), kiv::messenger::kSectionChats);
  ASSERT_TRUE(desktop->pager());
  EXPECT_EQ(desktop->controller()->primaryRoomId(), last.data(kRoomIdRole).toLongLong());
}

// What a click on `section` cannot reach because `bar` lies over it: each control's visible part
// and each list's visible rows (lists scrolled to their end first), named for the message.
QStringList coveredBy(QWidget* bar, QWidget* section) {
  QStringList covered;
  if (!bar || !bar->isVisible()) return covered;
  QWidget* top = section->window();
  const QRect barRect(bar->mapTo(top, QPoint()), bar->size());
  // A widget's part in sight: clipped by every widget around it.
  const auto seen = [top](QWidget* w, QRect r) {
    for (QWidget* at = w; at && at != top; at = at->parentWidget()) {
      r = r.intersected(at->rect());
      r.translate(at->pos());
    }
    return r;
  };
  const auto name = [](QWidget* w) {
    QString text = QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text += u" \""_s + b->text() + u'"';
    return text;
  };
  for (QWidget* w : section->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
      QWidget* port = view->viewport();
      auto* tree = qobject_cast<QTreeView*>(view);
      const int rows = view->model() ? view->model()->rowCount() : 0;
      QModelIndex at = rows > 0 ? view->model()->index(0, 0) : QModelIndex();
      for (int row = 0; at.isValid(); at = tree ? tree->indexBelow(at) : view->model()->index(++row, 0)) {
        const QRect rect = seen(port, view->visualRect(at));
        if (rect.isValid() && rect.intersects(barRect)) covered << name(view) + u" row "_s + at.data().toString();
      }
      continue;
    }
    // A scrolling page may run under the bar (its rows were judged above); a text field may not.
    const bool field = qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
    if ((qobject_cast<QAbstractScrollArea*>(w) && !field) || qobject_cast<QScrollBar*>(w)) continue;
    const bool control = qobject_cast<QAbstractButton*>(w) || w->focusPolicy() != Qt::NoFocus;
    if (control && seen(w, w->rect()).intersects(barRect)) covered << name(w);
  }
  return covered;
}

// Every navigation style at a narrow, a middling and a wide window, each section reached by a
// section change as a user makes it: no control and no row of a list scrolled to its end lies
// under the bar or the rail, and the rail holds every tab whole.
TEST(HomeAgainstServer, EveryNavigationStyleKeepsEverySectionClearOfItsBar) {
  namespace km = kiv::messenger;
  NotifyingProgram p({.beforeSignIn =
                          [](TestServer& server, const DemoSeed& demo) {
                            kiv::testserver::seedCrmDemo(server.model(), demo);
                            server.model().setCrmAccess(demo.demo.userId, true,
                                                        std::vector<std::string>{"crm_manager"});
                            // More monitors than a window holds.
                            for (int i = 0; i < 24; ++i) {
                              server.model().pulse().createMonitor(demo.demo.userId, "Probe " + std::to_string(i),
                                                                   std::nullopt, 300, 60);
                            }
                          },
                      .behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  auto& styles = km::NavStyleController::instance();
  const auto setStyle = [&styles](NavStyle style) {
    auto done = kiv::async::testing::capture(styles.setStyle(style));
    ASSERT_TRUE(kiv::async::testing::runUntil([&] { return done->done; }));
  };
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { setStyle(NavStyle::automatic); }};
  auto* shell = p.window.findChild<GlassAppShell*>();
  auto* desktop = p.window.findChild<km::GlassChatsDesktop*>();
  ASSERT_TRUE(shell && desktop);
  ASSERT_TRUE(shell->crmShown());
  // A chat open in the workspace, its composer at the foot of the pane.
  p.window.resize(1280, 720);
  desktop->controller()->open(p.demo.rooms.at(0));

  // Each section's own content is in before it is judged.
  const auto ready = [&](int index) {
    QWidget* section = shell->section(index);
    switch (index) {
      case km::kSectionChats:
        if (!desktop->isVisible()) return false;
        if (desktop->width() < 800) return true;
        for (auto* page : section->findChildren<km::ChatScreen*>()) {
          if (page->isVisible() && page->model().controller()->initialLoadDone()) return true;
        }
        return false;
      case km::kSectionMonitoring:
        for (auto* view : section->findChildren<QAbstractItemView*>()) {
          if (view->isVisible() && view->model() && view->model()->rowCount() > 0) return true;
        }
        return false;
      case km::kSectionCrm: {
        auto* agent = section->findChild<QWidget*>(QStringLiteral("crmAgentButton"));
        return agent && agent->isVisible();
      }
      default: {
        auto* scroll = section->findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
        return scroll && scroll->isVisible();
      }
    }
  };
  const NavStyle styleList[] = {NavStyle::automatic, NavStyle::kebab, NavStyle::sideRail, NavStyle::bottomNav};
  const char* styleNames[] = {"auto", "kebab menu", "side rail", "bottom bar"};
  for (int s = 0; s < 4; ++s) {
    setStyle(styleList[s]);
    for (int width : {700, 1280, 1600}) {
      p.window.resize(width, 720);
      QSize railSize;
      for (int index : {km::kSectionMonitoring, km::kSectionCrm, km::kSectionProfile, km::kSectionChats}) {
        SCOPED_TRACE(QStringLiteral("%1 at %2 px, section %3").arg(QString::fromLatin1(styleNames[s])).arg(width).arg(index).toStdString());
        GlassNavScaffold* scaffold = shell->scaffold();
        // The way a user changes sections in this mode: a tab of the bar or rail, else the menu.
        GlassNavTabs* bar = scaffold->mode() == GlassNavMode::bottomNav ? scaffold->bottomNav()
                            : scaffold->mode() == GlassNavMode::sideRail ? scaffold->sideRail()
                                                                           : nullptr;
        if (bar) {
          QToolButton* tab = bar->tabFor(index);
          ASSERT_TRUE(tab);
          tab->click();
        } else {
          shell->select(index);
        }
        ASSERT_EQ(shell->currentIndex(), index);
        ASSERT_TRUE(kiv::async::testing::runUntil([&] { return ready(index); }));
        QWidget* section = shell->section(index);
        for (int pass = 0; pass < 2; ++pass) {
          QCoreApplication::processEvents();
          for (auto* area : section->findChildren<QAbstractScrollArea*>()) {
            if (area->isVisible()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
          }
        }
        QCoreApplication::processEvents();
        bar = scaffold->mode() == GlassNavMode::bottomNav ? scaffold->bottomNav()
              : scaffold->mode() == GlassNavMode::sideRail ? scaffold->sideRail()
                                                             : nullptr;
        if (bar) {
          EXPECT_TRUE(bar->isVisible());
        }
        const QStringList covered = coveredBy(bar, section);
        EXPECT_TRUE(covered.isEmpty()) << "under the bar: " << covered.join(u", "_s).toStdString();
        if (scaffold->mode() != GlassNavMode::sideRail) continue;
        GlassNavTabs* rail = scaffold->sideRail();
        if (railSize.isEmpty()) railSize = rail->size();
        EXPECT_EQ(rail->size(), railSize) << "the rail changed its size";
        ASSERT_EQ(rail->tabs().size(), 4);
        for (QToolButton* tab : rail->tabs()) {
          SCOPED_TRACE(tab->text().toStdString());
          EXPECT_TRUE(tab->isVisible());
          EXPECT_TRUE(rail->rect().contains(tab->geometry())) << "tab outside its rail of " << rail->height() << " px";
          EXPECT_GE(tab->width(), tab->sizeHint().width()) << "the label is cut";
          EXPECT_GE(tab->height(), 44);
        }
      }
    }
  }
}

// In a narrow window the saved messages button and a folder row push the folder's own screen
// through the program's wiring of the chat list; its back arrow returns to the list.
TEST(HomeAgainstServer, NarrowListOpensFoldersOnAScreenOfTheirOwn) {
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;
  p.window.resize(700, 700);
  auto* desktop = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return desktop->isVisible() && !desktop->isWide(); }));
  auto* list = p.window.findChild<ChatsScreen*>();
  ASSERT_TRUE(list);
  const auto shownFolder = [&p]() -> FolderChatsScreen* {
    for (auto* folder : p.window.findChildren<FolderChatsScreen*>()) {
      if (folder->isVisible()) return folder;
    }
    return nullptr;
  };
  const auto leave = [&](FolderChatsScreen* folder) {
    auto* back = folder->findChild<kiv::messenger::KivBackButton*>();
    ASSERT_TRUE(back);
    back->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shownFolder());
    EXPECT_TRUE(list->isVisible());
  };

  list->findChild<QAbstractButton*>(QStringLiteral("savedMessages"))->click();
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return shownFolder() != nullptr; }));
  EXPECT_EQ(shownFolder()->model().folderKey(), "__saved__");
  EXPECT_EQ(shownFolder()->model().title(), QStringLiteral("Saved messages"));
  // A room there opens its chat over the folder's screen.
  auto& savedRows = shownFolder()->list().rows();
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return savedRows.rowCount() > 0; }));
  const std::int64_t saved = savedRows.index(0).data(kRoomIdRole).toLongLong();
  Q_EMIT shownFolder()->list().activatedRow(0);
  ASSERT_TRUE(kiv::async::testing::runUntil([&] {
    const auto pages = chatPagesOf(p.window, saved);
    return !pages.empty() && pages.front()->isVisible();
  }));
  chatPagesOf(p.window, saved).front()->backButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(shownFolder());
  leave(shownFolder());

  auto& rows = list->list().rows();
  std::optional<int> folderRow;
  ASSERT_TRUE(kiv::async::testing::runUntil([&] {
    for (int i = 0; i < rows.rowCount() && !folderRow; ++i) {
      if (rows.index(i).data(kItemKindRole).toInt() == static_cast<int>(ChatItemKind::folder)) folderRow = i;
    }
    return folderRow.has_value();
  }));
  const QString name = rows.index(*folderRow).data(Qt::DisplayRole).toString();
  Q_EMIT list->list().activatedRow(*folderRow);
  ASSERT_TRUE(shownFolder()) << name.toStdString();
  EXPECT_EQ(shownFolder()->model().title(), name);
  EXPECT_FALSE(list->model().folderKey().has_value()) << "the narrow list opened the folder in place";
  leave(shownFolder());
}

// Choosing a language reaches every part of the open home: the settings title, the chat list's
// filter pills, the open chat's composer and the section tabs, in both directions; the open
// chat stays open.
TEST(HomeAgainstServer, AChosenLanguageReachesTheWholeHome) {
  namespace km = kiv::messenger;
  // The account's language on the server is English: the program takes it on at sign-in.
  NotifyingProgram p({.beforeSignIn = [](TestServer& server,
                                         const DemoSeed& demo) { server.model().setUiLocale(demo.demo.userId, "en"); },
                      .behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return p.locale->preference() == LocalePreference::english; }));
  p.focusOverride = true;  // no pop-ups
  // The section tabs on a side rail beside the wide chats (the process's style, put back after).
  struct RailTabs {
    RailTabs() { kiv::async::testing::capture(km::NavStyleController::instance().setStyle(km::NavStyle::sideRail)); }
    ~RailTabs() { kiv::async::testing::capture(km::NavStyleController::instance().setStyle(km::NavStyle::automatic)); }
  } rail;
  p.window.resize(1280, 800);
  const std::int64_t room = p.demo.rooms.at(0);
  auto choose = [&](LocalePreference language) {
    auto choosing = kiv::async::testing::capture(p.locale->setPreference(language));
    ASSERT_TRUE(kiv::async::testing::runUntil([&] { return choosing->done; }));
    // The sections made for the old language go with the deferred deletions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  struct Texts {
    QString title, pill, hint, tab;
    bool operator==(const Texts&) const = default;
  };
  auto read = [&] {
    Texts t;
    auto* shell = p.window.findChild<GlassAppShell*>();
    if (!shell) return t;
    QWidget* profile = shell->content(km::kSectionProfile);
    if (auto* title = profile ? profile->findChild<QLabel*>(QStringLiteral("settingsTitle")) : nullptr) {
      t.title = title->text();
    }
    if (auto* pills = shell->content(km::kSectionChats)->findChild<QWidget*>(QStringLiteral("filterPills"))) {
      const auto all = pills->findChildren<km::KivPill*>();
      if (!all.isEmpty()) t.pill = all.first()->text();
    }
    for (auto* field : shell->content(km::kSectionChats)->findChildren<QPlainTextEdit*>(QStringLiteral("composer-field"))) {
      if (field->isVisible()) t.hint = field->placeholderText();
    }
    for (auto* nav : {shell->scaffold()->bottomNav(), shell->scaffold()->sideRail()}) {
      if (auto* tab = nav->tabFor(0); tab && nav->isVisible()) t.tab = tab->text();
    }
    return t;
  };
  auto* desktop = p.window.findChild<km::GlassChatsDesktop*>();
  ASSERT_TRUE(desktop);
  desktop->controller()->open(room);
  // Profile is built on its first visit: a visit, then back to the chats.
  auto* shell = p.window.findChild<GlassAppShell*>();
  ASSERT_TRUE(shell);
  shell->select(km::kSectionProfile);
  ASSERT_TRUE(shell->content(km::kSectionProfile));
  shell->select(km::kSectionChats);
  const Texts english{u"Profile and settings"_s, u"All"_s, u"Message…"_s, u"Chats"_s};
  const Texts russian{u"Профиль и настройки"_s, u"Все"_s, u"Сообщение…"_s, u"Чаты"_s};
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return read() == english; }))
      << read().title.toStdString() << " | " << read().pill.toStdString() << " | " << read().hint.toStdString();
  for (const auto& [language, texts] : {std::pair{LocalePreference::russian, russian},
                                        std::pair{LocalePreference::english, english}}) {
    choose(language);
    EXPECT_TRUE(kiv::async::testing::runUntil([&] { return read() == texts; }))
        << read().title.toStdString() << " | " << read().pill.toStdString() << " | " << read().hint.toStdString()
        << " | " << read().tab.toStdString();
    auto* chats = qobject_cast<km::GlassChatsDesktop*>(p.window.findChild<GlassAppShell*>()->content(km::kSectionChats));
    ASSERT_TRUE(chats);
    EXPECT_TRUE(chats->controller()->isOpen(room));
  }
}

// The program with the account's language English on the server, which it takes on at sign-in.
desktop_testing::NotifyingProgramOptions inEnglish() {
  return {.beforeSignIn = [](TestServer& server,
                             const DemoSeed& demo) { server.model().setUiLocale(demo.demo.userId, "en"); },
          .behindFacade = true};
}

// The program's settings page in a window short enough for it to scroll.
struct ProgramSettingsPage {
  explicit ProgramSettingsPage(NotifyingProgram& program) : p(program) {}
  // Shows the page once the program is ready and scrolls it to `place` once it is that long.
  void openAt(int place) {
    using kiv::async::testing::runUntil;
    ASSERT_TRUE(p.waitReady());
    ASSERT_TRUE(runUntil([&] { return p.locale->preference() == LocalePreference::english; }));
    p.focusOverride = true;  // no pop-ups
    p.window.resize(1280, 600);
    shell = p.window.findChild<GlassAppShell*>();
    ASSERT_TRUE(shell);
    shell->select(kiv::messenger::kSectionProfile);
    ASSERT_TRUE(runUntil([&] { return bar() && bar()->maximum() > place; }));
    bar()->setValue(place);
  }
  SettingsScreen* screen() const {
    return shell ? qobject_cast<SettingsScreen*>(shell->content(kiv::messenger::kSectionProfile)) : nullptr;
  }
  QScrollBar* bar() const {
    auto* area = screen() ? screen()->findChild<QScrollArea*>(QStringLiteral("settingsScroll")) : nullptr;
    return area ? area->verticalScrollBar() : nullptr;
  }
  NotifyingProgram& p;
  GlassAppShell* shell = nullptr;
};

// The settings page keeps the reader's place through a change of language (a page made anew),
// of theme and of text size (its rows built again), and a page opened from it stays open
// through each.
TEST(HomeAgainstServer, TheSettingsPageKeepsItsPlaceAndItsOpenPageThroughChanges) {
  namespace km = kiv::messenger;
  using kiv::async::testing::runUntil;
  NotifyingProgram p(inEnglish());
  ProgramSettingsPage settingsPage(p);
  constexpr int kPlace = 300;
  ASSERT_NO_FATAL_FAILURE(settingsPage.openAt(kPlace));
  const auto settings = [&] { return settingsPage.screen(); };
  const auto bar = [&] { return settingsPage.bar(); };
  const auto openPage = [&]() -> QWidget* {
    for (auto* page : p.window.findChildren<km::NotificationSettingsScreen*>()) {
      if (page->isVisible()) return page;
    }
    return nullptr;
  };
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"Russian", [&] { kiv::async::testing::capture(p.locale->setPreference(LocalePreference::russian)); }},
      {"the White theme", [&] { kiv::async::testing::capture(p.themes->setTheme(km::QuorvaleThemeId::paper)); }},
      {"text at 130 %", [&] { p.frame->setTextScale(1.3); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    settings()->model()->tap(SettingsRow::notifications);
    ASSERT_TRUE(runUntil([&] { return openPage() != nullptr; }));
    c.make();
    // What the change replaced goes with the deferred deletions.
    runUntil([] { return false; }, 200ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(openPage()) << "the page opened from the settings closed";
    ASSERT_TRUE(km::Navigator::nearest(openPage())->pop());
    EXPECT_TRUE(runUntil([&] { return bar() && bar()->value() == kPlace; }))
        << (bar() ? bar()->value() : -1);
  }
}

// The program's own way to a new language or text size: the row on the settings page and the
// sheet it opens, pressed as the user presses it. The page keeps the reader's place through
// each, and back again.
TEST(HomeAgainstServer, TheSettingsPageKeepsItsPlaceThroughChangesChosenOnIt) {
  namespace km = kiv::messenger;
  using kiv::async::testing::runUntil;
  NotifyingProgram p(inEnglish());
  // The controllers the program's window hands the settings page: the language, and the text
  // size, whose change restyles the window.
  TextScaleController textScale;
  QObject::connect(&textScale, &TextScaleController::changed, p.frame.get(),
                   [&] { p.frame->setTextScale(textScale.scale()); });
  programSettingsControllers().locale = p.locale.get();
  programSettingsControllers().textScale = &textScale;
  struct Unwire {
    ~Unwire() { programSettingsControllers() = {}; }
  } unwire;
  ProgramSettingsPage settingsPage(p);
  constexpr int kPlace = 300;
  ASSERT_NO_FATAL_FAILURE(settingsPage.openAt(kPlace));
  const auto settings = [&] { return settingsPage.screen(); };
  const auto bar = [&] { return settingsPage.bar(); };
  // Clicks the row, then presses the entry of the sheet it raises that shows the text.
  const auto choose = [&](SettingsRow row, std::function<QString(const QuorvaleL10n&)> entryOf) {
    const QString entry = entryOf(settings()->model()->strings());
    auto pressed = std::make_shared<bool>(false);
    onNextModal([entry, pressed](QWidget* sheet) {
      for (auto* button : sheet->findChildren<QPushButton*>()) {
        for (auto* label : button->findChildren<QLabel*>()) {
          if (!*pressed && label->text() == entry) {
            *pressed = true;
            button->click();
          }
        }
      }
      if (!*pressed) sheet->close();
    });
    QWidget* rowWidget = settings()->findChild<QWidget*>(settingsRowKey(row));
    ASSERT_TRUE(rowWidget) << settingsRowKey(row).toStdString();
    click(rowWidget, rowWidget->rect().center());
    ASSERT_TRUE(runUntil([&] { return *pressed; })) << entry.toStdString();
    // What the change replaced goes with the deferred deletions.
    runUntil([] { return false; }, 200ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  const auto scale = [](double step) {
    return [step](const QuorvaleL10n&) { return SettingsScreenModel::textScaleLabel(step); };
  };
  struct Change {
    const char* what;
    SettingsRow row;
    std::function<QString(const QuorvaleL10n&)> entry;
  };
  const Change changes[] = {
      {"Russian", SettingsRow::language, [](const QuorvaleL10n& s) { return s.languageRussian(); }},
      {"text at 130 %", SettingsRow::textSize, scale(1.3)},
      {"English", SettingsRow::language, [](const QuorvaleL10n& s) { return s.languageEnglish(); }},
      {"text at 100 %", SettingsRow::textSize, scale(1.0)},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    choose(c.row, c.entry);
    EXPECT_TRUE(runUntil([&] { return bar() && bar()->value() == kPlace; }))
        << (bar() ? bar()->value() : -1);
    if (bar()) bar()->setValue(kPlace);
  }
  EXPECT_EQ(p.locale->preference(), LocalePreference::english);
}

// The text size reaches the rows that set their own sizes (the chat list's rows, the open
// chat's messages, the settings rows, the filter pills) and the widgets that take the
// application's font under its style sheet (the chat rows' text, the composer): they grow at
// 130 % and are as before back at 100 %; a tab's title stays clear of its close button.
TEST(HomeAgainstServer, TheTextSizeReachesTheChatListTheFeedAndTheSettingsRows) {
  namespace km = kiv::messenger;
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;  // no pop-ups
  p.window.resize(1280, 800);
  const std::int64_t room = p.demo.rooms.at(0);
  auto* shell = p.window.findChild<GlassAppShell*>();
  auto* desktop = p.window.findChild<km::GlassChatsDesktop*>();
  ASSERT_TRUE(shell && desktop);
  desktop->controller()->open(room);
  // Profile is built on its first visit: a visit, then back to the chats.
  shell->select(km::kSectionProfile);
  shell->select(km::kSectionChats);
  struct Sizes {
    int listRow = 0;     // the first chat row's height
    int message = 0;     // the tallest message shown
    int settingsPx = 0;  // a settings row title's pixel size
    int listTextPx = 0;  // the chat rows' text
    int pillWidth = 0;   // the first filter pill's
    int composerPx = 0;  // the open chat's composer field, where its placeholder shows
    bool operator==(const Sizes&) const = default;
  };
  auto measure = [&] {
    Sizes s;
    if (auto* rows = shell->section(km::kSectionChats)->findChild<QListView*>(QStringLiteral("chatRows"));
        rows && rows->model() && rows->model()->rowCount() > 0) {
      s.listRow = rows->visualRect(rows->model()->index(0, 0)).height();
      s.listTextPx = QFontInfo(rows->font()).pixelSize();
    }
    if (auto* pills = shell->section(km::kSectionChats)->findChild<QWidget*>(QStringLiteral("filterPills"))) {
      if (auto* pill = pills->findChild<km::KivPill*>()) s.pillWidth = pill->sizeHint().width();
    }
    for (auto* field : shell->section(km::kSectionChats)->findChildren<QPlainTextEdit*>(QStringLiteral("composer-field"))) {
      if (field->isVisible()) s.composerPx = QFontInfo(field->font()).pixelSize();
    }
    for (auto* bubble : shell->section(km::kSectionChats)->findChildren<QWidget*>(QStringLiteral("messageBubble"))) {
      if (bubble->isVisible()) s.message = std::max(s.message, bubble->height());
    }
    if (auto* title = shell->section(km::kSectionProfile)->findChild<QLabel*>(QStringLiteral("settingsRowTitle"))) {
      s.settingsPx = QFontInfo(title->font()).pixelSize();
    }
    return s;
  };
  // The layouts a change asks for run before the sizes are read.
  auto settle = [] {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
    }
  };
  ASSERT_TRUE(kiv::async::testing::runUntil(
      [&] {
        const Sizes s = measure();
        return s.listRow > 0 && s.message > 0 && s.settingsPx > 0 && s.pillWidth > 0 && s.composerPx > 0;
      }));
  settle();
  const Sizes normal = measure();
  p.frame->setTextScale(1.3);
  settle();
  const Sizes large = measure();
  EXPECT_GT(large.listRow, normal.listRow);
  EXPECT_GT(large.message, normal.message);
  EXPECT_NEAR(large.settingsPx, normal.settingsPx * 1.3, 1.0);
  EXPECT_NEAR(large.listTextPx, normal.listTextPx * 1.3, 1.0);
  EXPECT_GT(large.pillWidth, normal.pillWidth);
  EXPECT_NEAR(large.composerPx, normal.composerPx * 1.3, 1.0);
  if (auto* tab = p.window.findChild<QWidget*>(QStringLiteral("tab-%1").arg(room))) {
    auto* title = tab->findChild<QWidget*>(QStringLiteral("tabTitle"));
    auto* close = tab->findChild<QWidget*>(QStringLiteral("tabClose"));
    ASSERT_TRUE(title && close);
    EXPECT_LE(title->geometry().right(), close->geometry().left());
  }
  p.frame->setTextScale(1.0);
  settle();
  EXPECT_EQ(measure(), normal);
}

}  // namespace
}  // namespace quorvale
