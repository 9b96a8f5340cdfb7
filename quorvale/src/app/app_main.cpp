#include "app/app_main.h"

#include <chrono>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "app/quorvale_application.h"
#include "app/startup.h"
#include "root/report_message.h"
#include "async/detach.h"
#include "async/loop.h"
#include "chat_actions/chat_actions_wiring.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "desktop/window_size.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "media/media_module.h"
#include "root/app_badge.h"
#include "runtime/messenger_runtime.h"
#include "settings/cache_settings_controller.h"
#include "settings/text_scale_controller.h"
#include "theme/theme_controller.h"
#include "utils/secure_key_value_store.h"
#include "workspace/layout_preferences.h"

namespace quorvale {

namespace {

// The taskbar badge follows the unread count from start-up on.
class AppBadgeService final : public UnreadBadgeService {
 public:
  void attach() override { AppBadge::instance().attach(); }
};

// Notes a start-up that failed: the program then ends with exit code 1, however its error
// window is closed.
QCoro::Task<> runStartup(AppStartup* startup, bool* failed) {
  const bool ok = co_await AppStartup::run(startup);
  if (!ok) *failed = true;
}

// The navigation style and the sidebar width restore into their process-wide controllers,
// which keep the store for the writes that follow; the desktop-notification preferences into
// the main window's notifications.
class ProgramPreferenceServices final : public PreferenceServices {
 public:
  ProgramPreferenceServices(std::shared_ptr<MainWindowHost> window,
                            std::shared_ptr<kiv::messenger::KeyValueStore> store)
      : window_(std::move(window)), store_(std::move(store)) {}
  QCoro::Task<bool> hydrateDesktopNotificationPrefs() override {
    return window_->hydrateNotificationPrefs();
  }
  QCoro::Task<LocalePreference> hydrateLocale() override { return window_->hydrateLocale(); }
  QCoro::Task<bool> hydrateCloseToTray() override { return window_->hydrateCloseToTray(); }
  QCoro::Task<bool> hydrateLaunchAtStartup() override { return window_->hydrateLaunchAtStartup(); }
  QCoro::Task<> restoreWindowSize(QWidget*) override { return window_->restoreWindowSize(); }
  QCoro::Task<QString> hydrateNavStyle() override {
    auto& styles = kiv::messenger::NavStyleController::instance();
    styles.setStore(store_);
    co_await styles.hydrate();
    co_return kiv::messenger::navStyleId(styles.style());
  }
  QCoro::Task<double> hydrateTextScale() override {
    auto& scales = TextScaleController::instance();
    scales.setStore(store_);
    co_await scales.hydrate();
    co_return scales.scale();
  }
  QCoro::Task<int> hydrateSidebarWidth() override {
    auto& widths = kiv::messenger::SidebarWidthController::instance();
    widths.setStore(store_);
    co_await widths.hydrate();
    co_return static_cast<int>(widths.width());
  }

 private:
  std::shared_ptr<MainWindowHost> window_;
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
};

struct DisposeWait {
  bool done = false;
  QPointer<QEventLoop> loop;
};

QCoro::Task<> disposeRuntime(std::shared_ptr<DisposeWait> wait) {
  try {
    auto disposing = kiv::messenger::MessengerRuntime::instance().dispose();
    co_await disposing;
  } catch (...) {
  }
  wait->done = true;
  if (wait->loop) wait->loop->quit();
}

// After the event loop: the runtime lets go of the session (the offline cache closes, unsent
// outbox rows stay for the next start), for at most `bound`. Past it the program ends anyway;
// nothing runs the event loop after this, so no work resumes.
void disposeRuntimeWithin(std::chrono::milliseconds bound) {
  auto wait = std::make_shared<DisposeWait>();
  QEventLoop loop;
  wait->loop = &loop;
  kiv::async::detach(disposeRuntime(wait));
  if (wait->done) return;
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  loop.exec();
  wait->loop = nullptr;
}

// The preferences start-up and then the root view's bootstrap read, in the order they read
// them. None holds a secret (the roster and the sessions are read when they are needed).
QStringList startupPreferenceKeys() {
  const char16_t* const keys[] = {
      kUiLocaleKey,
      kCloseToTrayKey,
      kDesktopNotifSoundKey,
      kDesktopNotifSnoozeKey,
      kWindowSizeKey,
      kiv::messenger::kNavStyleKey,
      kTextScaleKey,
      kiv::messenger::kSidebarWidthKey,
      kiv::messenger::kThemeIdKey,
      kiv::messenger::kGlassModeKey,
      kAttachmentCacheLimitKey,
      kiv::messenger::kThemeFlatKey,
      kiv::messenger::kGlassCapableKey,
  };
  QStringList out;
  for (const char16_t* key : keys) out.append(QString::fromUtf16(key));
  return out;
}

}  // namespace

StartupServices programStartupServices(ErrorReportClient* client, ErrorHooks* hooks,
                                       std::shared_ptr<MainWindowHost> mainWindow,
                                       std::shared_ptr<kiv::messenger::KeyValueStore> store) {
  if (!store) store = std::make_shared<kiv::messenger::SecureKeyValueStore>();
  StartupServices services;
  services.client = client;
  services.hooks = hooks;
  services.mainWindow = mainWindow ? std::move(mainWindow) : mainWindowFactory()();
  services.badge = std::make_shared<AppBadgeService>();
  services.messenger = std::make_shared<ProgramLibraryHooks>();
  services.preferences =
      std::make_shared<ProgramPreferenceServices>(services.mainWindow, std::move(store));
  if (auto notifications = services.mainWindow->notificationService())
    services.notifications = std::move(notifications);
  if (auto tray = services.mainWindow->trayService()) services.tray = std::move(tray);
  return services;
}

int runQuorvale(QuorvaleApplication& app) {
  ErrorReportClient client;
  client.installTerminateHandler();
  client.sendPendingFromLastRun();
  ErrorHooks hooks(&client);
  processErrorHooks() = &hooks;
  installUncaughtFailureRoute();
  // Asked for now, the keyring works through what start-up will read while the window is
  // built; each step then takes its own value.
  auto store = std::make_shared<kiv::messenger::SecureKeyValueStore>();
  store->readAhead(startupPreferenceKeys());
  // Every chat page gets its message actions.
  kiv::messenger::installChatActions();
  // Recording, playback and the scanner through the media module, loaded on their first use.
  installMediaModule();

  AppStartup startup(programStartupServices(&client, &hooks, nullptr, store));
  // Runs up to its first wait now; the rest on the event loop. It reports its own failure.
  bool failed = false;
  kiv::async::detach(runStartup(&startup, &failed));

  const int code = app.exec();
  disposeRuntimeWithin(std::chrono::seconds(2));
  kiv::async::deleteLeftovers();
  processErrorHooks() = nullptr;
  return failed ? 1 : code;
}

}  // namespace quorvale
