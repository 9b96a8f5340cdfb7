// The chat page of the test server's demo room through the messenger runtime: several days of
// history, the second user typing and writing while the page is open, and one message sent
// from the composer; both themes. A second scene shows the page scrolled to the oldest loaded
// message while the older page is on its way.
#include <algorithm>

#include <QLayout>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "async/testing.h"
#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "composer/composer_widget.h"
#include "frame/application_frame.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "testserver/chat_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using namespace std::chrono_literals;

QImage chatIn(QuorvaleThemeId id, bool olderLoading = false) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedChatDemoRoom(server.model(), seed);

  MessengerRuntimeOptions options =
      kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt);
  MessengerRuntime runtime(options);
  auto auth = std::make_shared<qv::shots::SignedInAuth>(server.model().signIn(seed.demo.email, seed.demo.password,
                                                               proto::DevicePlatform::desktop, "shots", "1.0"));
  auto init = kiv::async::testing::capture(runtime.init(auth, nullptr, KivMessengerLocale(QStringLiteral("en")), {}));
  qv::shots::waitUntil("the runtime to sign in", [&] { return init->done; });
  if (!init->done || init->error) return {};

  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  if (olderLoading) {
    // More than the first page holds.
    for (int i = 1; i <= 80; ++i)
      server.model().postMessage(demo.roomId, demo.writer, "Checklist item " + std::to_string(i) + " done.");
  }
  auto* page = new ChatScreen({.roomId = demo.roomId}, ChatScreenServices::fromRuntime(runtime));
  frame->setContent(page);
  const QSize size(560, 760);
  frame->resize(size);
  frame->show();
  auto* controller = page->model().controller();
  qv::shots::waitUntil("the chat's first page and room details", [&] { return controller->initialLoadDone() && page->model().roomDetails(); });

  if (olderLoading) {
    qv::shots::settle(300);
    // At the oldest loaded message the older page is asked for at once; the shot is taken
    // before its answer is read.
    page->feed()->jumpTo(page->feed()->maxExtent());
    const auto* list = page->model().shownList();
    if (!list || !list->paginating) return {};
    page->layout()->activate();
    QImage shot = qv::shots::shotOf(*frame);
    page->model().dispose();
    auto done = kiv::async::testing::capture(runtime.dispose());
    qv::shots::waitUntil("the runtime to end", [&] { return done->done; });
    return shot;
  }

  // The second user types, then writes; the demo user answers from the composer.
  server.model().postMessage(demo.roomId, demo.writer, "Remarks are in: section 4 needs a clearer deadline.");
  qv::shots::waitUntil("the typing notice to clear", [&] { return controller->typingUsers().isEmpty(); });
  page->composer()->field()->setPlainText(QStringLiteral("Thanks, I'll update section 4 today."));
  page->composer()->model().submit();
  // The answer is not always the newest row: the second user's message, posted first, can reach
  // the page after it.
  qv::shots::waitUntil(
      "the answer to be sent",
      [&] {
        const auto* list = page->model().shownList();
        if (!list) return false;
        return std::any_of(list->messages.begin(), list->messages.end(), [](const ChatMessage& m) {
          return m.status() == ChatMessageStatus::sent && m.body().startsWith(u"Thanks, I'll");
        });
      });
  // As the user's own typing is told: the demo user's composer ends its typing after the answer,
  // and the room's list of typers it sends then still names the second user.
  server.model().sendTyping(demo.writer, demo.roomId, true);
  qv::shots::waitUntil("the second user's typing notice", [&] { return !controller->typingUsers().isEmpty(); });
  qv::shots::settle(300);
  QImage shot = qv::shots::grab(*frame, size);
  page->model().dispose();
  auto done = kiv::async::testing::capture(runtime.dispose());
  qv::shots::waitUntil("the runtime to end", [&] { return done->done; });
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(chatScreen, "chat_screen") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return chatIn(id); });
}

QV_SCREENSHOT_SCENE(chatScreenPaging, "chat_screen_paging") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return chatIn(id, true); });
}
