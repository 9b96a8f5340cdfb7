// The bot screens through the messenger runtime against an in-process test server with the demo
// seed: the card of the public bot in the hike group, the token dialog, the demo's own bots, the
// administration with the room picker open, and the catalog of a group; both themes.
#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "async/testing.h"
#include "bots/bot_card_screen.h"
#include "bots/bot_catalog_screen.h"
#include "bots/bot_management_screen.h"
#include "bots/bot_views.h"
#include "bots/kiv_messenger_bots.h"
#include "chatlist/room_picker.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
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

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  auto* page = new BotCardScreen(runtime.botCatalog(), botUser, hike, std::nullopt);
  const QSize size(520, 720);
  shown.show(page, size, [&] {
    return page->model()->card() != BotCardModel::Load::loading &&
           page->model()->adminRooms() != BotCardModel::Load::loading;
  });
  qv::shots::settle(200);
  QImage shot = qv::shots::grab(*frame, size);
  if (token) {
    // The real dialog over the dimmed page, as the window shows it; the token is a made-up one.
    QTimer::singleShot(300, [&shot, size] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog) return;
      shot = qv::shots::overDimmed(shot, *dialog, size);
      if (auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("botTokenDialogAccept"))) ok->click();
    });
    showBotTokenDialog(page, QStringLiteral("kivbot_7Qm2xW9pLr4vTz8NcY1aHs6bKd3eUf5gJ0oPiRt"));
  }
  return shot;
}

enum class BotsPage { myBots, admin, catalog };

// One of the list pages for the demo account, with bots of its own besides the seed's.
QImage botsPageIn(QuorvaleThemeId id, BotsPage which) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const std::int64_t hike = seed.rooms.at(2);
  auto& bots = server.model().bots();
  const auto me = seed.demo.userId;
  const auto deploy = bots.seedBot({.owner = me, .name = "Deploy notifier",
                                    .capabilities = "send_messages,webhook_target", .discoverable = true,
                                    .description = std::string("Posts a line to the team chat after each release"),
                                    .commandsJson = std::string(R"([{"command":"status","description":"Last deploy"}])")});
  bots.seedBot({.owner = me, .name = "Standup reminder", .capabilities = "send_messages",
                .readMode = std::string("read_all")});
  bots.seedBot({.owner = me, .name = "Old importer", .capabilities = "", .enabled = false});
  bots.addToRoomAny(me, deploy, hike);

  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  const QSize size(560, 760);
  QImage shot;
  if (which == BotsPage::catalog) {
    auto* page = new BotCatalogScreen(runtime.botCatalog(), hike);
    shown.show(page, size, [&] { return page->model()->load() != BotCatalogModel::Load::loading; });
    qv::shots::settle(200);
    shot = qv::shots::grab(*frame, size);
  } else {
    BotManagementScreen* page = nullptr;
    if (which == BotsPage::myBots)
      page = new MyBotsScreen(runtime.myBots());
    else
      page = new BotsAdminScreen(runtime.botsAdmin());
    shown.show(page, size, [&] { return page->model()->load() != BotManagementModel::Load::loading; });
    qv::shots::settle(200);
    if (which == BotsPage::myBots) {
      shot = qv::shots::grab(*frame, size);
    } else {
      // "Add to chat" for the deploy bot: the platform's rooms, its room marked.
      auto admin = runtime.botsAdmin();
      auto current = kiv::async::testing::capture(admin->listBotRoomIds(deploy));
      qv::shots::waitUntil("the bots admin to load", [&] { return current->done; });
      const auto strings = KivL10n::ofOrEnglish(page);
      shot = qv::shots::shootModal(*frame, size, [&] {
        showRoomPicker(page, strings->botAdminPickerEmpty(), strings->botsLoadFailed(),
                       [admin]() { return admin->listAllRooms(); }, strings->botPickerSearch(),
                       strings->botAdminPickerTitle(), current->value.value_or(std::set<std::int64_t>{}),
                       strings->botAlreadyAdded());
      });
    }
  }
  return shot;
}

}  // namespace

QV_SCREENSHOT_SCENE(myBots, "my_bots") { return qv::shots::inBothThemes(botsPageIn, BotsPage::myBots); }

QV_SCREENSHOT_SCENE(botsAdmin, "bots_admin") { return qv::shots::inBothThemes(botsPageIn, BotsPage::admin); }

QV_SCREENSHOT_SCENE(botCatalog, "bot_catalog") { return qv::shots::inBothThemes(botsPageIn, BotsPage::catalog); }

QV_SCREENSHOT_SCENE(botCard, "bot_card") {
  return qv::shots::inBothThemes(botCardIn, false);
}

QV_SCREENSHOT_SCENE(botTokenDialog, "bot_token_dialog") {
  return qv::shots::inBothThemes(botCardIn, true);
}
