// The chats section on a wide window against the demo account: the room list in the sidebar,
// three open chats as tabs, two of them side by side, and a message mark on the third.
#include <QTemporaryDir>

#include "async/testing.h"
#include "chat/chat_screen.h"
#include "chatlist/chats_list_controller.h"
#include "frame/application_frame.h"
#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "home/home_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"
#include "workspace/chats_desktop.h"
#include "workspace/layout_preferences.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

}  // namespace

// Ends early with a null picture when the server can't listen, the demo seed is too small or the
// sign-in fails.
QV_SCREENSHOT_SCENE(workspaceWide, "workspace-wide") {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  auto seed = server.seedDemo();
  // Rooms 0 to 2 are indexed below, so a smaller seed has to stop here.
  if (seed.rooms.size() < 3) return {};
  QTemporaryDir dir;
  MessengerRuntimeOptions options =
      kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), dir.path());
  auto runtime = std::make_unique<MessengerRuntime>(options);
  if (!qv::shots::signInOn(*runtime, server, seed.demo)) return {};
  // The lambdas below copy this plain pointer. It stays valid until the scene returns, since
  // disposing the runtime doesn't delete the object.
  MessengerRuntime* rt = runtime.get();

  // A message the stream delivers for a background tab.
  kiv::async::Broadcast<proto::MessengerEvent> marks;
  KivMessenger::setRuntimeForTesting(rt);
  ChatsDesktopOptions desktopOptions =
      quorvale::chatsSectionOptions(std::make_shared<quorvale::QuorvaleL10nEn>());
  desktopOptions.services.roomDetails = [rt](RoomId id) { return rt->rooms().get(id); };
  // The events service is fed from the local broadcast, so it hands the desktop just what this
  // scene publishes. The broadcast is captured by reference and has to outlive the desktop.
  desktopOptions.services.events = [&marks](std::function<void(const proto::MessengerEvent&)> fn) {
    return marks.listen(std::move(fn));
  };
  SidebarWidthController widths(std::make_shared<MemoryKeyValueStore>());
  NavStyleController styles(std::make_shared<MemoryKeyValueStore>());
  GlassChatsDesktop* desktop = nullptr;
  quorvale::HomeSections sections;
  // The desktop pointer stays null until the shell calls this factory. The controller is therefore
  // fetched only after the frame has been shown and settled.
  sections.chats = [&] {
    desktop = new GlassChatsDesktop(desktopOptions, &widths);
    return desktop;
  };
  quorvale::HomeSession home;
  home.current = [rt] { return rt->sessionOrNull(); };

  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* shell = new quorvale::GlassAppShell(sections, home, &styles);
  frame->setContent(shell);
  const QSize size(1680, 1000);
  frame->resize(size);
  frame->show();
  qv::shots::settle(100);
  auto* controller = desktop->controller();
  // Rooms 1 and 2 end up side by side with the focus on 2, which leaves room 0 as the background
  // tab. That is why the event below names room 0.
  controller->open(seed.rooms[0]);
  controller->open(seed.rooms[1]);
  controller->open(seed.rooms[2]);
  controller->openBeside(seed.rooms[1]);
  controller->focus(seed.rooms[2]);
  proto::MessengerEvent event;
  event.eventType = proto::MessengerEventType::messageCreated;
  event.roomId = seed.rooms[0];
  event.message = proto::MessengerMessage{};
  marks.publish(event);
  // The shown panes' first pages come over loopback; on a busy machine that takes a while.
  qv::shots::waitUntil(
      "the shown chats' first pages",
      [&] {
        // Pages of hidden tabs are skipped, so the wait doesn't depend on a chat that the picture
        // leaves out.
        for (auto* page : frame->findChildren<ChatScreen*>()) {
          if (page->isVisible() && !page->model().controller()->initialLoadDone()) return false;
        }
        return true;
      });
  qv::shots::settle(600);
  QImage picture = qv::shots::grab(*frame, size);
  // The widgets go first, while the runtime, controllers and broadcast they were given still
  // exist. Only then is the runtime disposed and the process-wide pointer cleared.
  frame.reset();
  auto closing = kiv::async::testing::capture(runtime->dispose());
  KivMessenger::setRuntimeForTesting(nullptr);
  // Disposal needs the event loop to finish. If this wait gives up, the scene fails even though
  // its picture is already taken.
  qv::shots::waitUntil("the runtime to end", [&] { return closing->done; });
  return picture;
}
