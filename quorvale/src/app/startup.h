#pragma once
// The fixed start-up order: 21 steps, each finished (awaited) before the next, inside the
// error client's guarded run. What later parts of the program own sits behind the service
// interfaces below; each default keeps the documented default value and does nothing else.
//
//   AppStartup startup(services);
//   bool ok = co_await AppStartup::run(&startup);   // false: reported, fatal view shown
//
// A failing step stops the order there: the error is reported as unhandled and the
// fatal-error view shows it with a Quit action, so the process never sits without a window.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLocale>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/fatal_error_view.h"
#include "async/scheduler.h"
#include "errors/app_release.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "errors/error_reporter.h"
#include "l10n/quorvale_l10n.h"
#include "settings/locale_controller.h"

namespace quorvale {

// The preference values start-up restores.
struct StartupPreferences {
  LocalePreference locale = LocalePreference::system;
  bool closeToTray = true;
  bool notificationSound = true;
  bool launchAtStartup = false;
  QString navStyle = QStringLiteral("auto");
  double textScale = 1.0;
  int sidebarWidth = 360;
};

// The preference controllers of the settings side. Defaults: the values above, nothing read.
class PreferenceServices {
 public:
  virtual ~PreferenceServices() = default;
  virtual QCoro::Task<LocalePreference> hydrateLocale();
  virtual QCoro::Task<bool> hydrateCloseToTray();
  // Answers whether sound is on.
  virtual QCoro::Task<bool> hydrateDesktopNotificationPrefs();
  virtual QCoro::Task<bool> hydrateLaunchAtStartup();
  // Minimum size, the stored size, then following resizes. Default: nothing.
  virtual QCoro::Task<> restoreWindowSize(QWidget* window);
  virtual QCoro::Task<QString> hydrateNavStyle();
  virtual QCoro::Task<double> hydrateTextScale();
  virtual QCoro::Task<int> hydrateSidebarWidth();
};

// The tray. It keeps the strings it is given at start-up for good.
class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual void setStrings(std::shared_ptr<const QuorvaleL10n> strings) { strings_ = std::move(strings); }
  const std::shared_ptr<const QuorvaleL10n>& strings() const { return strings_; }
  // Icon, tooltip, menu and the window's close behaviour. Default: nothing.
  virtual QCoro::Task<> init(QWidget* window);

 private:
  std::shared_ptr<const QuorvaleL10n> strings_;
};

// Desktop notifications. They keep the strings they are given at start-up for good.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual void setStrings(std::shared_ptr<const QuorvaleL10n> strings) { strings_ = std::move(strings); }
  const std::shared_ptr<const QuorvaleL10n>& strings() const { return strings_; }
  // Default: marks the set-up as done.
  virtual QCoro::Task<> setupEarly();
  bool isSetUp() const { return setUp_; }

 private:
  std::shared_ptr<const QuorvaleL10n> strings_;
  bool setUp_ = false;
};

// The taskbar badge that follows the unread count. Default: nothing.
class UnreadBadgeService {
 public:
  virtual ~UnreadBadgeService() = default;
  virtual void attach() {}
};

// What start-up hands to the messenger library.
class MessengerLibraryHooks {
 public:
  virtual ~MessengerLibraryHooks() = default;
  // Default: the process-wide runtime keeps the reporter across sessions.
  virtual void configureErrorReporter(std::shared_ptr<kiv::messenger::ErrorReporter> reporter);
  // The message action sheet's report hook. Default: nothing (no reporting offered).
  virtual void installMessageReportHook() {}
};

// The program's top-level window. It exists (hidden) before start-up; the last step puts the
// root view in and shows it. The default is a plain placeholder window.
class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  virtual QWidget* window() = 0;
  // The restored preferences (text scale, ...), just before the root view is shown.
  virtual void applyPreferences(const StartupPreferences& preferences) { (void)preferences; }
  virtual void showRootView() = 0;
  // The desktop notifications the window's root view uses; start-up hands them their strings
  // and sets them up. None: start-up keeps its own.
  virtual std::shared_ptr<NotificationService> notificationService() { return nullptr; }
  // Restores the desktop-notification preferences (sound, snooze) the window's notifications
  // use, before anything can pop up; answers whether sound is on.
  virtual QCoro::Task<bool> hydrateNotificationPrefs();
  // The window's own desktop preferences and tray. Defaults: the documented defaults, nothing
  // read; no tray (start-up keeps its own).
  virtual QCoro::Task<LocalePreference> hydrateLocale();
  virtual QCoro::Task<bool> hydrateCloseToTray();
  virtual QCoro::Task<bool> hydrateLaunchAtStartup();
  virtual QCoro::Task<> restoreWindowSize();
  virtual std::shared_ptr<TrayService> trayService() { return nullptr; }
};

class PlaceholderMainWindow : public MainWindowHost {
 public:
  PlaceholderMainWindow();
  ~PlaceholderMainWindow() override;
  QWidget* window() override { return window_.get(); }
  void showRootView() override;

 private:
  std::unique_ptr<QWidget> window_;
};

// How the program makes its main window: the application frame (FrameMainWindow).
using MainWindowFactory = std::function<std::shared_ptr<MainWindowHost>()>;
MainWindowFactory& mainWindowFactory();

struct StartupServices {
  ErrorReportClient* client = nullptr;  // required
  ErrorHooks* hooks = nullptr;          // required
  kiv::async::Scheduler* scheduler = nullptr;  // the throttle's clock; real when null
  std::shared_ptr<MainWindowHost> mainWindow;  // required
  std::shared_ptr<FatalErrorViewHost> fatalErrorView = std::make_shared<FatalErrorViewHost>();
  std::function<PackageInfo()> packageInfo = currentPackageInfo;
  std::shared_ptr<MessengerLibraryHooks> messenger = std::make_shared<MessengerLibraryHooks>();
  std::shared_ptr<PreferenceServices> preferences = std::make_shared<PreferenceServices>();
  std::shared_ptr<TrayService> tray = std::make_shared<TrayService>();
  std::shared_ptr<NotificationService> notifications = std::make_shared<NotificationService>();
  std::shared_ptr<UnreadBadgeService> badge = std::make_shared<UnreadBadgeService>();
  // The operating system's locale, for the start-up strings.
  QLocale systemLocale = QLocale::system();
  // Fails when there is no QApplication. Replaceable for tests.
  std::function<void()> ensureToolkit;
};

// What start-up produced, alive for the process.
struct StartupState {
  StartupPreferences preferences;
  std::shared_ptr<const QuorvaleL10n> strings;
  std::shared_ptr<kiv::messenger::ErrorReporter> reporter;
  std::shared_ptr<ErrorReportThrottle> throttle;
  int completedSteps = 0;
};

struct StartupStep {
  std::string name;
  std::function<QCoro::Task<>()> run;
};

class AppStartup {
 public:
  explicit AppStartup(StartupServices services);
  AppStartup(const AppStartup&) = delete;
  AppStartup& operator=(const AppStartup&) = delete;

  // The order, by name.
  std::vector<std::string> stepNames() const;
  const StartupState& state() const { return state_; }
  StartupServices& services() { return services_; }

  // Runs the steps in order inside the client's guarded run. On a failure: reported as
  // unhandled, then the fatal-error view shows it; answers false. The startup object must
  // outlive the run.
  static QCoro::Task<bool> run(AppStartup* self);

 private:
  static QCoro::Task<> runSteps(AppStartup* self);
  std::vector<StartupStep> steps_;
  StartupServices services_;
  StartupState state_;
};

}  // namespace quorvale
