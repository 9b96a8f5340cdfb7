// The start-up order against recording fakes, the step-15 boundary for framework errors, the
// strings handed to the tray, a failing step, and the guarded plugin registrations.
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/app_main.h"
#include "app/fatal_error_view.h"
#include "app/platform_plugins.h"
#include "app/startup.h"
#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "errors/app_release.h"
#include "errors/diagnostics.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_notifications.h"
#include "root/root_main_window.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using Log = std::vector<std::string>;

// Stands in for a widget whose event handler fails. QEvent::User triggers the throw; other events
// get the normal handling.
class ThrowingObject : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("framework failure");
    return QObject::event(e);
  }
};

// A framework error raised from inside a step: how many reports it produced.
struct Probe {
  // Not owned, and null until Harness sets it. record() uses it on every call, so it must be set
  // before start-up runs.
  ErrorReportClient* client = nullptr;
  // Sends the failing event and returns how far the client's accepted count rose: 0 while no hook
  // reports framework errors, 1 once one does. sendEvent delivers synchronously, so the difference
  // is complete when it returns. Nothing here catches the exception, so the application's event
  // delivery has to.
  std::size_t reportsFromFrameworkError() const {
    const std::size_t before = client->acceptedCount();
    ThrowingObject o;
    QEvent e(QEvent::User);
    QCoreApplication::sendEvent(&o, &e);
    return client->acceptedCount() - before;
  }
};

// What the fakes share with the test: the order of calls, the number of framework-error reports
// seen at each call, and two switches. failAt names the call that shall throw; holdLocale, when
// set, keeps the locale step waiting until the test completes it.
struct Fakes {
  Log log;
  Probe probe;
  std::map<std::string, std::size_t> reportsAt;
  std::string failAt;
  kiv::async::Completion<void>* holdLocale = nullptr;
};

// Each fake passes through here. The name is logged and the probe taken before the throw, so a
// failing step still appears as the last log entry and its report count is kept.
void record(Fakes* f, const std::string& name) {
  f->log.push_back(name);
  f->reportsAt[name] = f->probe.reportsFromFrameworkError();
  if (name == f->failAt) throw std::logic_error("step " + name + " failed");
}

class FakePreferences : public PreferenceServices {
 public:
  explicit FakePreferences(Fakes* f) : f_(f) {}
  QCoro::Task<LocalePreference> hydrateLocale() override {
    record(f_, "hydrateLocale");
    // Suspends this step on the test's own completion, which must outlive the start-up run. With
    // no completion set, the step finishes without waiting.
    if (f_->holdLocale) co_await *f_->holdLocale;
    // The stored choice is "follow the system", so the language in these tests depends on the
    // system locale given to Harness.
    co_return LocalePreference::system;
  }
  QCoro::Task<bool> hydrateCloseToTray() override {
    record(f_, "hydrateCloseToTray");
    co_return false;
  }
  QCoro::Task<bool> hydrateDesktopNotificationPrefs() override {
    record(f_, "hydrateDesktopNotificationPrefs");
    co_return true;
  }
  QCoro::Task<bool> hydrateLaunchAtStartup() override {
    record(f_, "hydrateLaunchAtStartup");
    co_return false;
  }
  QCoro::Task<> restoreWindowSize(QWidget* window) override {
    // A null window is logged under another name, so it fails the comparison with kOrder instead
    // of passing unnoticed.
    record(f_, window ? "restoreWindowSize" : "restoreWindowSize without window");
    co_return;
  }
  QCoro::Task<QString> hydrateNavStyle() override {
    record(f_, "hydrateNavStyle");
    // This value and the 1.25 and 420 below are read back from the start-up state in the first
    // test, which shows that the results of the steps are stored.
    co_return QStringLiteral("rail");
  }
  QCoro::Task<double> hydrateTextScale() override {
    record(f_, "hydrateTextScale");
    co_return 1.25;
  }
  QCoro::Task<int> hydrateSidebarWidth() override {
    record(f_, "hydrateSidebarWidth");
    co_return 420;
  }

 private:
  Fakes* f_;
};

class FakeTray : public TrayService {
 public:
  explicit FakeTray(Fakes* f) : f_(f) {}
  void setStrings(std::shared_ptr<const QuorvaleL10n> s) override {
    record(f_, "tray.setStrings");
    // Records, then passes the strings on to the base class, since the tests read them back
    // through strings().
    TrayService::setStrings(std::move(s));
  }
  QCoro::Task<> init(QWidget*) override {
    record(f_, "tray.init");
    co_return;
  }

 private:
  Fakes* f_;
};

class FakeNotifications : public NotificationService {
 public:
  explicit FakeNotifications(Fakes* f) : f_(f) {}
  void setStrings(std::shared_ptr<const QuorvaleL10n> s) override {
    record(f_, "notifications.setStrings");
    // Forwarded like the tray's, so that a test can check that both services were given the same
    // strings object.
    NotificationService::setStrings(std::move(s));
  }
  QCoro::Task<> setupEarly() override {
    record(f_, "notifications.setupEarly");
    co_return;
  }

 private:
  Fakes* f_;
};

class FakeBadge : public UnreadBadgeService {
 public:
  explicit FakeBadge(Fakes* f) : f_(f) {}
  void attach() override { record(f_, "badge.attach"); }

 private:
  Fakes* f_;
};

class FakeMessenger : public MessengerLibraryHooks {
 public:
  explicit FakeMessenger(Fakes* f) : f_(f) {}
  void configureErrorReporter(std::shared_ptr<kiv::messenger::ErrorReporter> r) override {
    // A null reporter gets a name of its own and so breaks the expected order.
    record(f_, r ? "messenger.configureErrorReporter" : "messenger.configureErrorReporter(null)");
  }
  void installMessageReportHook() override { record(f_, "messenger.installMessageReportHook"); }

 private:
  Fakes* f_;
};

// Offers a real but empty widget, so the steps that need a window have one. showRootView is
// recorded but shows nothing.
class FakeWindow : public MainWindowHost {
 public:
  explicit FakeWindow(Fakes* f) : f_(f) {}
  QWidget* window() override { return &window_; }
  void showRootView() override { record(f_, "showRootView"); }

 private:
  Fakes* f_;
  QWidget window_;
};

class FakeFatalView : public FatalErrorViewHost {
 public:
  explicit FakeFatalView(Fakes* f) : f_(f) {}
  void install() override {
    record(f_, "installFatalErrorView");
    // The base class is really installed, since the failure tests look up the labels and the
    // button in the view it shows.
    FatalErrorViewHost::install();
  }

 private:
  Fakes* f_;
};

// A whole start-up on fakes, with a client that has no DSN. Members depend on those above them:
// hooks on the client, the client on clock and folder, start-up on them all. Reverse destruction
// order then takes start-up down first. The lambdas and fakes hold pointers into this object, so
// it must not be moved or copied.
struct Harness {
  QTemporaryDir state;
  kiv::async::VirtualScheduler clock;
  std::unique_ptr<ErrorReportClient> client;
  std::unique_ptr<ErrorHooks> hooks;
  Fakes fakes;
  std::vector<SentryEvent> events;
  std::unique_ptr<AppStartup> startup;

  explicit Harness(QLocale systemLocale = QLocale(QStringLiteral("en_US"))) {
    ErrorReportOptions o;
    o.dsn.clear();
    o.scheduler = &clock;
    o.stateDirectory = state.path();
    client = std::make_unique<ErrorReportClient>(o);
    // The observer sees events although none leaves the process, so the tests can check their
    // content.
    client->setEventObserver([this](const SentryEvent& e) { events.push_back(e); });
    hooks = std::make_unique<ErrorHooks>(client.get());
    processErrorHooks() = hooks.get();
    // Has to be set before any fake runs, because record() probes through this pointer.
    fakes.probe.client = client.get();

    StartupServices s;
    s.client = client.get();
    s.hooks = hooks.get();
    s.scheduler = &clock;
    s.mainWindow = std::make_shared<FakeWindow>(&fakes);
    s.fatalErrorView = std::make_shared<FakeFatalView>(&fakes);
    s.packageInfo = [this] {
      record(&fakes, "packageInfo");
      return PackageInfo{QStringLiteral("1.0.0"), QStringLiteral("5")};
    };
    s.messenger = std::make_shared<FakeMessenger>(&fakes);
    s.preferences = std::make_shared<FakePreferences>(&fakes);
    s.tray = std::make_shared<FakeTray>(&fakes);
    s.notifications = std::make_shared<FakeNotifications>(&fakes);
    s.badge = std::make_shared<FakeBadge>(&fakes);
    s.systemLocale = systemLocale;
    s.ensureToolkit = [this] { record(&fakes, "ensureToolkit"); };
    startup = std::make_unique<AppStartup>(std::move(s));
  }
  ~Harness() {
    // The destructor's body runs before the members are destroyed, so the process-wide pointer is
    // cleared while the hooks still exist. The persistent-failure hook and the release are
    // process-wide as well and would carry over into the next test.
    processErrorHooks() = nullptr;
    kiv::messenger::KivMessengerDiagnostics::onPersistentFailure() = nullptr;
    resetAppReleaseForTesting();
  }
};

// Nineteen calls for twenty-one steps: loading the strings and installing the hooks call none of
// the fakes. To get the step number, add one for entries from tray.setStrings on and two from
// hydrateNavStyle on. hydrateTextScale is entry 16, hence step 18.
const Log kOrder = {
    "ensureToolkit",
    "installFatalErrorView",
    "packageInfo",
    "messenger.configureErrorReporter",
    "messenger.installMessageReportHook",
    "hydrateLocale",
    "hydrateCloseToTray",
    "hydrateDesktopNotificationPrefs",
    "hydrateLaunchAtStartup",
    "restoreWindowSize",
    // loading the strings records nothing of its own
    "tray.setStrings",
    "notifications.setStrings",
    "tray.init",
    "notifications.setupEarly",
    // the throttled hooks and the persistent-failure hook go in here
    "hydrateNavStyle",
    "hydrateTextScale",
    "hydrateSidebarWidth",
    "badge.attach",
    "showRootView",
};

TEST(Startup, RunsTheTwentyOneStepsInOrderEachAwaited) {
  Harness h;
  EXPECT_EQ(h.startup->stepNames().size(), 21u);
  kiv::async::Completion<void> hold;
  // Keeps the sixth step open, so the test can look at the log while start-up is suspended there.
  h.fakes.holdLocale = &hold;
  // capture() stores the result or the exception in outcome, so the test can look at a run that
  // has not finished yet.
  auto outcome = kiv::async::testing::capture(AppStartup::run(h.startup.get()));
  kiv::async::drain();
  // Nothing after the step that waits has begun.
  EXPECT_EQ(h.fakes.log.back(), "hydrateLocale");
  EXPECT_FALSE(outcome->done);
  // Releases the locale step; the next drain then carries start-up through to its end, since no
  // other fake waits.
  hold.complete();
  kiv::async::drain();
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(*outcome->value);
  EXPECT_EQ(h.fakes.log, kOrder);
  EXPECT_EQ(h.startup->state().completedSteps, 21);
  EXPECT_TRUE(h.hooks->isInstalled());
  EXPECT_TRUE(kiv::messenger::KivMessengerDiagnostics::onPersistentFailure());
  EXPECT_EQ(appRelease().name, "quorvale@1.0.0+5");
  const StartupPreferences& p = h.startup->state().preferences;
  EXPECT_FALSE(p.closeToTray);
  EXPECT_EQ(p.navStyle, u"rail");
  EXPECT_EQ(p.textScale, 1.25);
  EXPECT_EQ(p.sidebarWidth, 420);
}

TEST(Startup, FrameworkErrorsAreReportedFromTheThrottledHooksStepOn) {
  Harness h;
  auto outcome = kiv::async::testing::capture(AppStartup::run(h.startup.get()));
  kiv::async::drain();
  ASSERT_TRUE(outcome->done);
  // The last of these, notifications.setupEarly, is the entry just before the hooks go in, so the
  // boundary is tested from its near side.
  for (const char* before : {"ensureToolkit", "hydrateLocale", "tray.init", "notifications.setupEarly"})
    EXPECT_EQ(h.fakes.reportsAt[before], 0u) << before;
  for (const char* after : {"hydrateNavStyle", "hydrateSidebarWidth", "showRootView"})
    EXPECT_EQ(h.fakes.reportsAt[after], 1u) << after;
  // One report each from hydrateNavStyle, hydrateTextScale, hydrateSidebarWidth, badge.attach and
  // showRootView, the five calls after the hooks. The throttle lets all five through although they
  // carry the same error and the clock does not move.
  ASSERT_EQ(h.events.size(), 5u);
  EXPECT_EQ(h.events[0].exception->value, "framework failure");
}

TEST(Startup, StringsForTrayAndNotificationsFollowTheStartupLanguage) {
  struct Case {
    const char* system;
    const char* expected;
  };
  // A system language that is neither English nor Russian falls back to Russian, as de_DE shows.
  // The region plays no part for en_GB, which gets plain "en".
  for (const Case c : {Case{"de_DE", "ru"}, Case{"en_GB", "en"}, Case{"ru_RU", "ru"}}) {
    Harness h{QLocale(QString::fromLatin1(c.system))};
    auto outcome = kiv::async::testing::capture(AppStartup::run(h.startup.get()));
    kiv::async::drain();
    ASSERT_TRUE(outcome->done);
    auto& s = h.startup->services();
    ASSERT_TRUE(s.tray->strings());
    EXPECT_EQ(s.tray->strings()->localeName(), QString::fromLatin1(c.expected)) << c.system;
    // Compares pointers: both services share one strings object, not two with equal content.
    EXPECT_EQ(s.notifications->strings(), s.tray->strings());
  }
}

TEST(Startup, AFailingStepStopsTheOrderIsReportedAndShowsTheFatalErrorView) {
  Harness h;
  // Step 18, after the hooks are installed and the strings loaded, so both reporting and the
  // view's language are ready when it fails.
  h.fakes.failAt = "hydrateTextScale";
  auto outcome = kiv::async::testing::capture(AppStartup::run(h.startup.get()));
  kiv::async::drain();
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(*outcome->value);
  EXPECT_EQ(h.fakes.log.back(), "hydrateTextScale");
  EXPECT_EQ(std::count(h.fakes.log.begin(), h.fakes.log.end(), "showRootView"), 0);
  // The failing step is not counted: seventeen finished and the eighteenth threw.
  EXPECT_EQ(h.startup->state().completedSteps, 17);
  // Reported once, as unhandled and fatal, not through the throttle.
  std::vector<SentryEvent> fatal;
  // The probe adds framework errors to the events once the hooks are in, so the list is filtered
  // by level to find the start-up failure itself.
  for (const auto& e : h.events)
    if (e.level == SentryLevel::fatal) fatal.push_back(e);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_FALSE(fatal[0].handled);
  EXPECT_EQ(fatal[0].exception->value, "step hydrateTextScale failed");
  // The package information was read in the third step, so a failure this late already carries the
  // release.
  EXPECT_EQ(fatal[0].release, "quorvale@1.0.0+5");

  QWidget* view = h.startup->services().fatalErrorView->view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  auto* summary = view->findChild<QLabel*>(QStringLiteral("fatalErrorSummary"));
  ASSERT_NE(summary, nullptr);
  // The summary puts the exception's type in front of its message.
  EXPECT_EQ(summary->text(), u"std::logic_error: step hydrateTextScale failed");
  auto* quit = view->findChild<QPushButton*>(QStringLiteral("fatalErrorQuit"));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text(), u"Quit");
}

// The start-up failure speaks the language start-up chose, or would have before it got there.
TEST(Startup, TheFatalErrorViewSpeaksTheStartUpLanguage) {
  struct Case {
    const char* failAt;
    const char* system;
    const char16_t* title;
  };
  // The first two cases fail after the strings were loaded. The last fails at step 7, before they
  // are, so the view has to work out the language from the locale alone.
  const Case cases[] = {
      {"hydrateTextScale", "ru_RU", u"Приложение не смогло запуститься"},
      {"hydrateTextScale", "en_US", u"The app could not start"},
      {"hydrateCloseToTray", "ru_RU", u"Приложение не смогло запуститься"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failAt) + " " + c.system);
    // A fresh harness for each case, as a run leaves its view, its log and the process-wide hooks
    // behind.
    Harness h{QLocale(QString::fromLatin1(c.system))};
    h.fakes.failAt = c.failAt;
    auto outcome = kiv::async::testing::capture(AppStartup::run(h.startup.get()));
    kiv::async::drain();
    ASSERT_TRUE(outcome->done);
    QWidget* view = h.startup->services().fatalErrorView->view();
    ASSERT_NE(view, nullptr);
    auto* title = view->findChild<QLabel*>(QStringLiteral("fatalErrorTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QString::fromUtf16(c.title));
  }
}

// The process-wide runtime keeps the reporter it had.
struct QuietMessenger : MessengerLibraryHooks {
  // Takes the reporter and drops it. The other hook is not overridden and keeps its base
  // behaviour.
  void configureErrorReporter(std::shared_ptr<kiv::messenger::ErrorReporter>) override {}
};

// A reporting client that sends nothing, with its hooks.
struct OfflineReporting {
  QTemporaryDir state;
  // The options come from a lambda called on the spot, which reads state.path(). The folder must
  // therefore stay declared before the client, and the client before the hooks that point to it.
  ErrorReportClient client{[this] {
    ErrorReportOptions o;
    o.dsn.clear();
    o.stateDirectory = state.path();
    return o;
  }()};
  ErrorHooks hooks{&client};
};

TEST(Startup, TheDefaultsNeedNothingButAnApplicationAndShowAWindow) {
  OfflineReporting reporting;
  StartupServices s;
  s.client = &reporting.client;
  s.hooks = &reporting.hooks;
  // Two calls: the first gets the factory, the second makes the window. Tray, preferences,
  // notifications and badge are not set here, so start-up runs with its defaults for them.
  s.mainWindow = mainWindowFactory()();
  // The program's own main window, hidden until its root view is built.
  auto* main = qobject_cast<QMainWindow*>(s.mainWindow->window());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->windowTitle(), QStringLiteral("quorvale"));
  EXPECT_EQ(main->pos(), QPoint(10, 10));
  EXPECT_EQ(main->size(), QSize(1280, 720));
  // Still hidden at this point; the same window must be visible after the run, which shows that
  // start-up is what reveals it.
  EXPECT_FALSE(main->isVisible());
  s.messenger = std::make_shared<QuietMessenger>();
  AppStartup startup(std::move(s));
  auto outcome = kiv::async::testing::capture(AppStartup::run(&startup));
  kiv::async::drain();
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(*outcome->value);
  // Read through startup, because s was moved into it and its pointers can no longer be relied on.
  EXPECT_TRUE(startup.services().mainWindow->window()->isVisible());
  EXPECT_TRUE(startup.services().notifications->isSetUp());
  // The sidebar width start-up ends with when the test supplies no preference service.
  EXPECT_EQ(startup.state().preferences.sidebarWidth, 360);
  // Harness does this in its destructor; here the process-wide state has to be put back by hand.
  kiv::messenger::KivMessengerDiagnostics::onPersistentFailure() = nullptr;
  resetAppReleaseForTesting();
}

// A protected store whose reads answer only once opened.
class GatedStore final : public kiv::messenger::MemoryKeyValueStore {
 public:
  // While the store is closed, a read waits on a copy of the gate and goes on once the test
  // completes it. The key is taken by value because it must survive that wait inside the
  // coroutine.
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (!open) {
      auto waiting = gate;
      co_await waiting;
    }
    auto reading = MemoryKeyValueStore::read(std::move(key));
    auto value = co_await reading;
    co_return value;
  }
  bool open = false;
  kiv::async::Completion<void> gate;
};

TEST(ProgramStartup, NotificationsGetTheStartupStringsAndTheirPreferencesBeforeTheWindow) {
  struct Case {
    const char* system;
    const char* language;
  };
  for (const Case& c : {Case{"ru_RU", "ru"}, Case{"en_GB", "en"}}) {
    SCOPED_TRACE(c.system);
    OfflineReporting reporting;
    auto store = std::make_shared<GatedStore>();
    // A user who snoozed notifications before the last exit.
    store->values[QStringLiteral("quorvale_desktop_notif_snooze_until_v1")] =
        DesktopNotificationPrefs::isoText(DesktopNotificationPrefs::kIndefiniteMillis);
    auto window = std::make_shared<RootMainWindow>(store);
    // The program's own services over the gated store, with two of them replaced: the locale,
    // which differs by case, and the messenger.
    StartupServices services = programStartupServices(&reporting.client, &reporting.hooks, window, store);
    services.systemLocale = QLocale(QString::fromLatin1(c.system));
    services.messenger = std::make_shared<QuietMessenger>();
    AppStartup startup(std::move(services));
    auto outcome = kiv::async::testing::capture(AppStartup::run(&startup));
    kiv::async::drain();
    // The first preference step that reads the store (the language) waits for it: nothing
    // after it runs, and a later start's activation finds no window to show.
    EXPECT_EQ(startup.state().completedSteps, 5);
    activateMainWindow({QStringLiteral("quorvale")}, QString());
    EXPECT_FALSE(window->window()->isVisible());

    // Opened before the gate is completed, so that reads started by the resumed step go straight
    // to the store instead of turning to the gate again.
    store->open = true;
    store->gate.complete();
    ASSERT_TRUE(kiv::async::testing::runUntil([&] { return outcome->done; }));
    EXPECT_TRUE(*outcome->value);
    EXPECT_TRUE(window->window()->isVisible());
    DesktopNotifications* desktop = window->desktopNotifications();
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(desktop->isSnoozed()) << "restored before the root view could start a session";
    EXPECT_EQ(desktop->strings().localeName(), QString::fromLatin1(c.language));
    // Compares a real text besides the locale name, so the notifications are shown to use the same
    // strings as start-up.
    EXPECT_EQ(desktop->strings().desktopNotifNewMessage(),
              startup.state().strings->desktopNotifNewMessage());
    kiv::messenger::KivMessengerDiagnostics::onPersistentFailure() = nullptr;
    resetAppReleaseForTesting();
  }
}

TEST(PlatformPlugins, ElevenRegistrationsEachInItsOwnGuard) {
  const auto inOrder = linuxPluginRegistrations();
  std::vector<std::string> names;
  for (const auto& r : inOrder) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"device_info", "file_picker", "file_selector",
                                             "bluetooth_le", "local_notifications",
                                             "protected_storage", "image_picker", "package_info",
                                             "standard_directories", "share_sheet",
                                             "url_launcher"}));
  auto registrations = inOrder;
  // Index 3 is bluetooth_le and index 7 package_info in the order checked above. The copy is
  // changed, because inOrder is const.
  registrations[3].create = []() -> std::shared_ptr<PlatformPlugin> {
    throw std::runtime_error("no adapter");
  };
  // An int is not a std::exception, so the guard around each registration must catch everything
  // and still log a line.
  registrations[7].create = []() -> std::shared_ptr<PlatformPlugin> { throw 42; };
  PlatformPlugins plugins;
  QStringList lines;
  // Returns the number of registrations that failed. Two of eleven leave the nine counted next;
  // url_launcher, last in the list, shows that the failures did not stop the loop.
  EXPECT_EQ(registerPlugins(plugins, registrations, [&](const QString& l) { lines << l; }), 2);
  EXPECT_EQ(plugins.size(), 9u);
  EXPECT_TRUE(plugins.has("url_launcher"));
  EXPECT_FALSE(plugins.has("bluetooth_le"));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].contains(u"bluetooth_le") && lines[0].contains(u"no adapter")) << lines[0].toStdString();
  // A thrown int has no message, so the plugin's name is all that can be looked for here.
  EXPECT_TRUE(lines[1].contains(u"package_info")) << lines[1].toStdString();
  ASSERT_NE(plugins.get<StandardDirectoriesPlugin>("standard_directories"), nullptr);
}

}  // namespace
}  // namespace quorvale
