// The root view against an in-process test server: the demo account signed in and ready, the
// cover while accounts switch, and the error phase when the server cannot be reached.
#include <QTemporaryDir>

#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "chats/chats_widgets.h"
#include "frame/application_frame.h"
#include "root/app_root_state.h"
#include "root/app_root_view.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace quorvale;
using kiv::messenger::MemoryKeyValueStore;
using kiv::messenger::MessengerRuntime;

const QSize kRootSize(960, 640);

// One signed-in root over a real runtime; `demo` signs in the demo account and one contact.
struct RootScene {
  explicit RootScene(bool refuse = false) {
    server.listen();
    demo = server.seedDemo();
    auto store = std::make_shared<MemoryKeyValueStore>();
    kiv::messenger::MessengerRuntimeOptions options;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
    options.appSupportDirectory = [] { return std::optional<QString>(); };
    options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
    runtime = std::make_unique<MessengerRuntime>(options);
    // The screens reach the runtime through the facade, as in the program.
    kiv::messenger::KivMessenger::setRuntimeForTesting(runtime.get());
    themes = std::make_unique<kiv::messenger::ThemeController>(store);
    auth = std::make_unique<EmailAuthController>(
        EmailAuthControllerOptions{.storage = store, .baseUrl = server.baseUrl()});
    signIn(demo.contacts.at(0));
    signIn(demo.demo);
    if (refuse) server.refuseConnections();
    frame = createApplicationFrame({.themes = themes.get()});
    QuorvaleAppSeams seams;
    seams.runtime = messengerRuntimeSession(*runtime);
    seams.bundle = [this] { return kiv::messenger::buildSdkTheme(themes->theme()); };
    seams.initLimit = std::chrono::milliseconds(3000);
    state = std::make_unique<QuorvaleAppState>(auth.get(), std::move(seams));
    view = std::make_unique<AppRootView>(state.get(), frame.get());
    state->start();
  }
  ~RootScene() {
    view.reset();
    state.reset();
    frame.reset();  // the screens it shows go before the runtime they read
    auto disposing = kiv::async::testing::capture(runtime->dispose());
    qv::shots::waitUntil("the runtime to end", [&] { return disposing->done; });
    kiv::messenger::KivMessenger::setRuntimeForTesting(nullptr);
  }
  void signIn(const kiv::testserver::DemoSeed::Person& p) {
    auto out = kiv::async::testing::capture(
        auth->signIn(QString::fromStdString(p.email), QString::fromStdString(p.password)));
    qv::shots::waitUntil("the sign-in to go through", [&] { return out->done; });
  }
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed demo;
  std::unique_ptr<MessengerRuntime> runtime;
  std::unique_ptr<kiv::messenger::ThemeController> themes;
  std::unique_ptr<EmailAuthController> auth;
  std::unique_ptr<ApplicationFrame> frame;
  std::unique_ptr<QuorvaleAppState> state;
  std::unique_ptr<AppRootView> view;
};

// Ready, and the chat list it shows has loaded (it loads after the phase turns ready).
bool listShown(RootScene& scene) {
  if (scene.state->phase() != AppPhase::ready) return false;
  auto* screen = scene.frame->findChild<ChatsScreen*>();
  if (!screen) return false;
  auto& m = screen->model();
  return m.body() == ChatsScreenModel::Body::list && m.controller().products().has_value() &&
         m.controller().customFolders().has_value();
}

}  // namespace

QV_SCREENSHOT_SCENE(rootReady, "ready") {
  RootScene scene;
  qv::shots::waitUntil("the chat list", [&] { return listShown(scene); });
  return qv::shots::grab(*scene.frame, kRootSize);
}

QV_SCREENSHOT_SCENE(rootSwitching, "switching") {
  RootScene scene;
  qv::shots::waitUntil("the chat list", [&] { return listShown(scene); });
  scene.frame->setSwitching(true);  // the cover as the switch shows it before the old session goes
  QImage image = qv::shots::grab(*scene.frame, kRootSize);
  scene.frame->setSwitching(false);
  return image;
}

QV_SCREENSHOT_SCENE(rootBootError, "boot-error") {
  RootScene scene(true);
  qv::shots::waitUntil("the error screen", [&] { return scene.state->phase() == AppPhase::error; });
  return qv::shots::grab(*scene.frame, kRootSize);
}
