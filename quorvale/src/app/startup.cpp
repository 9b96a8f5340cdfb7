/*
 * Turns a set of services into an ordered list of steps and awaits them one at a time under the
 * error client's guard. Steps communicate through the shared state: the preference reads fill it,
 * the strings are loaded from the restored locale, and the tray and notifications receive those
 * strings before they are set up. The last step applies the collected preferences and shows the
 * window. If a step fails, the fatal-error view is shown instead.
 */
#include "app/startup.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "async/errors.h"
#include "errors/sentry_error_reporter.h"
#include "frame/frame_main_window.h"
#include "root/root_main_window.h"
#include "i18n/kiv_l10n.h"
#include "l10n/app_locale.h"
#include "runtime/messenger_runtime.h"

namespace quorvale {

// ---- service defaults

QCoro::Task<LocalePreference> PreferenceServices::hydrateLocale() {
  co_return LocalePreference::system;
}
QCoro::Task<bool> PreferenceServices::hydrateCloseToTray() {
  co_return true;
}
QCoro::Task<bool> PreferenceServices::hydrateDesktopNotificationPrefs() {
  co_return true;
}
QCoro::Task<bool> PreferenceServices::hydrateLaunchAtStartup() {
  co_return false;
}
QCoro::Task<> PreferenceServices::restoreWindowSize(QWidget*) {
  co_return;
}
QCoro::Task<QString> PreferenceServices::hydrateNavStyle() {
  co_return QStringLiteral("auto");
}
QCoro::Task<double> PreferenceServices::hydrateTextScale() {
  co_return 1.0;
}
QCoro::Task<int> PreferenceServices::hydrateSidebarWidth() {
  co_return 360;
}

QCoro::Task<bool> MainWindowHost::hydrateNotificationPrefs() {
  co_return true;
}
QCoro::Task<LocalePreference> MainWindowHost::hydrateLocale() {
  co_return LocalePreference::system;
}
QCoro::Task<bool> MainWindowHost::hydrateCloseToTray() {
  co_return true;
}
QCoro::Task<bool> MainWindowHost::hydrateLaunchAtStartup() {
  co_return false;
}
QCoro::Task<> MainWindowHost::restoreWindowSize() {
  co_return;
}

QCoro::Task<> TrayService::init(QWidget*) {
  co_return;
}

QCoro::Task<> NotificationService::setupEarly() {
  setUp_ = true;
  co_return;
}

void MessengerLibraryHooks::configureErrorReporter(
    std::shared_ptr<kiv::messenger::ErrorReporter> reporter) {
  kiv::messenger::MessengerRuntime::instance().configureErrorReporter(std::move(reporter));
}

PlaceholderMainWindow::PlaceholderMainWindow() : window_(std::make_unique<QWidget>()) {
  window_->setObjectName(QStringLiteral("mainWindow"));
  window_->setWindowTitle(QStringLiteral("Quorvale"));
  window_->resize(1280, 720);
}

PlaceholderMainWindow::~PlaceholderMainWindow() = default;

// Call it once per window: a widget accepts a single layout, so a second call would not install
// its own.
void PlaceholderMainWindow::showRootView() {
  auto* layout = new QVBoxLayout(window_.get());
  auto* label = new QLabel(QStringLiteral("Quorvale"), window_.get());
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  window_->show();
}

// The reference leads to one process-wide factory. Assigning to it changes what later callers
// create, so a replacement must be in place before the main window is made.
MainWindowFactory& mainWindowFactory() {
  static MainWindowFactory factory = []() -> std::shared_ptr<MainWindowHost> {
    return std::make_shared<RootMainWindow>();
  };
  return factory;
}

// ---- the steps

namespace {

// The finished task that lets a synchronous step be awaited like the others.
QCoro::Task<> done() {
  co_return;
}

// Awaits a preference read and keeps its value.
template <class T>
QCoro::Task<> keep(QCoro::Task<T> read, T* into) {
  // The target is written only after the read succeeds. If the read throws, the preference keeps
  // its initial value, for example a sidebar width of 360.
  T value = co_await std::move(read);
  *into = std::move(value);
}


// The steps hold raw pointers to the services and the state, so both must stay at the same address
// for as long as the steps exist. Services are looked up when a step runs, not when the list is
// built, so a change made before the run takes effect.
std::vector<StartupStep> makeSteps(StartupServices* s, StartupState* st) {
  // Immediate steps do their work and hand back a finished task.
  auto now = [](std::function<void()> fn) {
    // The work happens when the step is called, before its task exists. An exception therefore
    // leaves the call itself rather than the await, and runSteps passes on both in the same way.
    return [fn = std::move(fn)] {
      fn();
      return done();
    };
  };
  return {
      {"ensureToolkit", now([s] {
         // A supplied function replaces the built-in check completely. Otherwise the cast also
         // rejects a plain QCoreApplication, which cannot support widgets.
         if (s->ensureToolkit) {
           s->ensureToolkit();
         } else if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
           throw kiv::async::StateError("No QApplication: the UI toolkit is not initialised");
         }
       })},
      {"installFatalErrorView", now([s] { s->fatalErrorView->install(); })},
      {"resolveAppRelease", [s] {
         resolveAppRelease(s->packageInfo);
         return done();
       }},
      {"configureErrorReporter", now([s, st] {
         st->reporter = std::make_shared<SentryErrorReporter>(s->client);
         s->messenger->configureErrorReporter(st->reporter);
       })},
      {"installMessageReportHook", now([s] { s->messenger->installMessageReportHook(); })},
      {"hydrateLocale", [s, st] { return keep(s->preferences->hydrateLocale(), &st->preferences.locale); }},
      {"hydrateCloseToTray",
       [s, st] { return keep(s->preferences->hydrateCloseToTray(), &st->preferences.closeToTray); }},
      {"hydrateDesktopNotificationPrefs",
       [s, st] {
         // The answer is the sound setting, hence the differently named target.
         return keep(s->preferences->hydrateDesktopNotificationPrefs(),
                     &st->preferences.notificationSound);
       }},
      {"hydrateLaunchAtStartup",
       [s, st] {
         return keep(s->preferences->hydrateLaunchAtStartup(), &st->preferences.launchAtStartup);
       }},
      {"restoreWindowSize",
       [s] { return s->preferences->restoreWindowSize(s->mainWindow->window()); }},
      {"loadStrings", now([s, st] {
         // Must come after hydrateLocale; earlier, it would see only the initial system preference
         // and ignore the user's choice.
         st->strings = loadStartupStrings(st->preferences.locale, s->systemLocale);
       })},
      {"handOverStrings", now([s, st] {
         // Both services get their strings before the next two steps initialise them, so their
         // set-up can already use translated text.
         s->tray->setStrings(st->strings);
         s->notifications->setStrings(st->strings);
       })},
      {"initTray", [s] { return s->tray->init(s->mainWindow->window()); }},
      {"setupNotificationsEarly", [s] { return s->notifications->setupEarly(); }},
      {"installErrorHooks", now([s, st] {
         // The state shares ownership of the throttle with whatever the hooks keep. Until this
         // step the state's pointer is null.
         st->throttle = std::make_shared<ErrorReportThrottle>(
             s->scheduler ? *s->scheduler : kiv::async::Scheduler::real());
         s->hooks->install(st->throttle);
       })},
      {"installPersistentFailureHook", now([s] { s->hooks->installPersistentFailureHook(); })},
      {"hydrateNavStyle",
       [s, st] { return keep(s->preferences->hydrateNavStyle(), &st->preferences.navStyle); }},
      {"hydrateTextScale",
       [s, st] { return keep(s->preferences->hydrateTextScale(), &st->preferences.textScale); }},
      {"hydrateSidebarWidth",
       [s, st] { return keep(s->preferences->hydrateSidebarWidth(), &st->preferences.sidebarWidth); }},
      {"attachBadge", now([s] { s->badge->attach(); })},
      {"showRootView", now([s, st] {
         // Applied before showing, so the window first appears with the restored values. The
         // preference reads must all stay ahead of this step.
         s->mainWindow->applyPreferences(st->preferences);
         s->mainWindow->showRootView();
       })},
  };
}

}  // namespace

// The list is built in the body because steps_ is declared before the two members whose addresses
// it captures; here both are already constructed.
AppStartup::AppStartup(StartupServices services) : services_(std::move(services)) {
  steps_ = makeSteps(&services_, &state_);
}

std::vector<std::string> AppStartup::stepNames() const {
  std::vector<std::string> out;
  for (const auto& step : steps_) out.push_back(step.name);
  return out;
}

// The counter moves only after a step has finished, so after a failure it is the index of the
// failed one: if initTray throws, twelve steps are complete and stepNames()[12] is "initTray".
QCoro::Task<> AppStartup::runSteps(AppStartup* self) {
  for (const StartupStep& step : self->steps_) {
    co_await step.run();
    ++self->state_.completedSteps;
  }
}

QCoro::Task<bool> AppStartup::run(AppStartup* self) {
  std::function<QCoro::Task<>()> body = [self] { return runSteps(self); };
  // The pointer becomes null if the client is destroyed while a step is suspended, instead of
  // dangling.
  QPointer<ErrorReportClient> client(self->services_.client);
  GuardedOutcome outcome = co_await ErrorReportClient::runGuarded(client, std::move(body));
  if (!outcome.failure) co_return true;
  // No step after the failed one runs; the user still gets a window saying so, in the language
  // start-up had chosen or would have.
  const auto strings = self->state_.strings
                           ? self->state_.strings
                           : loadStartupStrings(self->state_.preferences.locale, self->services_.systemLocale);
  // The view takes the messenger library's strings, so the chosen locale name is looked up again
  // there. A failure before loadStrings uses the preference restored so far: if hydrateLocale
  // itself fails, that is still the system setting.
  self->services_.fatalErrorView->show({outcome.failure, QStringLiteral("start-up")},
                                       kiv::messenger::lookupKivL10n(QLocale(strings->localeName())));
  co_return false;
}

}  // namespace quorvale
