// The bot screens through the messenger runtime against an in-process test server with the demo
// seed: the card of the public bot in the hike group, and the token dialog; both themes.
#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "async/testing.h"
#include "bots/bot_views.h"
#include "bots/kiv_messenger_bots.h"
#include "frame/application_frame.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "screens/bot_card_screen.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/bot_model.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// The bot card of the seed's public bot, opened from the hike group; with the token dialog of a
// fresh bot over it when `token`.
QImage botCardIn(QuorvaleThemeId id, bool token) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const std::int64_t hike = seed.rooms.at(2);
  auto& bots = server.model().bots();
  std::int64_t botUser = 0;
  for (auto roomBot : bots.listAvailable(seed.demo.userId, hike))
    if (roomBot.inRoom) botUser = roomBot.messengerUserId;

  MessengerRuntimeOptions options =
      kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt);
  MessengerRuntime runtime(options);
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
  auto* page = new BotCardScreen(runtime.botCatalog(), botUser, hike, std::nullopt);
  frame->setContent(page);
  const QSize size(520, 720);
  frame->resize(size);
  frame->show();
  qv::shots::waitUntil([&] {
    return page->model()->card() != BotCardModel::Load::loading &&
           page->model()->adminRooms() != BotCardModel::Load::loading;
  }, 10000);
  qv::shots::settle(200);
  QImage shot = qv::shots::grab(*frame, size);
  if (token) {
    // The real dialog over the dimmed page, as the window shows it; the token is a made-up one.
    QTimer::singleShot(300, [&shot, size] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog) return;
      const QImage over = dialog->grab().toImage();
      QPainter p(&shot);
      p.fillRect(shot.rect(), QColor(0, 0, 0, 110));
      const qreal ratio = over.devicePixelRatio();
      const QSizeF logical(over.width() / ratio, over.height() / ratio);
      const QPointF at((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2);
      p.drawImage(QRectF(at, logical), over);
      p.end();
      if (auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("botTokenDialogAccept"))) ok->click();
    });
    showBotTokenDialog(page, QStringLiteral("kivbot_7Qm2xW9pLr4vTz8NcY1aHs6bKd3eUf5gJ0oPiRt"));
  }
  KivMessenger::setRuntimeForTesting(nullptr);
  auto done = kiv::async::testing::capture(runtime.dispose());
  qv::shots::waitUntil([&] { return done->done; }, 5000);
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(botCard, "bot_card") {
  auto dark = botCardIn(QuorvaleThemeId::sunset, false);
  auto light = botCardIn(QuorvaleThemeId::paper, false);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

QV_SCREENSHOT_SCENE(botTokenDialog, "bot_token_dialog") {
  auto dark = botCardIn(QuorvaleThemeId::sunset, true);
  auto light = botCardIn(QuorvaleThemeId::paper, true);
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}
