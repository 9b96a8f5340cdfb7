#pragma once
// The program in the notification area: the tray icon (with an unread variant), its tooltip
// and menu, the close button that hides to the tray or quits, the one way out of the program,
// and the flag telling the rest of the program that the window is hidden.
//
//   DesktopTray tray({.window = &windows, .tray = &icons, .visibility = &sync,
//                     .closeToTray = &closeToTray, .prefs = &prefs});
//   tray.setStrings(strings);   // start-up, once
//   tray.init();
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/tray_icon_service.h"

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class AppUnreadBadge;
class DesktopNotificationPrefs;
class QuorvaleL10n;
class WindowService;

inline constexpr char16_t kCloseToTrayKey[] = u"quorvale_close_to_tray_v1";
inline constexpr char kTrayIconAsset[] = "assets/tray_icon.ico";
inline constexpr char kTrayIconUnreadAsset[] = "assets/tray_icon_unread.ico";

// Whether the close button hides the window to the tray (on unless stored "false").
class CloseToTrayController : public QObject {
  Q_OBJECT
 public:
  explicit CloseToTrayController(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                 QObject* parent = nullptr);
  bool enabled() const { return enabled_; }
  // Restores the stored choice; tells nobody; never fails.
  QCoro::Task<> hydrate();
  // Tells the listeners, then writes; a failed write is ignored.
  QCoro::Task<> setEnabled(bool enabled);

 Q_SIGNALS:
  void changed(bool enabled);

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  bool enabled_ = true;
};

// Drives the runtime's hidden flag: a window hidden to the tray counts as inactive.
class WindowVisibilitySync {
 public:
  // `refreshBadge`: the taskbar badge written again when the window comes back (the
  // program's AppBadge by default).
  explicit WindowVisibilitySync(std::function<void()> refreshBadge = {});
  bool hidden() const { return hidden_; }
  void markHidden();
  void markVisible();
  void onWindowEvent(const QString& event);

 private:
  std::function<void()> refreshBadge_;
  bool hidden_ = false;
};

// The menu for the current preferences, in the strings' language.
std::vector<TrayMenuItem> trayMenuItems(const DesktopNotificationPrefs& prefs,
                                        const QuorvaleL10n& strings);

struct DesktopTraySeams {
  WindowService* window = nullptr;
  TrayIconService* tray = nullptr;
  WindowVisibilitySync* visibility = nullptr;
  CloseToTrayController* closeToTray = nullptr;
  DesktopNotificationPrefs* prefs = nullptr;
  AppUnreadBadge* unread = nullptr;  // the program's when null
  // One debug line per failure. Default: the debug log.
  std::function<void(const QString&)> log;
  // Ends the event loop with the code. Default: QCoreApplication::exit.
  std::function<void(int)> exit;
};

class DesktopTray : public QObject {
  Q_OBJECT
 public:
  explicit DesktopTray(DesktopTraySeams seams, QObject* parent = nullptr);
  ~DesktopTray() override;

  // Kept for the process: a later language change does not reach the tray.
  void setStrings(std::shared_ptr<const QuorvaleL10n> strings);
  const std::shared_ptr<const QuorvaleL10n>& strings() const { return strings_; }

  // Close handling, icon, tooltip and menu; once. A failure is logged and leaves the tray
  // uninitialised.
  void init();
  bool isInitialised() const { return initialised_; }
  bool unreadIcon() const { return unreadIcon_; }

  // Marks the window visible, shows and focuses it; only while initialised.
  void showWindow();
  void onTrayMenuItemClick(const QString& key);
  void onTrayPress(TrayPress press);
  void onWindowClose();
  void onWindowEvent(const QString& event);
  // Removes the icon and stops following the preferences and the unread count.
  void releaseNativeResources();
  // The one way out: release, let the window go, leave the event loop with 0.
  void quit();

 private:
  void applyIcon();
  void refreshMenu();
  void onUnreadChanged(int count);
  void log(const QString& line) const;

  DesktopTraySeams seams_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::vector<QMetaObject::Connection> follows_;
  bool initialised_ = false;
  bool initStarted_ = false;
  bool unreadIcon_ = false;
};

}  // namespace quorvale
