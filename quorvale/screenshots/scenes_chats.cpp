// The chat list screens against the demo seed with its support inbox: the wide list with its
// folder rows in English and Russian, the list while searching with its message section, and
// the support inbox with its chips.
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

#include "async/testing.h"
#include "bubbles/bubble_rules.h"
#include "chats/chats_widgets.h"
#include "frame/application_frame.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// As the home screen gives it: stage colours from the scheme the list is shown in.
quorvale::StageLook stageLook(QWidget* screen) {
  QPointer<QWidget> shown = screen;
  return {[](const std::optional<QString>& stage, const KivL10n& strings) {
            return taskStageLabel(stage, strings);
          },
          [shown](const std::optional<QString>& stage) { return taskStageColor(stage, schemeOf(shown)); }};
}

struct ChatsDemo {
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<MessengerRuntime> runtime;
  std::unique_ptr<ThemeController> themes;
  std::unique_ptr<quorvale::ApplicationFrame> frame;
  quorvale::ChatsScreen* screen = nullptr;
  std::unique_ptr<quorvale::ChatsScreen> offscreen;  // the list behind another screen

  ~ChatsDemo() {
    frame.reset();
    offscreen.reset();
    KivMessenger::setRuntimeForTesting(nullptr);
    if (runtime) {
      auto closing = kiv::async::testing::capture(runtime->dispose());
      qv::shots::waitUntil([&] { return closing->done; }, 10000);
    }
  }

  bool start(std::shared_ptr<const quorvale::QuorvaleL10n> strings, bool showList = true,
             QuorvaleThemeId theme = QuorvaleThemeId::sunset) {
    if (!server.listen()) return false;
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
    auto auth = std::make_shared<qv::shots::SignedInAuth>(model.signIn(seed.demo.email, seed.demo.password,
                                                        proto::DevicePlatform::desktop, "shots", "1.0"));
    auto init = kiv::async::testing::capture(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
    if (!qv::shots::waitUntil([&] { return init->done; }, 20000) || init->error) return false;
    KivMessenger::setRuntimeForTesting(runtime.get());

    themes = std::make_unique<ThemeController>(std::make_shared<MemoryKeyValueStore>());
    auto themed = kiv::async::testing::capture(themes->setTheme(theme));
    kiv::async::drain();
    frame = quorvale::createApplicationFrame({.themes = themes.get()});
    screen = new quorvale::ChatsScreen(quorvale::appChatsServices(*runtime), strings);
    screen->setInWorkspace(true);
    screen->setStageLook(stageLook(screen));
    if (showList) {
      frame->setContent(screen);
    } else {
      offscreen.reset(screen);
    }
    auto& m = screen->model();
    return qv::shots::waitUntil(
        [&m] {
          return m.body() == quorvale::ChatsScreenModel::Body::list &&
                 m.controller().products().has_value() && m.controller().customFolders().has_value();
        },
        20000);
  }
};

const QSize kChatsSize(460, 820);

QImage wideList(std::shared_ptr<const quorvale::QuorvaleL10n> strings,
               QuorvaleThemeId theme = QuorvaleThemeId::sunset) {
  ChatsDemo demo;
  if (!demo.start(std::move(strings), true, theme)) return {};
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, kChatsSize);
}

}  // namespace

QV_SCREENSHOT_SCENE(chatsWideEn, "chats-wide-en") {
  return wideList(std::make_shared<quorvale::QuorvaleL10nEn>());
}

QV_SCREENSHOT_SCENE(chatsWideRu, "chats-wide-ru") {
  return wideList(std::make_shared<quorvale::QuorvaleL10nRu>());
}

QV_SCREENSHOT_SCENE(chatsWideWhite, "chats-wide-white") {
  return qv::shots::sideBySide({wideList(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::paper),
                                wideList(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::paper)},
                               {QStringLiteral("White · English"), QStringLiteral("White · Русский")});
}

QV_SCREENSHOT_SCENE(chatsSearching, "chats-search") {
  ChatsDemo demo;
  if (!demo.start(std::make_shared<quorvale::QuorvaleL10nEn>())) return {};
  auto& m = demo.screen->model();
  m.openSearch();
  const QString query = QStringLiteral("team");
  if (auto* field = demo.screen->findChild<QLineEdit*>(QStringLiteral("chatsSearchField"))) {
    field->setText(query);
  }
  m.editQuery(query);
  qv::shots::waitUntil([&m] { return !m.messageSearch().hits().empty(); }, 10000);
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, kChatsSize);
}

QV_SCREENSHOT_SCENE(supportInbox, "chats-support-inbox") {
  ChatsDemo demo;
  if (!demo.start(std::make_shared<quorvale::QuorvaleL10nEn>(), false)) return {};
  auto& controller = demo.screen->model().controller();
  quorvale::FolderChatsServices services;
  services.rooms = demo.runtime->boundRooms();
  services.searchMessages = [](QString text, std::int64_t limit) {
    return KivMessenger::searchAllMessages(std::move(text), limit);
  };
  auto* inbox = new quorvale::FolderChatsScreen(controller, "support:1", QStringLiteral("Quorvale"),
                                                services,
                                                std::make_shared<quorvale::QuorvaleL10nEn>());
  inbox->setStageLook(stageLook(inbox));
  demo.frame->setContent(inbox);
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, kChatsSize);
}
