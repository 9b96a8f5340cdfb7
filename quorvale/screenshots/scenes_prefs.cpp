// The appearance screen with paper and with midnight selected (English, Russian), and the
// chat list's header while an update downloads from the test server's update site.
#include <QTemporaryDir>

#include "chats_demo.h"
#include "l10n/quorvale_l10n.h"
#include "screenshot_scene.h"
#include "settings/theme_settings_screen.h"
#include "testserver/http_server.h"
#include "update/update_controller.h"

namespace {

using namespace kiv::messenger;

QImage themeScreen(std::shared_ptr<const quorvale::QuorvaleL10n> strings, QuorvaleThemeId theme) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  // The theme and the glass setting share one in-memory store, so nothing is read from or left in
  // real settings.
  ThemeController themes(store);
  GlassEffectsGate glass(store, [](const QString&) {});
  kiv::async::testing::capture(themes.setTheme(theme));
  // The theme change is completed before the frame is built on the controller.
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  quorvale::ThemeSettingsModel model(&themes, &glass, strings);
  frame->setContent(new quorvale::ThemeSettingsScreen(&model));
  qv::shots::settle(300);
  return qv::shots::grab(*frame, QSize(460, 900));
}

// A download the server holds at half its length: the chip shows 50 %.
QImage updateChip(std::shared_ptr<const quorvale::QuorvaleL10n> strings, QuorvaleThemeId theme) {
  kiv::testserver::HttpTestServer site;
  if (!site.listen()) return {};
  QTemporaryDir folder;
  const QByteArray installer(2 * 1024 * 1024, 'q');
  const QString url = site.baseUrl() + QStringLiteral("files/setup.bin");
  // Offers build 99, while the seam below reports 24 as the running build, so there is something
  // newer to download.
  site.on(QStringLiteral("version.json"), "",
          kiv::testserver::Reply::raw(200, QByteArray("{\"linux\":{\"build\":99,\"url\":\"") + url.toUtf8() + "\"}}"));
  auto held = kiv::testserver::Reply::raw(200, installer, "application/octet-stream");
  // The installer is 2,097,152 bytes, so the reply stalls after 1,048,576. Progress then rests at
  // 0.5 and the picture doesn't depend on download speed.
  held.stallAfter = installer.size() / 2;
  site.on(QStringLiteral("files/setup.bin"), "", held);
  quorvale::UpdateSeams seams;
  seams.site = {site.baseUrl(), QByteArray(32, 'k')};
  // Lies inside the temporary directory, which is deleted with its contents when this function
  // returns.
  seams.installer.folder = folder.path() + QStringLiteral("/quorvale_update");
  seams.runningBuild = [] { return std::optional<std::int64_t>(24); };
  seams.report = [](std::exception_ptr, const QString&, const QString&, std::int64_t) {};
  // Declared before the demo, whose header widget keeps a pointer to it, so it is destroyed after
  // that widget.
  quorvale::UpdateController updates(seams);
  qv::shots::ChatsDemo demo;
  const bool started = demo.start(strings, true, theme, [&updates](quorvale::ChatsScreenServices& services) {
    // The demo calls this factory to fill the header's action slot, which is how the chip gets
    // into the chat list.
    services.headerAction = [&updates](QWidget* parent, std::shared_ptr<const quorvale::QuorvaleL10n> s) -> QWidget* {
      return new quorvale::UpdateAppBarAction(&updates, std::move(s), parent);
    };
  });
  if (!started) return {};
  // Started only once the demo is up, so the chip is in place while the download runs.
  kiv::async::testing::capture(quorvale::UpdateController::checkNow(&updates));
  // No progress yet counts as 0 and keeps the wait going. The test must accept exactly 0.5, as the
  // held reply goes no further.
  qv::shots::waitUntil("the update download to pass half way", [&] { return updates.progress().value_or(0) >= 0.5; });
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, QSize(460, 820));
}

}  // namespace

QV_SCREENSHOT_SCENE(themeSettings, "theme-settings") {
  return themeScreen(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::paper);
}

QV_SCREENSHOT_SCENE(themeSettingsRu, "theme-settings-ru") {
  return themeScreen(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::midnight);
}

QV_SCREENSHOT_SCENE(updateChip, "update-chip") {
  return updateChip(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::sunset);
}

QV_SCREENSHOT_SCENE(updateChipRuPaper, "update-chip-ru-paper") {
  return updateChip(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::paper);
}
