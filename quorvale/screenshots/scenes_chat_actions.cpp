// What the user does to messages in the test server's demo room: the action sheet over the
// chat page, search in the room with highlighted results, a task's discussion thread and the
// read receipts of one's own message.
#include <QApplication>
#include <QKeyEvent>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QTimer>

#include "async/testing.h"
#include "chat/chat_route.h"
#include "chat/chat_screen.h"
#include "chat_actions/chat_actions_wiring.h"
#include "chat_actions/search_in_room.h"
#include "chat_actions/thread_screen.h"
#include "frame/application_frame.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "testserver/chat_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"
#include "widgets/navigator.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

enum class Shot { actionSheet, search, thread, receipts };

QImage shotIn(QuorvaleThemeId id, Shot kind) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedChatDemoRoom(server.model(), seed);

  // Not the running runtime: the pages are given it. It ends before the pages go.
  MessengerRuntime runtime(kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt));
  if (!qv::shots::signInOn(runtime, server, seed.demo)) return {};
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  Navigator navigator;
  frame->setContent(navigator.stack());
  const QSize size(560, 760);
  frame->resize(size);
  frame->show();
  QImage shot;

  std::string threadRoot;
  if (kind == Shot::search) {
    // A long hit with markdown around and before the match: the row shows it as the chat does,
    // begun near the match and cut after two lines.
    server.model().postMessage(demo.roomId, demo.writer,
                               "Agenda for next week: the `budget.xlsx` review, the hiring plan, the office move "
                               "and the [vendor list](https://example.com/vendors), all settled on _Thursday_ "
                               "afternoon in the big room, with coffee and the quarterly figures printed for everyone who "
                               "asked for them last time.");
  }
  if (kind == Shot::thread) {
    // A task's discussion under one message, with replies from both sides.
    threadRoot = server.model().postMessage(demo.roomId, demo.writer, "Review the draft contract").matrixEventId;
    int n = 0;
    for (auto [sender, body] : {std::pair{demo.writer, "I marked two clauses, see page 3."},
                                std::pair{seed.demo.userId, "Thanks — clause 7 looks fine to me."},
                                std::pair{demo.writer, "Then only clause 9 is left."}}) {
      kiv::testserver::OutgoingMessage reply;
      reply.roomId = demo.roomId;
      reply.body = body;
      reply.threadId = threadRoot;
      reply.clientTxnId = "thread-reply-" + std::to_string(++n);
      server.model().sendMessage(sender, reply);
    }
  }

  {
    ChatScreen* page = nullptr;
    ChatActionsWiring* wiring = nullptr;
    navigator.push(
        [&]() -> QWidget* {
          page = new ChatScreen({.roomId = demo.roomId}, ChatScreenServices::fromRuntime(runtime));
          wiring = new ChatActionsWiring(*page, {.runtime = &runtime});
          return page;
        },
        chatRouteName(demo.roomId));
    auto* controller = page->model().controller();
    qv::shots::waitUntil("the chat's first page and room details", [&] { return controller->initialLoadDone() && page->model().roomDetails(); });
    qv::shots::settle(300);
    const auto& messages = page->model().shownList()->messages;
    if (kind == Shot::search) {
      page->onOpenSearch();
      qv::shots::settle(100);
      auto* search = qobject_cast<SearchInRoomPage*>(navigator.topRoute()->page.data());
      if (!search) return {};
      search->field()->setText(QStringLiteral("thursday"));
      Q_EMIT search->field()->textEdited(search->field()->text());
      qv::shots::waitUntil("the search in the room to find messages", [&] { return search->list()->count() > 0; });
      // The keyboard on the hit, as Down from the field puts it.
      QApplication::setActiveWindow(search->window());
      QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
      QApplication::sendEvent(search->field(), &down);
      qv::shots::settle(300);
      shot = qv::shots::grab(*frame, size);
      navigator.pop();
    } else if (kind == Shot::thread) {
      // Opened as a task badge opens it: the task's title and key over the replies.
      wiring->openTask(QString::fromStdString(threadRoot), QString(), QStringLiteral("HRB-12"),
                       QStringLiteral("Review the draft contract"));
      qv::shots::settle(100);
      auto* thread = qobject_cast<ThreadScreen*>(navigator.topRoute()->page.data());
      if (!thread) return {};
      qv::shots::waitUntil("the thread's three messages", [&] { return thread->bubbleCount() == 3; });
      qv::shots::settle(300);
      shot = qv::shots::grab(*frame, size);
      navigator.pop();
    } else {
      // The sheet is modal: its picture is taken while it is open, then it is closed.
      shot = qv::shots::shootModal(*frame, size, [&] {
        if (kind == Shot::actionSheet) {
          const ChatMessage* target = nullptr;
          for (const auto& m : messages) {
            if (m.senderMessengerUserId() != seed.demo.userId) {
              target = &m;
              break;
            }
          }
          if (target) wiring->openActions(*target, false);
        } else {
          for (const auto& m : messages) {
            if (m.senderMessengerUserId() == seed.demo.userId) {
              wiring->openReadReceipts(m);
              break;
            }
          }
        }
      });
    }
    page->model().dispose();
  }
  qv::shots::endRuntime(runtime);
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(actionSheet, "action_sheet") { return qv::shots::inBothThemes(shotIn, Shot::actionSheet); }
QV_SCREENSHOT_SCENE(searchInRoom, "search_in_room") { return qv::shots::inBothThemes(shotIn, Shot::search); }
QV_SCREENSHOT_SCENE(threadPage, "thread") { return qv::shots::inBothThemes(shotIn, Shot::thread); }
QV_SCREENSHOT_SCENE(readReceipts, "read_receipts") { return qv::shots::inBothThemes(shotIn, Shot::receipts); }
