// The support pages through the messenger runtime against an in-process test server with the
// demo and support seeds: the support team the demo user owns, the user's requests, the tasks
// of every room, a room without tasks, a ticket's thread and a product's object chats; both
// themes.
#include <functional>

#include "chat_actions/thread_page.h"
#include "chat_actions/thread_screen.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "support/support_views.h"
#include "testserver/support_demo_seed.h"
#include "testserver/support_model.h"
#include "testserver/test_server.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// One function, supportPageIn, draws each page listed here. It starts and seeds a server, signs in
// a runtime, and then the switch creates the page and a matching test for when its data has
// arrived; the frame shows the page with that test before the picture is taken. Server, runtime
// and frame are locals in that order, so they are torn down in reverse. A setup step that fails
// gives a null image.
enum class SupportPage { team, tickets, ticketsByKeys, tasks, roomTasksEmpty, ticketThread, objectRooms };

QImage supportPageIn(QuorvaleThemeId id, SupportPage which) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  // The support data builds on the accounts and rooms of the first seed, so it comes second. Both
  // are in place before the sign-in below, so the runtime starts with them present.
  const auto support = kiv::testserver::seedSupportDemo(server.model(), seed);

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  QWidget* page = nullptr;
  std::function<bool()> loaded;
  switch (which) {
    case SupportPage::team: {
      auto* team = new SupportTeamScreen(QString::fromStdString(support.ownedProduct));
      loaded = [team] { return team->controller().ready() != nullptr; };
      page = team;
      break;
    }
    case SupportPage::tickets:
    // Both cases build the same page; they part after loading, when the keyboard case moves the
    // focus into the list.
    case SupportPage::ticketsByKeys: {
      auto* tickets = new MyTicketsScreen();
      loaded = [tickets] { return tickets->controller().items() != nullptr; };
      page = tickets;
      break;
    }
    case SupportPage::tasks: {
      auto* tasks = new TasksScreen();
      // The tab may not exist yet, so it is checked before its items are read.
      loaded = [tasks] { return tasks->tab(QStringLiteral("all")) && tasks->tab(QStringLiteral("all"))->items(); };
      page = tasks;
      break;
    }
    case SupportPage::roomTasksEmpty: {
      // The room is created here, so it has no tasks. Its name is written twice because the screen
      // is given the title and does not depend on looking it up.
      const std::int64_t room = server.model().addGroupRoom(seed.demo.userId, "Design review", {});
      auto* tasks = new TasksScreen(room, QStringLiteral("Design review"));
      // This tests that a result is there, not that it has entries; an empty list has to count as
      // loaded or this page would wait in vain.
      loaded = [tasks] { return tasks->roomTasks() && tasks->roomTasks()->items(); };
      page = tasks;
      break;
    }
    case SupportPage::ticketThread: {
      // The first ticket with a thread, opened as its row opens it.
      for (const auto& t : server.model().support().listMyTickets(seed.demo.userId)) {
        const auto params = ticketThread(t, *KivL10n::forLanguage(UiLanguage::en));
        // A ticket without a thread yields no parameters and is skipped. If none has one, page
        // stays null and the check after the loop returns a null image.
        if (!params) continue;
        ThreadScreenServices services;
        services.runtime = &signedIn.runtime();
        auto* thread = new ThreadScreen(*params, std::move(services));
        loaded = [thread] { return std::holds_alternative<MessagesReady>(thread->model().controller().state()); };
        page = thread;
        break;
      }
      if (!page) return {};
      break;
    }
    case SupportPage::objectRooms: {
      auto* rooms = new ObjectRoomsCatalogScreen(QString::fromStdString(support.ownedProduct), QStringLiteral("Acme Store"));
      loaded = [rooms] { return rooms->controller().ready() != nullptr; };
      page = rooms;
      break;
    }
  }
  const QSize size(560, 720);
  shown.show(page, size, loaded);
  qv::shots::settle(250);
  // Reached by Tab and Down from the page's opening: the current row shows.
  if (which == SupportPage::ticketsByKeys && !qv::shots::tabToList(*frame, 1)) return {};
  return qv::shots::grab(*frame, size);
}

}  // namespace

// inBothThemes passes the page on to supportPageIn along with each theme, so every half of the
// picture has its own freshly seeded server.
QV_SCREENSHOT_SCENE(supportTeam, "support_team") { return qv::shots::inBothThemes(supportPageIn, SupportPage::team); }

QV_SCREENSHOT_SCENE(myTickets, "my_tickets") { return qv::shots::inBothThemes(supportPageIn, SupportPage::tickets); }

QV_SCREENSHOT_SCENE(myTicketsByKeys, "my_tickets_keys") {
  return qv::shots::inBothThemes(supportPageIn, SupportPage::ticketsByKeys);
}

QV_SCREENSHOT_SCENE(supportTasks, "tasks") { return qv::shots::inBothThemes(supportPageIn, SupportPage::tasks); }

QV_SCREENSHOT_SCENE(roomTasksEmpty, "room_tasks_empty") { return qv::shots::inBothThemes(supportPageIn, SupportPage::roomTasksEmpty); }

QV_SCREENSHOT_SCENE(ticketThread, "ticket_thread") { return qv::shots::inBothThemes(supportPageIn, SupportPage::ticketThread); }

QV_SCREENSHOT_SCENE(objectRooms, "object_rooms") { return qv::shots::inBothThemes(supportPageIn, SupportPage::objectRooms); }
