/*
 * Ties the main window to a tray icon with a menu. DesktopTray::init hooks window events, tray
 * presses, menu clicks and two change signals to its own methods, and needs setStrings to have
 * been called before. A close request hides, minimizes or quits, depending on
 * CloseToTrayController and on whether a tray is available, while WindowVisibilitySync passes the
 * hidden state on to AppVisibility. Menu and icon are redrawn from current state while
 * initialised_ is set; quit clears it, releases the tray and ends the program.
 */
#include "desktop/desktop_tray.h"

#include <chrono>
#include <exception>

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include "async/detach.h"
#include "async/errors.h"
#include "desktop/desktop_notification_prefs.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"
#include "platform/window_service.h"
#include "root/app_badge.h"
#include "runtime/app_visibility.h"
#include "utils/key_value_store.h"

namespace quorvale {

namespace {

// Works on its own share of the store and on no controller member, so the write does not depend on
// the controller staying alive.
QCoro::Task<> writeCloseToTray(std::shared_ptr<kiv::messenger::KeyValueStore> store, bool enabled) {
  try {
    auto writing = store->write(QString::fromUtf16(kCloseToTrayKey),
                                enabled ? QStringLiteral("true") : QStringLiteral("false"));
    co_await writing;
  } catch (...) {
  }
}

}  // namespace

// ---- CloseToTrayController

CloseToTrayController::CloseToTrayController(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                             QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

QCoro::Task<> CloseToTrayController::hydrate() {
  std::optional<QString> value;
  try {
    auto reading = store_->read(QString::fromUtf16(kCloseToTrayKey));
    auto awaited = co_await reading;
    value = std::move(awaited);
  } catch (...) {
    value.reset();
  }
  // Closing to the tray is on unless the store holds exactly "false"; a missing value or a failed
  // read leaves it on.
  enabled_ = !(value && *value == QLatin1String("false"));
}

QCoro::Task<> CloseToTrayController::setEnabled(bool enabled) {
  if (enabled == enabled_) co_return;
  enabled_ = enabled;
  // Listeners hear of the change before the write starts, and a failed write does not take it
  // back.
  Q_EMIT changed(enabled);
  auto writing = writeCloseToTray(store_, enabled);
  co_await writing;
}

// ---- WindowVisibilitySync

WindowVisibilitySync::WindowVisibilitySync(std::function<void()> refreshBadge)
    : refreshBadge_(std::move(refreshBadge)) {
  if (!refreshBadge_) refreshBadge_ = [] { kiv::async::detach(AppBadge::instance().refresh()); };
}

// hidden_ lets a repeated report pass without effect. That is needed because DesktopTray marks the
// state itself and the window's own event may then report it again.
void WindowVisibilitySync::markHidden() {
  if (hidden_) return;
  hidden_ = true;
  kiv::messenger::AppVisibility::instance().setHidden(true);
}

void WindowVisibilitySync::markVisible() {
  if (!hidden_) return;
  hidden_ = false;
  kiv::messenger::AppVisibility::instance().setHidden(false);
  // Comes after setHidden(false), so whatever the refresh runs already finds the window marked
  // visible.
  refreshBadge_();
}

void WindowVisibilitySync::onWindowEvent(const QString& event) {
  if (event == QLatin1String("show")) markVisible();
  else if (event == QLatin1String("hide")) markHidden();
}

// ---- the menu

std::vector<TrayMenuItem> trayMenuItems(const DesktopNotificationPrefs& prefs,
                                        const QuorvaleL10n& strings) {
  using Kind = TrayMenuItem::Kind;
  auto item = [](QString key, QString label) { return TrayMenuItem{Kind::normal, std::move(key), std::move(label), true, false, {}}; };
  // The first row only displays the state: onTrayMenuItemClick has no branch for its key. The keys
  // of the other rows must match that method's text exactly, or a click does nothing.
  std::vector<TrayMenuItem> notifications{
      TrayMenuItem{Kind::normal, QStringLiteral("notif_status"), prefs.statusLabel(strings), false, false, {}},
      TrayMenuItem::separator(),
      TrayMenuItem{Kind::checkbox, QStringLiteral("notif_sound"), strings.traySound(), true,
                   prefs.soundEnabled(), {}},
      TrayMenuItem::separator(),
  };
  // During a snooze the only offer is to end it; the four lengths come back once it is over.
  if (prefs.isSnoozed()) {
    notifications.push_back(item(QStringLiteral("snooze_off"), strings.traySnoozeOff()));
  } else {
    notifications.push_back(item(QStringLiteral("snooze_15"), strings.traySnooze15()));
    notifications.push_back(item(QStringLiteral("snooze_60"), strings.traySnooze60()));
    notifications.push_back(item(QStringLiteral("snooze_morning"), strings.traySnoozeMorning()));
    notifications.push_back(item(QStringLiteral("snooze_indef"), strings.traySnoozeIndefinitely()));
  }
  return {
      item(QStringLiteral("show"), strings.trayOpen()),
      TrayMenuItem::separator(),
      TrayMenuItem{Kind::submenu, {}, strings.trayNotifications(), true, false, std::move(notifications)},
      TrayMenuItem::separator(),
      item(QStringLiteral("exit"), strings.trayQuit()),
  };
}

// ---- DesktopTray

DesktopTray::DesktopTray(DesktopTraySeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)) {
  // Only these three have a fallback. The window, tray, prefs, visibility and closeToTray seams
  // are dereferenced unchecked and must be supplied.
  if (!seams_.unread) seams_.unread = &AppUnreadBadge::instance();
  if (!seams_.log) seams_.log = [](const QString& line) { qDebug().noquote() << line; };
  if (!seams_.exit) seams_.exit = [](int code) { QCoreApplication::exit(code); };
}

DesktopTray::~DesktopTray() {
  for (const auto& c : follows_) QObject::disconnect(c);
}

void DesktopTray::setStrings(std::shared_ptr<const QuorvaleL10n> strings) {
  // The first strings stay; later calls are ignored.
  if (!strings_) strings_ = std::move(strings);
}

void DesktopTray::log(const QString& line) const {
  seams_.log(line);
}

void DesktopTray::init() {
  // initialised_ is set at the very end, so init can be called again after an attempt that failed.
  if (initialised_) return;
  try {
    // Caught below like other failures: it is logged, and init may be tried again once strings are
    // there.
    if (!strings_) throw kiv::async::StateError("no strings");
    WindowService& window = *seams_.window;
    window.ensureReady();
    window.setPreventClose(true);
    // A flag of its own, which outlives a failed attempt. Without it a second init would add a
    // second listener and each close would be handled twice.
    if (!initStarted_) {
      initStarted_ = true;
      // The listener is not taken back from the window, so it checks that the tray object still
      // exists.
      QPointer<DesktopTray> self(this);
      window.addListener([self](const QString& event) {
        if (!self) return;
        if (event == QLatin1String("close")) self->onWindowClose();
        else self->onWindowEvent(event);
      });
    }
    // The count is read here because changed reports only later changes; messages already unread
    // must show in the first icon.
    unreadIcon_ = seams_.unread->count() > 0;
    applyIcon();
    seams_.tray->setToolTip(strings_->trayTooltip());
    seams_.tray->setMenu(trayMenuItems(*seams_.prefs, *strings_));
    QPointer<DesktopTray> self(this);
    seams_.tray->setListener(TrayIconService::Listener{
        .onPress = [self](TrayPress press) { if (self) self->onTrayPress(press); },
        .onMenuClick = [self](const QString& key) { if (self) self->onTrayMenuItemClick(key); }});
    // The signals are connected after the calls that may throw, so a failed attempt leaves no
    // connection that a retry would double.
    follows_.push_back(connect(seams_.prefs, &DesktopNotificationPrefs::changed, this,
                               &DesktopTray::refreshMenu));
    follows_.push_back(connect(seams_.unread, &AppUnreadBadge::changed, this,
                               &DesktopTray::onUnreadChanged));
    initialised_ = true;
  } catch (...) {
    log(QStringLiteral("[DesktopTray] init failed: ") + errorText(std::current_exception()));
  }
}

void DesktopTray::applyIcon() {
  seams_.tray->setIcon(QString::fromLatin1(unreadIcon_ ? kTrayIconUnreadAsset : kTrayIconAsset));
}

void DesktopTray::onUnreadChanged(int count) {
  if (!initialised_) return;
  const bool unread = count > 0;
  // Only crossing zero swaps the icon: going from 1 to 5 unread leaves it, going from 5 to 0
  // changes it.
  if (unread == unreadIcon_) return;
  unreadIcon_ = unread;
  try {
    applyIcon();
  } catch (...) {
    log(QStringLiteral("[DesktopTray] unread icon swap failed: ") + errorText(std::current_exception()));
  }
}

// Runs on each changed of the preferences, so a timed snooze that ends by itself also updates the
// status row and the offered items.
void DesktopTray::refreshMenu() {
  if (!initialised_) return;
  try {
    seams_.tray->setMenu(trayMenuItems(*seams_.prefs, *strings_));
  } catch (...) {
    log(QStringLiteral("[DesktopTray] menu refresh failed: ") + errorText(std::current_exception()));
  }
}

void DesktopTray::showWindow() {
  if (!initialised_) return;
  try {
    // Marked before the window is shown, so a "show" event that follows finds nothing left to do
    // and the badge is refreshed once.
    seams_.visibility->markVisible();
    seams_.window->show();
    seams_.window->focus();
  } catch (...) {
  }
}

// A left press opens the window; other presses open the menu.
void DesktopTray::onTrayPress(TrayPress press) {
  if (press == TrayPress::left) {
    showWindow();
    return;
  }
  try {
    seams_.tray->popUpMenu();
  } catch (...) {
  }
}

void DesktopTray::onTrayMenuItemClick(const QString& key) {
  using namespace std::chrono_literals;
  // The preference calls are detached because nobody waits on a click. The menu is not touched
  // here: it follows through the changed signal.
  DesktopNotificationPrefs& prefs = *seams_.prefs;
  if (key == QLatin1String("show")) showWindow();
  else if (key == QLatin1String("exit")) quit();
  else if (key == QLatin1String("notif_sound")) kiv::async::detach(prefs.setSoundEnabled(!prefs.soundEnabled()));
  else if (key == QLatin1String("snooze_15")) kiv::async::detach(prefs.snoozeFor(15min));
  else if (key == QLatin1String("snooze_60")) kiv::async::detach(prefs.snoozeFor(60min));
  else if (key == QLatin1String("snooze_morning")) kiv::async::detach(prefs.snoozeUntilMorning());
  else if (key == QLatin1String("snooze_indef")) kiv::async::detach(prefs.snoozeIndefinitely());
  else if (key == QLatin1String("snooze_off")) kiv::async::detach(prefs.resume());
}

// Reached through the window listener; since init turned on setPreventClose, what a close does is
// decided here.
void DesktopTray::onWindowClose() {
  if (!seams_.closeToTray->enabled()) {
    quit();
    return;
  }
  try {
    // Without a tray host a hidden window could only come back by starting the program
    // again: it goes to the taskbar instead. Asked at each close, since a host may come or go.
    if (seams_.tray->isAvailable()) {
      // Only a hidden window is marked hidden; a minimized one keeps counting as visible.
      seams_.visibility->markHidden();
      seams_.window->hide();
    } else {
      seams_.window->minimize();
    }
  } catch (...) {
  }
}

void DesktopTray::onWindowEvent(const QString& event) {
  seams_.visibility->onWindowEvent(event);
}

void DesktopTray::releaseNativeResources() {
  if (!initialised_) return;
  // Cleared first, so refreshes and icon swaps arriving during the release return at once, and a
  // second release does nothing.
  initialised_ = false;
  // Disconnected before the tray is destroyed, so no preference or unread change reaches an icon
  // that is gone.
  for (const auto& c : follows_) QObject::disconnect(c);
  follows_.clear();
  try {
    seams_.tray->destroy();
  } catch (...) {
    log(QStringLiteral("[DesktopTray] release failed: ") + errorText(std::current_exception()));
  }
}

void DesktopTray::quit() {
  releaseNativeResources();
  try {
    // Lifts the hold on closing that init placed, before the window is destroyed.
    seams_.window->setPreventClose(false);
    seams_.window->destroy();
  } catch (...) {
  }
  // Stands outside the try, so the program ends even when the window calls throw.
  seams_.exit(0);
}

}  // namespace quorvale
