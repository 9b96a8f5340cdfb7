// Meeting people through the messenger runtime against an in-process test server with the demo
// seed: the own card's editor and the new-chat screen offering an invitation; both themes.
#include <QApplication>
#include <QLineEdit>

#include "async/testing.h"
#include "chats/create_chat_screens.h"
#include "frame/application_frame.h"
#include "people/card_editor.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// The page `make` builds, signed in as the demo user, in the theme; `ready` tells when to shoot.
QImage signedInPage(QuorvaleThemeId id, QSize size, const std::function<QWidget*()>& make,
                    const std::function<void(QWidget*)>& after, const std::function<bool(QWidget*)>& ready) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  MessengerRuntime runtime(kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt));
  KivMessenger::setRuntimeForTesting(&runtime);
  auto auth = std::make_shared<qv::shots::SignedInAuth>(server.model().signIn(
      seed.demo.email, seed.demo.password, proto::DevicePlatform::desktop, "shots", "1.0"));
  auto init = kiv::async::testing::capture(runtime.init(auth, nullptr, KivMessengerLocale(), {}));
  qv::shots::waitUntil([&] { return init->done; }, 15000);
  if (!init->done || init->error) {
    KivMessenger::setRuntimeForTesting(nullptr);
    return {};
  }
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  QWidget* page = make();
  frame->setContent(page);
  frame->resize(size);
  frame->show();
  if (after) after(page);
  qv::shots::waitUntil([&] { return ready(page); }, 10000);
  qv::shots::settle(300);
  QImage shot = qv::shots::grab(*frame, size);
  KivMessenger::setRuntimeForTesting(nullptr);
  auto done = kiv::async::testing::capture(runtime.dispose());
  qv::shots::waitUntil([&] { return done->done; }, 5000);
  return shot;
}

QImage editorIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 900), [] { return new ContactCardEditorScreen(ContactCardEditorModel::runtimeDeps(nullptr)); },
      [](QWidget* page) {
        auto& m = static_cast<ContactCardEditorScreen*>(page)->model();
        m.setGradient(QStringLiteral("#8A5FBF"), QStringLiteral("#1A1030"));
        m.setNameFontStyle(QStringLiteral("bold"));
      },
      [](QWidget* page) { return !static_cast<ContactCardEditorScreen*>(page)->model().isLoading(); });
}

QImage newChatIn(QuorvaleThemeId id) {
  return signedInPage(
      id, QSize(520, 720),
      [] {
        return new quorvale::CreateChatScreen(quorvale::CreateChatModel::Kind::newChat,
                                              quorvale::CreateChatModel::runtimeDeps(kiv::async::Scheduler::real()),
                                              std::make_shared<quorvale::QuorvaleL10nEn>());
      },
      [](QWidget* page) {
        page->findChild<QLineEdit*>(QStringLiteral("findUserSearch"))->setText(QStringLiteral("alex@example.org"));
      },
      [](QWidget* page) { return static_cast<quorvale::CreateChatScreen*>(page)->model().offersInvitation(); });
}

}  // namespace

QV_SCREENSHOT_SCENE(cardEditor, "card_editor") {
  auto dark = editorIn(QuorvaleThemeId::sunset);
  auto light = editorIn(QuorvaleThemeId::paper);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(newChatInvite, "new_chat_invite") {
  auto dark = newChatIn(QuorvaleThemeId::sunset);
  auto light = newChatIn(QuorvaleThemeId::paper);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}
