#pragma once
// The program's main window with the root view: a QMainWindow "quorvale" at 10,10, 1280 × 720
// holding the application frame (following the theme controller and the text scale), the root
// state and its view, the launch link from the command line and the avatar and backdrop hooks
// of the shared views. It is shown once the root view is built.
#include <memory>
#include <optional>

#include <QUrl>

class QMainWindow;

#include "app/startup.h"

namespace kiv::messenger {
class KeyValueStore;
class ThemeController;
class GlassEffectsGate;
class MessageBannerModel;
}  // namespace kiv::messenger

namespace quorvale {

class ApplicationFrame;
class AppRootView;
class DesktopNotifications;
class DesktopNotificationsSeam;
class SessionRuntime;
class DesktopNotificationPrefs;
class DesktopPopup;
class InProcessPopupChannel;
class PlatformPopupHost;
class EmailAuthController;
class QuorvaleAppState;
class CacheSettingsController;
class CloseToTrayController;
class DesktopTray;
class LaunchAtStartupController;
class TrayIconService;
class WindowService;
class WindowSizeController;
class WindowSizeSaver;
class WindowVisibilitySync;

// The first argument that reads as a link of the program's own kinds (a scheme and more).
std::optional<QUrl> launchLinkFromArguments(const QStringList& arguments);

// The object name of the main window once its root view is built; a later start's
// "activate" looks it up.
inline constexpr char kMainWindowName[] = "mainWindow";

// A later start's "activate": the main window comes forward (when its root view exists) and
// the link among the arguments goes to the link source.
void activateMainWindow(const QStringList& arguments, const QString& token);

class RootMainWindow : public MainWindowHost {
 public:
  // `store` is the protected store (the system's when null).
  explicit RootMainWindow(std::shared_ptr<kiv::messenger::KeyValueStore> store = nullptr);
  ~RootMainWindow() override;

  QWidget* window() override;
  void applyPreferences(const StartupPreferences& preferences) override;
  void showRootView() override;
  std::shared_ptr<NotificationService> notificationService() override;
  QCoro::Task<bool> hydrateNotificationPrefs() override;
  QCoro::Task<LocalePreference> hydrateLocale() override;
  QCoro::Task<bool> hydrateCloseToTray() override;
  QCoro::Task<bool> hydrateLaunchAtStartup() override;
  QCoro::Task<> restoreWindowSize() override;
  std::shared_ptr<TrayService> trayService() override;

  QuorvaleAppState* state() const { return state_.get(); }
  DesktopTray* tray() const { return tray_.get(); }
  CloseToTrayController* closeToTray() const { return closeToTray_.get(); }
  LaunchAtStartupController* launchAtStartup() const { return launchAtStartup_.get(); }
  LocaleController* locale() const { return locale_.get(); }
  CacheSettingsController* cacheSettings() const { return cacheSettings_.get(); }
  WindowService* windowService() const { return windowService_.get(); }
  // The program's tray, once a main window made it (for a later start's "activate").
  static DesktopTray* programTray();
  // A test's own tray in place of a main window's; null lets go of it.
  static void setProgramTrayForTesting(DesktopTray* tray);
  DesktopNotifications* desktopNotifications() const { return desktop_.get(); }
  kiv::messenger::MessageBannerModel* banners() const { return banners_; }

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  // First, so it goes last: the frame inside it is gone by then.
  std::unique_ptr<QMainWindow> mainWindow_;
  std::unique_ptr<kiv::messenger::ThemeController> themes_;
  std::unique_ptr<kiv::messenger::GlassEffectsGate> glass_;
  std::unique_ptr<LocaleController> locale_;
  std::unique_ptr<CacheSettingsController> cacheSettings_;
  std::unique_ptr<ApplicationFrame> frame_;
  std::unique_ptr<EmailAuthController> auth_;
  std::unique_ptr<QuorvaleAppState> state_;
  std::unique_ptr<AppRootView> view_;
  std::shared_ptr<InProcessPopupChannel> popupChannel_;
  std::unique_ptr<PlatformPopupHost> popupHost_;
  std::unique_ptr<DesktopPopup> popup_;
  std::unique_ptr<DesktopNotificationPrefs> notificationPrefs_;
  std::unique_ptr<WindowService> windowService_;
  std::unique_ptr<TrayIconService> trayIcons_;
  std::unique_ptr<WindowVisibilitySync> visibility_;
  std::unique_ptr<CloseToTrayController> closeToTray_;
  std::unique_ptr<DesktopTray> tray_;
  std::shared_ptr<TrayService> trayService_;
  std::unique_ptr<WindowSizeController> windowSizes_;
  std::unique_ptr<WindowSizeSaver> windowSizeSaver_;
  std::unique_ptr<LaunchAtStartupController> launchAtStartup_;
  std::shared_ptr<SessionRuntime> sessionRuntime_;
  std::shared_ptr<DesktopNotifications> desktop_;
  std::shared_ptr<DesktopNotificationsSeam> notifications_;
  std::shared_ptr<NotificationService> notificationService_;
  kiv::messenger::MessageBannerModel* banners_ = nullptr;
};

}  // namespace quorvale
