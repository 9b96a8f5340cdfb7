/*
 * Seeds an in-process server with demo data, signs a runtime in against it and builds a chat list
 * on top, either inside a frame or kept apart from it. Everything hangs on one object: a scene
 * calls start, goes on only if it returned true, and then works through the screen pointer. The
 * runtime is also registered globally for the messenger code, so the object must outlive whatever
 * a scene builds on it.
 */
#pragma once
// The demo account signed in against an in-process test server, its chat list in the
// application frame: the base of the chat-list scenes.
#include <functional>
#include <memory>

#include <QPointer>
#include <QTemporaryDir>

#include "async/testing.h"
#include "bubbles/bubble_rules.h"
#include "chats/chats_widgets.h"
#include "frame/application_frame.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "screenshot_scene.h"
#include "session/auth_token_provider.h"
#include "signed_in_auth.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"

namespace qv::shots {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// As the home screen gives it: stage colours from the scheme the list is shown in.
inline quorvale::StageLook stageLook(QWidget* screen) {
  // The colour callback may be called after the screen is gone; the QPointer then reads null
  // instead of dangling. The scheme is looked up at each call, not fixed here.
  QPointer<QWidget> shown = screen;
  return {[](const std::optional<QString>& stage, const KivL10n& strings) {
            return taskStageLabel(stage, strings);
          },
          [shown](const std::optional<QString>& stage) { return taskStageColor(stage, schemeOf(shown)); }};
}

// Members are destroyed in reverse order, so the runtime goes before the folder and the server it
// was set up with.
struct ChatsDemo {
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<MessengerRuntime> runtime;
  std::unique_ptr<ThemeController> themes;
  std::unique_ptr<quorvale::ApplicationFrame> frame;
  quorvale::ChatsScreen* screen = nullptr;
  std::unique_ptr<quorvale::ChatsScreen> offscreen;  // the list behind another screen

  // Both possible owners of the list go first, while the runtime still exists; then the global
  // pointer is cleared, and only then is the runtime ended. After a failed start the runtime may
  // be null.
  ~ChatsDemo() {
    frame.reset();
    offscreen.reset();
    KivMessenger::setRuntimeForTesting(nullptr);
    if (runtime) endRuntime(*runtime);
  }

  // `adjust` may add to the screen's services before it is built (the header's action).
  bool start(std::shared_ptr<const quorvale::QuorvaleL10n> strings, bool showList = true,
             QuorvaleThemeId theme = QuorvaleThemeId::sunset,
             std::function<void(quorvale::ChatsScreenServices&)> adjust = {}) {
    if (!server.listen()) return false;
    // All seeding comes before sign-in, so the account finds the room, its message and the folder
    // already there.
    seed = server.seedDemo();
    server.seedSupportInbox(seed);
    auto& model = server.model();
    std::vector<kiv::testserver::UserId> people;
    for (const auto& c : seed.contacts) people.push_back(c.userId);
    const auto design = model.addGroupRoom(seed.demo.userId, "Design team", people);
    model.postMessage(design, seed.contacts[0].userId, "New mock-ups are in the shared folder");
    const auto work = model.createChatFolder(seed.demo.userId, "Work");
    model.setRoomInChatFolder(seed.demo.userId, work.id, design, true);

    MessengerRuntimeOptions options =
        kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), dir.path());
    runtime = std::make_unique<MessengerRuntime>(options);
    if (!signInOn(*runtime, server, seed.demo)) return false;
    KivMessenger::setRuntimeForTesting(runtime.get());

    themes = std::make_unique<ThemeController>(std::make_shared<MemoryKeyValueStore>());
    auto themed = kiv::async::testing::capture(themes->setTheme(theme));
    kiv::async::drain();
    frame = quorvale::createApplicationFrame({.themes = themes.get()});
    auto services = quorvale::appChatsServices(*runtime);
    if (adjust) adjust(services);
    screen = new quorvale::ChatsScreen(std::move(services), strings);
    screen->setInWorkspace(true);
    screen->setStageLook(stageLook(screen));
    if (showList) {
      frame->setContent(screen);
    } else {
      // Without a frame to hold it, the list is owned here; the raw pointer stays usable in both
      // cases.
      offscreen.reset(screen);
    }
    auto& m = screen->model();
    return qv::shots::waitUntil(
        "the chat list, its products and folders",
        [&m] {
          return m.body() == quorvale::ChatsScreenModel::Body::list &&
                 m.controller().products().has_value() && m.controller().customFolders().has_value();
        });
  }
};

}  // namespace qv::shots
