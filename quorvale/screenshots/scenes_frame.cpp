// The application frame's splash on the wallpaper, and the shared components (room tiles with
// avatars served by the test server, banner, pills, badges) on a glass panel, in the sunset and
// the paper themes.
#include <QLabel>
#include <QVBoxLayout>

#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/kiv_l10n.h"
#include "screenshot_scene.h"
#include "testserver/avatar_files.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/connection_banners.h"
#include "ui/glass_backdrop.h"
#include "ui/image_cache.h"
#include "ui/relative_time.h"
#include "ui/room_tile.h"
#include "ui/shared_components.h"
#include "ui/wallpaper.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

void chooseTheme(ThemeController& themes, QuorvaleThemeId id) {
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
}

QImage splashIn(QuorvaleThemeId id) {
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  chooseTheme(themes, id);
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  frame->showSplash();
  return qv::shots::grab(*frame, {960, 600});
}

proto::RoomSummary room(std::int64_t id, const char* name, std::optional<QString> avatar, const char* preview,
                        std::int64_t minutesAgo, std::int64_t unread) {
  proto::RoomSummary r;
  r.id = id;
  if (name) r.name = name;
  if (avatar) r.avatarUrl = avatar->toStdString();
  if (preview) r.lastMessagePreview = preview;
  if (minutesAgo >= 0) {
    r.lastMessageAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() - minutesAgo * 60'000);
  }
  r.unreadCount = unread;
  return r;
}

QImage componentsIn(QuorvaleThemeId id, const QString& baseUrl) {
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  chooseTheme(themes, id);
  auto frame = quorvale::createApplicationFrame({.themes = &themes});

  // The shared image cache may hold earlier scenes' pictures: count this scene's own.
  const std::size_t cachedBefore = ImageCache::shared().memoryCount();
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(28, 28, 28, 28);
  auto* panel = new GlassBackdrop(24);
  panel->setCornerRadius(24);
  // A panel of text: the reading tint keeps its rows readable over the wallpaper's bright parts.
  panel->setReadingTint(0.8);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(0, 0, 0, 12);
  inner->setSpacing(0);

  // The band heads the card, flush with its top edge and rounded with it.
  static kiv::async::Broadcast<MessengerConnectionState> connection;
  auto* bannerModel = new ConnectionBannerModel(&connection, MessengerConnectionState::healthy, panel);
  auto* banner = new MessengerConnectionBanner(bannerModel);
  banner->setTopCornerRadius(24);
  inner->addWidget(banner);

  auto* list = new RoomSummaryList(RelativeTimeTicker::shared(), avatarImageSource());
  auto avatar = [&](const char* stem) { return kiv::testserver::AvatarFiles::urlFor(baseUrl, QString::fromUtf8(stem)); };
  std::vector<proto::RoomSummary> rooms;
  rooms.push_back(room(1, "Anna Petrova", avatar("anna"), "See you at **10:00** tomorrow", 2, 3));
  auto design = room(2, "Design review", avatar("design"), "Marta: the new `glass` panels look great\nsecond line", 38, 120);
  design.pinnedAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch());
  rooms.push_back(design);
  auto bot = room(3, "Deploy bot", avatar("deploybot"), "Build #482 passed on [main](https://ci.example.test)", 95, 0);
  bot.directPeerKind = proto::ParticipantKind::bot;
  rooms.push_back(bot);
  auto muted = room(4, "Family chat", std::nullopt, "Photos from the weekend", 60 * 26, 0);
  muted.muted = true;
  rooms.push_back(muted);
  rooms.push_back(room(5, "Олег Смирнов", avatar("oleg"), "Договорились, созвонимся", 60 * 24 * 3, 1));
  rooms.push_back(room(6, "😎 Garden club", QStringLiteral("mxc://chat.example.test/garden"), "Seeds arrived", 60 * 24 * 40, 0));
  rooms.push_back(room(7, nullptr, std::nullopt, nullptr, -1, 0));
  list->rooms().setRooms(std::move(rooms));
  inner->addWidget(list, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(16, 8, 16, 4);
  row->setSpacing(12);
  row->addWidget(new KivAvatarImage(QString(), QStringLiteral("Мария Иванова"), 40));
  row->addWidget(new KivAvatarImage(QString(), QStringLiteral("😀 Smile team"), 40));
  row->addWidget(new UnreadPill(7));
  row->addWidget(new UnreadPill(100));
  row->addWidget(new KivBotBadge(proto::ParticipantKind::bot, false));
  row->addWidget(new KivBotBadge(proto::ParticipantKind::aiAgent, true));
  row->addStretch(1);
  inner->addLayout(row);
  outer->addWidget(panel);
  frame->setContent(page);
  connection.publish(MessengerConnectionState::reconnecting);

  frame->resize(560, 720);
  frame->show();
  qv::shots::waitUntil("the avatars to load", [&] { return ImageCache::shared().memoryCount() >= cachedBefore + 4; });
  qv::shots::settle(150);
  return qv::shots::grab(*frame, {560, 720});
}

}  // namespace

QV_SCREENSHOT_SCENE(frameSplash, "splash") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return splashIn(id); });
}

QV_SCREENSHOT_SCENE(frameComponents, "components") {
  registerRelativeTimeLocales();
  // A server of its own for each theme: the avatars' addresses are new to the shared image cache,
  // so each picture waits for its own four.
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    kiv::testserver::TestServer server;
    server.listen();
    return componentsIn(id, server.baseUrl());
  });
}
