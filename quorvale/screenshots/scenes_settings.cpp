// The settings screen (English on sunset, Russian on paper) with two stored accounts, real
// preference controllers and every destination present, and its text size, navigation style
// and do-not-disturb sheets; the change-password screen with a
// failed check, the devices screen with three sessions, and the profile editor with two
// language versions, the Russian one the default.
#include "async/loop.h"
#include "async/testing.h"
#include "frame/application_frame.h"
#include "l10n/quorvale_l10n.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"
#include "screenshot_scene.h"
#include "settings/account_screens.h"
#include "settings/cache_settings_controller.h"
#include "settings/locale_controller.h"
#include "settings/profile_edit_screen.h"
#include "settings/settings_screen.h"
#include "settings/text_scale_controller.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"

namespace {

using namespace kiv::messenger;

// Draws the account and settings screens without a server: small coroutines return fixed answers
// and are plugged into the service structs that the screen models call. Each settingsShot helper
// that returns an image builds a theme controller on a fresh in-memory store, puts one screen into
// an application frame, lets the event loop settle and grabs the picture. The answers need no
// network, so a fixed settling time stands in for waiting on a loaded state. Controllers are
// locals declared before the frame, so they outlive the widgets that use them. The scenes at the
// end choose the strings, the theme and, for a sheet, the row to tap.
QCoro::Task<> settingsShotNothing() { co_return; }
QCoro::Task<bool> settingsShotYes() { co_return true; }
// 150 shifted left by 20 bits is 150 * 1048576 = 157286400 bytes, which is 150 MiB.
QCoro::Task<std::int64_t> settingsShotBytes() { co_return 150LL << 20; }
// The argument is ignored, so any account looked up gets the same username.
QCoro::Task<QString> settingsShotUsername(QString) { co_return QStringLiteral("ann.lee"); }

// The active email has to equal the email of one of the accounts for that account to be the
// current one; here it is the first, which leaves the second as the one to switch to.
[[gnu::noinline]] quorvale::SettingsInputs settingsShotInputs() {
  quorvale::SettingsInputs in;
  in.email = QStringLiteral("ann@example.org");
  in.activeEmail = QStringLiteral("ann@example.org");
  in.accounts = {{.email = QStringLiteral("ann@example.org"), .accountId = QStringLiteral("1"), .verified = true,
                  .displayName = QStringLiteral("Ann Lee"), .avatarUrl = {}},
                 {.email = QStringLiteral("ann.work@example.org"), .accountId = QStringLiteral("2"), .verified = true,
                  .displayName = QStringLiteral("Ann at work"), .avatarUrl = {}}};
  return in;
}

QCoro::Task<kiv::proto::PushTestResult> settingsShotPush() { co_return {}; }
QCoro::Task<QString> settingsShotToast() { co_return QString(); }
QCoro::Task<std::int64_t> settingsShotSupport(QString) { co_return 1; }

// The screen, or with `sheet` the choice sheet of that row open over it.
QImage settingsShotMain(std::shared_ptr<const quorvale::QuorvaleL10n> strings, QuorvaleThemeId theme,
                        std::optional<quorvale::SettingsRow> sheet = std::nullopt) {
  // One store is shared by the controllers built below. It lives in memory and starts empty, so
  // each picture begins from default preferences and leaves nothing behind for the next.
  auto store = std::make_shared<MemoryKeyValueStore>();
  ThemeController themes(store);
  // The change of theme is a task; the drain on the next line lets it run before the frame is
  // created from this controller.
  kiv::async::testing::capture(themes.setTheme(theme));
  kiv::async::drain();
  quorvale::LocaleController locale(store);
  NavStyleController navStyle(store);
  quorvale::CloseToTrayController tray(store);
  quorvale::DesktopNotificationPrefs prefs(store, kiv::async::Scheduler::real());
  quorvale::CacheSettingsController cache(store, [](std::int64_t) {});
  auto frame = quorvale::createApplicationFrame({.themes = &themes});

  quorvale::SettingsInputs in = settingsShotInputs();
  // Signing out does nothing here, so the sign-out row can be present and tapped without ending
  // anything.
  in.onSignOut = settingsShotNothing;
  quorvale::SettingsServices s;
  s.findUsername = settingsShotUsername;
  s.appVersion = [] { return QStringLiteral("1.0.0 (1)"); };
  s.cacheAvailable = [] { return true; };
  s.cacheSize = settingsShotBytes;
  s.clearCache = settingsShotNothing;
  s.isBotAdmin = settingsShotYes;
  s.contactSyncEnabled = settingsShotYes;
  s.setContactSync = [](bool) { return settingsShotNothing(); };
  s.testPush = settingsShotPush;
  s.desktopTestToast = settingsShotToast;
  s.openSupportChat = settingsShotSupport;
  // Unlike the other controllers, this one is not built on the local store. instance() hands out a
  // shared object, so a text size changed through it would carry over to later pictures in the
  // same process.
  s.textScale = &quorvale::TextScaleController::instance();
  // From here on the services hold plain pointers to locals of this function. Those locals are
  // declared before the frame, so they are destroyed after it and the pointers stay valid while
  // the screen exists.
  s.locale = &locale;
  s.navStyle = &navStyle;
  s.closeToTray = &tray;
  s.notificationPrefs = &prefs;
  s.cacheSettings = &cache;
  // Every row that opens a page, as the program wires them.
  for (auto row : {quorvale::SettingsRow::notifications, quorvale::SettingsRow::callHistory,
                   quorvale::SettingsRow::bots, quorvale::SettingsRow::platform, quorvale::SettingsRow::myBots,
                   quorvale::SettingsRow::theme, quorvale::SettingsRow::contactCard, quorvale::SettingsRow::stickers,
                   quorvale::SettingsRow::myQr, quorvale::SettingsRow::people, quorvale::SettingsRow::changePassword,
                   quorvale::SettingsRow::devices, quorvale::SettingsRow::deleteAccount,
                   quorvale::SettingsRow::myRequests, quorvale::SettingsRow::tasks}) {
    // Each of these rows gets the same empty action, so it counts as having a destination but
    // opens nothing. The rows that the scenes tap for a sheet (text size, navigation style, do not
    // disturb, sign out) are not in this list.
    s.opens[row] = settingsShotNothing;
  }
  auto* model = new quorvale::SettingsScreenModel(in, s, strings);
  frame->setContent(new quorvale::SettingsScreen(model));
  qv::shots::settle(300);
  // The tap is handed over as a callback, so shootModal decides when the sheet opens and can take
  // its picture while it is up. The window is 760 high here, against 2200 for the plain page
  // below, whose long list of rows is meant to be seen in one picture without scrolling.
  if (sheet) return qv::shots::shootModal(*frame, QSize(560, 760), [&] { model->tap(*sheet); });
  return qv::shots::grab(*frame, QSize(560, 2200));
}

// No theme is chosen, so the picture uses what the controller falls back to on an empty store. The
// model gets an empty set of operations, so the shot relies on submit() being stopped by its own
// check before it needs one.
QImage settingsShotPassword(std::shared_ptr<const quorvale::QuorvaleL10n> strings) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  ThemeController themes(store);
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* model = new quorvale::ChangePasswordModel({}, strings);
  auto* screen = new quorvale::ChangePasswordScreen(model);
  frame->setContent(screen);
  // The new password and its repeat are the same, so a mismatch cannot be the complaint shown;
  // what is left to object to is the five-character password itself. The screen is already in the
  // frame by now and can show the result.
  model->submit(QStringLiteral("current-pass"), QStringLiteral("short"), QStringLiteral("short"));
  qv::shots::settle(300);
  return qv::shots::grab(*frame, QSize(460, 620));
}

kiv::proto::DeviceSessionInfo settingsShotSession(std::int64_t id, bool current, const char* name,
                                      std::optional<kiv::proto::DevicePlatform> platform, QDateTime last) {
  kiv::proto::DeviceSessionInfo d;
  d.sessionId = id;
  d.isCurrent = current;
  // An empty name leaves the field unset instead of storing an empty string. The test reads the
  // first character, so the pointer must not be null.
  if (*name) d.deviceName = name;
  d.platform = platform;
  d.appVersion = "1.0.0";
  // The date and time are taken as local time and then converted to UTC milliseconds. The stored
  // instant therefore differs between time zones, but shown in local time it reads the same on
  // every machine.
  d.firstSeenAt = kiv::proto::Timestamp::fromMillisUtc(QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toMSecsSinceEpoch());
  d.lastSeenAt = kiv::proto::Timestamp::fromMillisUtc(last.toMSecsSinceEpoch());
  return d;
}

// The three sessions cover three cases: one with a name and a platform, the current one with a
// platform but no name, and one with neither. The current session is second in the list, so if the
// screen shows it first, the screen or its model has moved it.
QCoro::Task<QList<kiv::proto::DeviceSessionInfo>> settingsShotSessions() {
  co_return QList<kiv::proto::DeviceSessionInfo>{
      settingsShotSession(2, false, "Pixel 8", kiv::proto::DevicePlatform::android, QDateTime(QDate(2025, 6, 1), QTime(18, 40))),
      settingsShotSession(1, true, "", kiv::proto::DevicePlatform::desktop, QDateTime(QDate(2025, 6, 2), QTime(10, 15))),
      settingsShotSession(3, false, "", std::nullopt, QDateTime(QDate(2025, 4, 11), QTime(7, 2)))};
}

QImage settingsShotDevices(std::shared_ptr<const quorvale::QuorvaleL10n> strings) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  ThemeController themes(store);
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  quorvale::AccountOperations ops;
  // Listing is the one operation supplied, which is enough for a picture in which no session is
  // ended.
  ops.listMyDevices = settingsShotSessions;
  frame->setContent(new quorvale::DevicesScreen(new quorvale::DevicesModel(ops, strings)));
  qv::shots::settle(300);
  return qv::shots::grab(*frame, QSize(460, 700));
}

kiv::proto::ProfileTranslation settingsShotTranslation(const char* locale, const char* name) {
  kiv::proto::ProfileTranslation t;
  t.locale = locale;
  t.displayName = name;
  return t;
}

QCoro::Task<std::vector<kiv::proto::ProfileTranslation>> settingsShotTranslations() {
  co_return std::vector<kiv::proto::ProfileTranslation>{settingsShotTranslation("ru", "Анна Ли"),
                                                        settingsShotTranslation("de", "Anna Lee")};
}
// This has to name a locale that settingsShotTranslations returns, or no listed version would
// match the default. Here "ru" is the first of the two and "de" is the other.
QCoro::Task<std::optional<QString>> settingsShotProfileLocale() { co_return QStringLiteral("ru"); }

QImage settingsShotProfile(std::shared_ptr<const quorvale::QuorvaleL10n> strings) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  ThemeController themes(store);
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  quorvale::ProfileOperations ops;
  ops.listTranslations = settingsShotTranslations;
  ops.profileLocale = settingsShotProfileLocale;
  auto* model = new quorvale::ProfileEditModel({.email = QStringLiteral("ann@example.org"),
                                                .displayName = QStringLiteral("Ann Lee"),
                                                .avatarUrl = std::nullopt,
                                                .username = QStringLiteral("ann.lee")},
                                               ops, strings);
  frame->setContent(new quorvale::ProfileEditScreen(model));
  qv::shots::settle(300);
  return qv::shots::grab(*frame, QSize(460, 620));
}

}  // namespace

QV_SCREENSHOT_SCENE(profileEdit, "profile-edit") {
  return settingsShotProfile(std::make_shared<quorvale::QuorvaleL10nEn>());
}

QV_SCREENSHOT_SCENE(settingsEn, "settings-en") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::sunset);
}

// Takes its language from the request, with English as the fallback, where the fixed scenes name
// their strings class directly.
QV_SCREENSHOT_SCENE_ON_REQUEST(mainSettings, "main-settings") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    return settingsShotMain(quorvale::QuorvaleL10n::forLanguage(qv::shots::languageOr(UiLanguage::en)), id);
  });
}

// Russian is paired with the other theme than English, so the two full-page scenes cover both
// languages and both themes with two pictures.
QV_SCREENSHOT_SCENE(settingsRu, "settings-ru") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::paper);
}

QV_SCREENSHOT_SCENE(settingsTextSizeEn, "settings-text-size-en") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::sunset,
                          quorvale::SettingsRow::textSize);
}

QV_SCREENSHOT_SCENE(settingsTextSizeRu, "settings-text-size-ru") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::paper,
                          quorvale::SettingsRow::textSize);
}

QV_SCREENSHOT_SCENE(settingsNavStyleRu, "settings-nav-style-ru") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::sunset,
                          quorvale::SettingsRow::navStyle);
}

QV_SCREENSHOT_SCENE(settingsDoNotDisturbEn, "settings-do-not-disturb-en") {
  return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::paper,
                          quorvale::SettingsRow::doNotDisturb);
}

// The lambda is called with each theme in turn, and each call builds its own store, controllers
// and frame, so the two halves share no preferences kept in a store.
QV_SCREENSHOT_SCENE(settingsSignOut, "settings-sign-out") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    return settingsShotMain(std::make_shared<quorvale::QuorvaleL10nEn>(), id, quorvale::SettingsRow::signOut);
  });
}

QV_SCREENSHOT_SCENE(changePassword, "change-password") {
  return settingsShotPassword(std::make_shared<quorvale::QuorvaleL10nEn>());
}

QV_SCREENSHOT_SCENE(devices, "devices") { return settingsShotDevices(std::make_shared<quorvale::QuorvaleL10nEn>()); }
