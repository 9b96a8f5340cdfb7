#pragma once
// The program's notification set-up against the loopback test server: a real runtime signed
// in as the demo account, the root state and view in a QMainWindow, the painted pop-up host
// behind the real channel, and DesktopNotifications between them. The end-to-end test and
// the pop-up benchmark share it; the home screen's tests and benchmark drive its chats section.
#include <functional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTemporaryDir>

#include <optional>

#include "async/scheduler.h"
#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "calls/call_overlay_host.h"
#include "calls/call_program_wiring.h"
#include "calls/conference_overlay_host.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_notifications.h"
#include "desktop/desktop_popup.h"
#include "desktop/desktop_tray.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"
#include "frame/application_frame.h"
#include "l10n/quorvale_l10n.h"
#include "platform/tray_icon_service.h"
#include "platform/window_service.h"
#include "root/root_main_window.h"
#include "root/app_root_state.h"
#include "root/app_root_view.h"
#include "settings/locale_controller.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace quorvale::desktop_testing {

using namespace std::chrono_literals;

struct QuietSound final : NotificationSound {
  void play() override {}
};

// A notification area that is there (Xvfb has none): records what the tray asks of it.
struct AvailableTray final : TrayIconService {
  bool isAvailable() const override { return true; }
  void setIcon(const QString& assetPath) override { icon = assetPath; }
  void setToolTip(const QString& text) override { toolTip = text; }
  void setMenu(const std::vector<TrayMenuItem>& items) override { menu = items; }
  void popUpMenu() override {}
  void destroy() override { removed = true; }
  void setListener(Listener l) override { listener = std::move(l); }

  QString icon;
  QString toolTip;
  std::vector<TrayMenuItem> menu;
  bool removed = false;
  Listener listener;
};

// The program's tray over the harness's window: the real window service, a tray that is
// there, close to tray as stored (on when absent), and the process's tray for a later start.
struct ProgramTray {
  ProgramTray(QMainWindow& window, DesktopNotificationPrefs& prefs)
      : windows(&window),
        closeToTray(std::make_shared<kiv::messenger::MemoryKeyValueStore>()),
        tray({.window = &windows,
              .tray = &icons,
              .visibility = &visibility,
              .closeToTray = &closeToTray,
              .prefs = &prefs,
              .unread = nullptr,
              .log = [this](const QString& line) { log << line; },
              .exit = [this](int code) { exitCodes.push_back(code); }}) {
    window.setObjectName(QString::fromLatin1(kMainWindowName));
    tray.setStrings(std::make_shared<QuorvaleL10nEn>());
    tray.init();
    RootMainWindow::setProgramTrayForTesting(&tray);
  }
  ~ProgramTray() {
    RootMainWindow::setProgramTrayForTesting(nullptr);
    // The runtime's hidden flag is the process's: the next test starts visible.
    visibility.markVisible();
  }

  AvailableTray icons;
  QtWindowService windows;
  WindowVisibilitySync visibility{[] {}};
  CloseToTrayController closeToTray;
  QStringList log;
  std::vector<int> exitCodes;
  DesktopTray tray;
};

struct NotifyingProgramOptions {
  // Seeds the server further (rooms, access, faults) before the demo account signs in.
  std::function<void(kiv::testserver::TestServer&, const kiv::testserver::DemoSeed&)> beforeSignIn;
  // The runtime stands behind the static facade as the shipped program's does, so the home
  // screen reads the session and shows the real chat list and chat pages.
  bool behindFacade = false;
  // The tray takes over the close button and brings the window back (pop-up clicks, a later
  // start), as in the shipped program.
  bool withTray = false;
  // Each session gets the calls feature on the media engine (what setCallsMediaForTesting set)
  // and the frame the two call layers, as in the shipped program.
  bool withCalls = false;
  // The timers and clocks of the runtime and of the session start (the time limits of the
  // server calls, the rooms and the start among them); the real ones when null. On virtual
  // time the server's answers decide, not the machine's load.
  kiv::async::Scheduler* scheduler = nullptr;
};

// The program's window set-up with the test server in place of the real one.
struct NotifyingProgram {
  explicit NotifyingProgram(const NotifyingProgramOptions& programOptions = {}) {
    server.listen();
    demo = server.seedDemo();
    if (programOptions.beforeSignIn) programOptions.beforeSignIn(server, demo);
    kiv::messenger::MessengerRuntimeOptions options;
    options.baseUrl = server.baseUrl();
    options.scheduler = programOptions.scheduler;
    options.keyValueStore = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    options.appSupportDirectory = [] { return std::optional<QString>(); };
    options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
    runtime = std::make_unique<kiv::messenger::MessengerRuntime>(options);
    if (programOptions.behindFacade) {
      kiv::messenger::KivMessenger::setRuntimeForTesting(runtime.get());
      behindFacade = true;
    }
    auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    themes = std::make_unique<kiv::messenger::ThemeController>(store);
    locale = std::make_unique<LocaleController>(store);
    auth = std::make_unique<EmailAuthController>(
        EmailAuthControllerOptions{.storage = store, .baseUrl = server.baseUrl()});
    auto signedIn = kiv::async::testing::capture(auth->signIn(QString::fromStdString(demo.demo.email),
                                         QString::fromStdString(demo.demo.password)));
    kiv::async::testing::runUntil([&] { return signedIn->done; }, 10s);

    popupHost = createPlatformPopupHost(channel, std::make_shared<QuietSound>());
    popup = std::make_unique<DesktopPopup>(channel);
    prefs = std::make_unique<DesktopNotificationPrefs>(store, kiv::async::Scheduler::real());
    frame = createApplicationFrame({.themes = themes.get(), .locale = locale.get()});
    window.setWindowTitle(QStringLiteral("quorvale"));
    window.setCentralWidget(frame.get());
    window.move(10, 10);
    window.resize(1280, 720);
    if (programOptions.withTray) programTray = std::make_unique<ProgramTray>(window, *prefs);

    QuorvaleAppSeams seams;
    seams.runtime = messengerRuntimeSession(*runtime);
    seams.bundle = [this] { return kiv::messenger::buildSdkTheme(themes->theme()); };
    seams.initLimit = 5000ms;
    if (programOptions.scheduler) {
      seams.scheduler = programOptions.scheduler;
      // The next turn of the event loop, as on the real clock; virtual time need not move.
      seams.afterNextFrame = [](std::function<void()> fn) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                  Qt::QueuedConnection);
      };
    }
    seams.locale = locale.get();
    QPointer<QWidget> main(&window);
    notifications = std::make_shared<DesktopNotifications>(
        seams.runtime, *popup, *prefs,
        DesktopNotificationsSeams{
            .isFocused =
                [this, main] {
                  if (focusOverride) return *focusOverride;
                  return main && main->isActiveWindow();
                },
            .showWindow =
                [this, main] {
                  if (programTray) {
                    programTray->tray.showWindow();
                    return;
                  }
                  if (!main) return;
                  main->show();
                  main->raise();
                  main->activateWindow();
                },
            .showMessagePreview = []() -> QCoro::Task<bool> { co_return true; },
            .log = {}});
    notifications->setupEarly();
    seams.notifications = notifications;
    if (programOptions.withCalls) {
      seams.newCallsFeature = newProgramCallsFeature;
      new ConferenceOverlayHost(programConferenceOverlayDeps(), frame->conferenceOverlayHost());
      new CallOverlayHost(programCallOverlayDeps(), frame->callOverlayHost());
    }
    state = std::make_unique<QuorvaleAppState>(auth.get(), std::move(seams));
    view = std::make_unique<AppRootView>(state.get(), frame.get());
    state->start();
    window.show();
  }
  ~NotifyingProgram() {
    view.reset();
    state.reset();
    programTray.reset();
    popupHost->closeAll();
    notifications.reset();
    auto disposing = kiv::async::testing::capture(runtime->dispose());
    kiv::async::testing::runUntil([&] { return disposing->done; }, 5s);
    if (behindFacade) kiv::messenger::KivMessenger::setRuntimeForTesting(nullptr);
  }

  // Until the home screen is up.
  bool waitReady(std::chrono::milliseconds limit = 20s) {
    return kiv::async::testing::runUntil([this] { return state->phase() == AppPhase::ready; }, limit);
  }

  // Another window takes the focus away from the main window.
  bool unfocus() {
    other.setWindowTitle(QStringLiteral("elsewhere"));
    other.resize(300, 200);
    other.show();
    other.raise();
    other.activateWindow();
    return kiv::async::testing::runUntil([&] { return other.isActiveWindow() && !window.isActiveWindow(); }, 5s);
  }

  std::vector<QWidget*> popups() const { return popupHost->windows(); }

  // Set: the window counts as focused (or not) whatever the windowing system says.
  std::optional<bool> focusOverride;
  bool behindFacade = false;  // set as the facade's runtime, cleared on the way out
  kiv::testserver::TestServer server;
  kiv::testserver::DemoSeed demo;
  std::unique_ptr<kiv::messenger::MessengerRuntime> runtime;
  std::unique_ptr<kiv::messenger::ThemeController> themes;
  std::unique_ptr<LocaleController> locale;  // the system's language until a test chooses
  std::unique_ptr<EmailAuthController> auth;
  std::shared_ptr<InProcessPopupChannel> channel = std::make_shared<InProcessPopupChannel>();
  std::unique_ptr<PlatformPopupHost> popupHost;
  std::unique_ptr<DesktopPopup> popup;
  std::unique_ptr<DesktopNotificationPrefs> prefs;
  QWidget other;
  QMainWindow window;
  std::unique_ptr<ApplicationFrame> frame;
  std::shared_ptr<DesktopNotifications> notifications;
  std::unique_ptr<QuorvaleAppState> state;
  std::unique_ptr<AppRootView> view;
  std::unique_ptr<ProgramTray> programTray;  // with `withTray`
};

}  // namespace quorvale::desktop_testing

namespace quorvale::desktop_testing {

// The main of a test in a real X session (xvfb-run): focus and activation are the windowing
// system's own; the runtime folder is the test's unless one is set.
inline int runInXSession(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace quorvale::desktop_testing
