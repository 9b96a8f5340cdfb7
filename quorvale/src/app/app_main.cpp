#include "app/app_main.h"

#include "app/quorvale_application.h"
#include "app/startup.h"
#include "async/detach.h"
#include "chat_actions/chat_actions_wiring.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "root/app_badge.h"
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
  QCoro::Task<QString> hydrateNavStyle() override {
    auto& styles = kiv::messenger::NavStyleController::instance();
    styles.setStore(store_);
    co_await styles.hydrate();
    co_return kiv::messenger::navStyleId(styles.style());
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
  services.preferences =
      std::make_shared<ProgramPreferenceServices>(services.mainWindow, std::move(store));
  if (auto notifications = services.mainWindow->notificationService())
    services.notifications = std::move(notifications);
  return services;
}

int runQuorvale(QuorvaleApplication& app) {
  ErrorReportClient client;
  client.installTerminateHandler();
  client.sendPendingFromLastRun();
  ErrorHooks hooks(&client);
  processErrorHooks() = &hooks;
  // Every chat page gets its message actions.
  kiv::messenger::installChatActions();

  AppStartup startup(programStartupServices(&client, &hooks));
  // Runs up to its first wait now; the rest on the event loop. It reports its own failure.
  bool failed = false;
  kiv::async::detach(runStartup(&startup, &failed));

  const int code = app.exec();
  processErrorHooks() = nullptr;
  return failed ? 1 : code;
}

}  // namespace quorvale
