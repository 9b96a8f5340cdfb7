// The root state on virtual time: routing, bootstrap, session start and its failures,
// switching, sign-out, parked links and taps. The accounts are real (the e-mail auth controller
// against the loopback test server); the messenger runtime is a fake the tests steer.
#include <map>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "auth/screens/login_screen.h"
#include "runtime/messenger_runtime.h"

#include "async/errors.h"
#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "client/rpc_errors.h"
#include "contacts/contact_sync.h"
#include "frame/application_frame.h"
#include "frame/phase_screens.h"
#include "home/glass_app_shell.h"
#include "workspace/nav_scope.h"
#include "l10n/app_locale.h"
#include "root/app_root_state.h"
#include "root/app_root_view.h"
#include "root/people_seams.h"
#include "runtime/kiv_messenger.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "runtime/call_name_cache.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using kiv::messenger::KivMessenger;
using kiv::messenger::MessengerSessionState;
using namespace std::chrono_literals;

class FakeRuntime final : public SessionRuntime {
 public:
  QCoro::Task<> init(std::shared_ptr<kiv::messenger::AuthTokenProvider> auth,
                     std::shared_ptr<kiv::messenger::MessengerCallsFeature>,
                     kiv::messenger::KivMessengerLocale locale,
                     kiv::messenger::KivMessengerThemePtr) override {
    return run(this, std::move(auth), std::move(locale));
  }
  QCoro::Task<> dispose() override {
    ++disposes;
    initialized = false;
    // A dispose during an init ends that init.
    pending.fail(kiv::async::StateError("disposed"));
    co_return;
  }
  bool isInitialized() const override { return initialized; }
  void setAttachmentCacheLimitBytes(std::int64_t bytes) override { cacheLimit = bytes; }
  void updateLocale(kiv::messenger::KivMessengerLocale locale) override {
    pushedLocales.push_back(locale.languageCode());
  }
  void updateTheme(kiv::messenger::KivMessengerThemePtr) override {}
  kiv::async::Subscription listenSessionState(std::function<void(MessengerSessionState)> fn) override {
    return states.listen(std::move(fn));
  }
  kiv::async::Subscription listenEvents(
      std::function<void(const kiv::proto::MessengerEvent&)> fn) override {
    return events.listen(std::move(fn));
  }
  std::optional<kiv::proto::MessengerSession> sessionOrNull() const override {
    if (!initialized) return std::nullopt;
    kiv::proto::MessengerSession s;
    s.messengerUserId = ownId;
    return s;
  }
  QCoro::Task<std::vector<kiv::proto::RoomSummary>> listRooms() override {
    ++roomLists;
    std::vector<kiv::proto::RoomSummary> copy = rooms;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> myUiLocale() override {
    if (holdLocale) {
      auto answer = localeAnswer;
      co_await answer;
    }
    std::optional<QString> copy = uiLocale;
    co_return copy;
  }
  QCoro::Task<std::int64_t> createDirect(std::int64_t peer) override {
    directs.push_back(peer);
    co_return 1000 + peer;
  }

  static QCoro::Task<> run(FakeRuntime* self, std::shared_ptr<kiv::messenger::AuthTokenProvider> auth,
                           kiv::messenger::KivMessengerLocale locale) {
    ++self->inits;
    self->initialized = true;
    self->locales.push_back(locale.languageCode());
    auto context = co_await auth->getAuthContext();
    self->accounts.push_back(QString::fromStdString(context.externalUserId));
    if (!self->failures.empty()) {
      auto failure = self->failures.front();
      self->failures.erase(self->failures.begin());
      std::rethrow_exception(failure);
    }
    if (self->hang) {
      self->pending = {};
      auto waiting = self->pending;
      co_await waiting;
    }
  }

  int inits = 0;
  int disposes = 0;
  int roomLists = 0;
  bool initialized = false;
  bool hang = false;
  bool holdLocale = false;  // the server's language answers when localeAnswer completes
  kiv::async::Completion<void> localeAnswer;
  std::int64_t cacheLimit = -2;
  std::int64_t ownId = 7;
  std::vector<std::exception_ptr> failures;
  std::vector<QString> locales;
  std::vector<QString> pushedLocales;
  std::vector<QString> accounts;
  std::vector<std::int64_t> directs;
  std::vector<kiv::proto::RoomSummary> rooms;
  std::optional<QString> uiLocale = QStringLiteral("en");
  kiv::async::Completion<void> pending;
  kiv::async::Broadcast<MessengerSessionState> states;
  kiv::async::Broadcast<kiv::proto::MessengerEvent> events;
};

// Records what the root opens.
class RecordingScreens final : public RootScreens {
 public:
  void openChatRoom(kiv::messenger::Navigator& nav, std::int64_t roomId, std::optional<QString> target,
                    bool skipIfOnTop) override {
    log.push_back(QStringLiteral("room %1%2%3")
                      .arg(roomId)
                      .arg(target ? QStringLiteral(" @") + *target : QString())
                      .arg(skipIfOnTop ? QStringLiteral(" skip") : QString()));
    RootScreens::openChatRoom(nav, roomId, target, skipIfOnTop);
  }
  void openThreadRoute(kiv::messenger::Navigator& nav, std::int64_t roomId, QString root) override {
    log.push_back(QStringLiteral("thread %1 %2").arg(roomId).arg(root));
    RootScreens::openThreadRoute(nav, roomId, root);
  }
  void openDeal(kiv::messenger::Navigator&, std::int64_t dealId) override {
    log.push_back(QStringLiteral("deal %1").arg(dealId));
  }
  void showPendingAnnouncements(kiv::messenger::Navigator&) override {
    log.push_back(QStringLiteral("announcements"));
  }
  QCoro::Task<bool> confirmIdentityLink(QString title, QString text, QString cancel, QString link) override {
    log.push_back(QStringLiteral("dialog ") + title + QStringLiteral(" | ") + text);
    if (!asker) co_return confirm;
    auto asking = asker->confirmIdentityLink(std::move(title), std::move(text), std::move(cancel), std::move(link));
    const bool confirmed = co_await asking;
    log.push_back(confirmed ? QStringLiteral("answered yes") : QStringLiteral("answered no"));
    co_return confirmed;
  }
  void showSnackBar(const QString& text) override { log.push_back(QStringLiteral("snack ") + text); }
  std::vector<QString> log;
  bool confirm = true;
  // When set, the account-link question goes to these screens (the program's own dialog).
  std::shared_ptr<RootScreens> asker;
};

class RootSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    runtime = std::make_shared<FakeRuntime>();
    screens = std::make_shared<RecordingScreens>();
  }
  void TearDown() override {
    state.reset();
    if (messenger) {
      auto disposing = capture(KivMessenger::dispose());
      EXPECT_TRUE(waitFor([&] { return disposing->done; }));
      KivMessenger::setRuntimeForTesting(nullptr);
    }
    auth.reset();
    kiv::async::testing::settle([] { return true; });
  }
  std::unique_ptr<EmailAuthController> makeAuth() {
    return std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
        .storage = storage, .baseUrl = server.baseUrl(),
        .reporter = [](std::exception_ptr, kiv::messenger::ErrorTags) {},
        .hostName = [] { return QStringLiteral("desk"); },
        .appVersion = QStringLiteral("1.0+1")});
  }
  // Stores signed-in accounts, the last one active, as an earlier run would have left them.
  void storeAccounts(std::initializer_list<std::pair<const char*, bool>> accounts) {
    auto seeding = makeAuth();
    for (const auto& [name, verified] : accounts) {
      const std::string email = std::string(name) + "@example.test";
      server.model().createAccount(email, "password-" + std::string(name), name, name, verified);
      auto out = capture(seeding->signIn(QString::fromStdString(email),
                                         QString::fromStdString("password-" + std::string(name))));
      ASSERT_TRUE(runUntil([&] { return out->done; }));
      ASSERT_FALSE(out->error);
    }
  }
  void startRoot() {
    auth = makeAuth();
    QuorvaleAppSeams seams;
    seams.runtime = runtime;
    seams.scheduler = &clock;
    seams.screens = screens;
    seams.report = [this](std::exception_ptr e, kiv::messenger::ErrorTags tags) {
      reports.push_back({e, tags.at("phase")});
    };
    seams.afterNextFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    seams.attachmentCacheLimit = [] { return std::int64_t{123}; };
    seams.parseInvite = [](const QUrl& url) -> std::optional<InviteLink> {
      if (url.scheme() != QStringLiteral("test-invite")) return std::nullopt;
      return InviteLink{.inviterId = url.path().toLongLong()};
    };
    seams.launchLink = launchLink;
    locale.adoptFromServer(QStringLiteral("en"));
    seams.locale = &locale;
    if (configure) configure(seams);
    state = std::make_unique<QuorvaleAppState>(auth.get(), std::move(seams));
    navigator = std::make_unique<kiv::messenger::Navigator>();
    QObject::connect(state.get(), &QuorvaleAppState::phaseChanged, [this](AppPhase p) {
      phases.push_back(p);
      state->setNavigator(p == AppPhase::ready ? navigator.get() : nullptr);
    });
    state->start();
  }
  bool waitFor(const std::function<bool()>& done) { return runUntil(done, 10s); }
  // Ann in the ready phase over a real messenger runtime against the server, with the program's
  // own people seams: where account links run.
  void readyOverTheRealRuntime() {
    storeAccounts({{"ann", true}});
    kiv::messenger::MessengerRuntimeOptions options;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    options.appSupportDirectory = [] { return std::optional<QString>(); };
    options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
    messenger = std::make_unique<kiv::messenger::MessengerRuntime>(options);
    KivMessenger::setRuntimeForTesting(messenger.get());
    auto token = std::make_shared<kiv::messenger::testing::FakeAuthProvider>();
    token->context = server.model().signIn("ann@example.test", "password-ann", kiv::proto::DevicePlatform::desktop,
                                           "box", "1.0");
    auto initializing = capture(KivMessenger::init(token, nullptr, kiv::messenger::KivMessengerLocale(), {}));
    ASSERT_TRUE(waitFor([&] { return initializing->done; }));
    ASSERT_FALSE(initializing->error);
    configure = [this](QuorvaleAppSeams& seams) { installPeopleSeams(seams, storage); };
    startRoot();
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
    frame();
  }
  // Draws a frame: the work registered for after it runs.
  void frame() {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& fn : pending) fn();
    kiv::async::drain();
  }
  QString signedIn() const { return auth->signedInEmail().value_or(QString()); }

  kiv::testserver::TestServer server{{.model = {.passwordIterations = 1000}}};
  kiv::async::VirtualScheduler clock;
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> storage;
  std::shared_ptr<FakeRuntime> runtime;
  std::shared_ptr<RecordingScreens> screens;
  std::unique_ptr<EmailAuthController> auth;
  std::unique_ptr<kiv::messenger::MessengerRuntime> messenger;  // set by readyOverTheRealRuntime
  std::unique_ptr<QuorvaleAppState> state;
  std::unique_ptr<kiv::messenger::Navigator> navigator;
  std::vector<std::function<void()>> frames;
  std::vector<AppPhase> phases;
  std::vector<std::pair<std::exception_ptr, std::string>> reports;
  std::optional<QUrl> launchLink;
  std::function<void(QuorvaleAppSeams&)> configure;
  LocaleController locale;
};

TEST_F(RootSessionTest, StartRoutesByTheStoredAccount) {
  {
    SCOPED_TRACE("no account: sign-in");
    startRoot();
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::unauthenticated; }));
    EXPECT_EQ(runtime->inits, 0);
  }
  state.reset();
  {
    SCOPED_TRACE("unverified: verification");
    storeAccounts({{"una", false}});
    startRoot();
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::verifying; }));
    EXPECT_EQ(runtime->inits, 0);
  }
}

TEST_F(RootSessionTest, AVerifiedAccountConnectsThenIsReady) {
  storeAccounts({{"ann", true}});
  kiv::proto::RoomSummary general;
  general.id = 31;
  general.name = " General ";
  kiv::proto::RoomSummary unnamed;
  unnamed.id = 32;
  unnamed.name = "  ";
  runtime->rooms = {general, unnamed};
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  EXPECT_EQ(phases, (std::vector<AppPhase>{AppPhase::ready}))
      << "the splash of the bootstrap phase stays up until ready";
  EXPECT_EQ(runtime->inits, 1);
  EXPECT_EQ(runtime->cacheLimit, 123);
  EXPECT_EQ(state->sessionAccount(), QStringLiteral("ann@example.test"));
  EXPECT_FALSE(state->startInFlight());
  EXPECT_TRUE(reports.empty());
  frame();
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("announcements")}));
  EXPECT_EQ(kiv::messenger::CallNameCache::get(31), QStringLiteral("General"));
  EXPECT_EQ(kiv::messenger::CallNameCache::get(32), std::nullopt);
  EXPECT_EQ(kiv::messenger::CallNameCache::get(std::nullopt), std::nullopt);
}

QCoro::Task<> noteStep(std::vector<std::string>* log, std::string step) {
  log->push_back(std::move(step));
  co_return;
}

TEST_F(RootSessionTest, TheBootstrapRunsItsTasksAndEachStartInstallsTheLanguageSinkThenChecksForUpdates) {
  storeAccounts({{"ann", true}});
  std::vector<std::string> log;
  configure = [&log](QuorvaleAppSeams& seams) {
    for (const char* step : {"theme", "glass", "cache", "quickReplies"})
      seams.hydrations.push_back([&log, step] { return noteStep(&log, step); });
    seams.afterHydrations = [&log] { return noteStep(&log, "applyToNative"); };
    seams.bootstrapUpdates = [&log] { log.push_back("updates"); };
  };
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready && !state->startInFlight(); }));
  // The accounts' own hydration starts the session while the hand-over may still be due.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"theme", "glass", "cache", "quickReplies"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "applyToNative"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "updates"), 1) << "the start's last step, once";
  EXPECT_EQ(runtime->cacheLimit, 123);
  EXPECT_TRUE(runtime->pushedLocales.empty()) << "the server's language is adopted, not sent back";
  ASSERT_TRUE(locale.hasSink());
  auto choosing = capture(locale.setPreference(LocalePreference::russian));
  ASSERT_TRUE(waitFor([&] { return choosing->done; }));
  EXPECT_EQ(runtime->pushedLocales, (std::vector<QString>{QStringLiteral("ru")}));
}

TEST_F(RootSessionTest, AChoiceBeforeTheFirstSessionIsShownButNotSent) {
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::unauthenticated; }));
  std::vector<LocalePreference> shown;
  QObject::connect(&locale, &LocaleController::preferenceChanged, [&](LocalePreference p) { shown.push_back(p); });
  auto choosing = capture(locale.setPreference(LocalePreference::russian));
  ASSERT_TRUE(waitFor([&] { return choosing->done; }));
  EXPECT_EQ(shown, (std::vector<LocalePreference>{LocalePreference::russian}));
  EXPECT_FALSE(locale.hasSink());
  EXPECT_TRUE(runtime->pushedLocales.empty());
}

TEST(AddAccountRouteTest, Table) {
  const QString ann = QStringLiteral("ann@example.test");
  const QString bob = QStringLiteral("bob@example.test");
  struct Case {
    QString email;
    bool verified;
    std::optional<QString> session;
    AddAccountRoute route;
  } cases[] = {
      {bob, false, ann, AddAccountRoute::verifyEmail},
      {bob, false, std::nullopt, AddAccountRoute::verifyEmail},
      {bob, true, ann, AddAccountRoute::switchToNew},
      {ann, true, ann, AddAccountRoute::stayOnLogin},
      {bob, true, std::nullopt, AddAccountRoute::stayOnLogin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addAccountRoute(c.email, c.verified, c.session), c.route) << c.email.toStdString();
}

// Run by ctest under LANG=C.UTF-8, de_DE.UTF-8 and ru_RU.UTF-8 with the language expected on
// screen: the frame's screens, the messenger's pages, the root's snack bars, the language the
// server is told and the one it tells back all agree.
TEST_F(RootSessionTest, OneLanguageOnScreenUnderTheSystemLocale) {
  const QString expected = qEnvironmentVariable("QV_EXPECT_SCREEN_LANGUAGE");
  if (expected.isEmpty()) GTEST_SKIP() << "run with a system locale by ctest";
  storeAccounts({{"ann", true}});
  runtime->uiLocale = std::nullopt;  // the server keeps no language for the account yet
  configure = [this](QuorvaleAppSeams&) { locale.adoptFromServer(std::nullopt); };
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  ASSERT_EQ(locale.preference(), LocalePreference::system);
  ASSERT_EQ(runtime->locales.size(), 1u);
  EXPECT_EQ(runtime->locales[0], expected) << "the session's language, sent to the server";

  ApplicationFrame frame({.locale = &locale, .applyToApplication = false});
  EXPECT_EQ(frame.strings()->localeName(), expected);
  const auto scoped = kiv::messenger::UiContext::of(&frame).messengerScope(
      nullptr, kiv::messenger::KivMessengerLocale(runtime->locales[0]));
  ASSERT_TRUE(scoped.kivStrings);
  EXPECT_EQ(scoped.kivStrings->localeName(), expected);
  ASSERT_TRUE(scoped.appStrings);
  EXPECT_EQ(scoped.appStrings->localeName(), expected);

  state->passwordResetDone(QStringLiteral("ann@example.test"));
  const auto table = lookupQuorvaleL10n(QLocale(expected));
  ASSERT_FALSE(screens->log.empty());
  EXPECT_EQ(screens->log.back(), QStringLiteral("snack ") + table->resetPasswordUpdated());
}

TEST_F(RootSessionTest, AnUnreadableStoreShowsTheErrorAndRetryRunsTheBootstrap) {
  storeAccounts({{"ann", true}});
  storage->failReads = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] {
    clock.advance(1s);  // the store's read retries
    return state->phase() == AppPhase::error;
  }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "boot.sessionRead");
  EXPECT_TRUE(state->retryBootstraps());
  EXPECT_EQ(runtime->inits, 0);
  // The screen names the keyring in the user's language, never the failure's class.
  for (const auto& strings : {lookupQuorvaleL10n(QLocale(QLocale::English)),
                              lookupQuorvaleL10n(QLocale(QLocale::Russian))}) {
    const QString message = bootErrorMessage(state->bootError(), *strings);
    EXPECT_EQ(message, strings->bootErrorKeyringUnavailable());
    EXPECT_FALSE(message.contains(u"Exception")) << message.toStdString();
  }

  storage->failReads = false;
  state->retry();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<AppPhase>(phases.end() - 3, phases.end()),
            (std::vector<AppPhase>{AppPhase::error, AppPhase::bootstrap, AppPhase::ready}));
  EXPECT_EQ(runtime->inits, 1) << "Retry ran the bootstrap, which routed to the session start";
}

TEST_F(RootSessionTest, AnInitThatOutlastsTwentySecondsShowsNoConnectionAndIsDisposed) {
  storeAccounts({{"ann", true}});
  runtime->hang = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] { return runtime->inits == 1 && !runtime->pending.isDone(); }));
  clock.advance(19'999ms);
  EXPECT_EQ(state->phase(), AppPhase::bootstrap);
  clock.advance(1ms);
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::error; }));
  EXPECT_EQ(runtime->disposes, 1) << "the init does not go on behind the error screen";
  EXPECT_TRUE(runtime->pending.isDone());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "boot");
  const auto strings = loadStartupStrings(LocalePreference::english, QLocale::c());
  EXPECT_EQ(bootErrorMessage(state->bootError(), *strings), strings->bootErrorNoConnection());
  EXPECT_FALSE(state->startInFlight());

  runtime->hang = false;
  state->retry();  // the session start again, not the bootstrap
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  EXPECT_EQ(runtime->inits, 2);
}

TEST_F(RootSessionTest, ARejectionSignsOutUnreportedAndStartsTheNextAccount) {
  storeAccounts({{"ann", true}, {"bob", true}});
  runtime->failures.push_back(std::make_exception_ptr(kiv::proto::InvalidTokenException{"revoked"}));
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  EXPECT_EQ(signedIn(), QStringLiteral("ann@example.test"));
  EXPECT_EQ(runtime->inits, 2);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(auth->accounts().size(), 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), AppPhase::error), 0);
}

TEST_F(RootSessionTest, ARefusedAccountThatCannotBeSignedOutWaitsForRetry) {
  storeAccounts({{"ann", true}});
  for (int i = 0; i < 3; ++i)
    runtime->failures.push_back(std::make_exception_ptr(kiv::proto::InvalidTokenException{"revoked"}));
  storage->failWrites = true;  // the sign-out cannot be written
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::error; }));
  kiv::async::testing::settle([] { return false; }, 200ms);
  EXPECT_EQ(state->phase(), AppPhase::error);
  EXPECT_EQ(runtime->inits, 1) << "no start, refusal and sign-out without end";
  EXPECT_FALSE(state->retryBootstraps());
  EXPECT_TRUE(reports.empty());

  storage->failWrites = false;
  state->retry();  // refused again; this time the sign-out is written
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::unauthenticated; }));
  EXPECT_EQ(runtime->inits, 2);
  EXPECT_TRUE(auth->accounts().empty());
}

TEST_F(RootSessionTest, TransientFailuresNeverSignAnyoneOut) {
  storeAccounts({{"ann", true}});
  runtime->failures.push_back(std::make_exception_ptr(
      kiv::rpc::RpcClientException("Service Unavailable", 503)));
  runtime->failures.push_back(std::make_exception_ptr(
      kiv::rpc::RpcClientException("Connection refused", -1)));
  startRoot();
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::error && runtime->inits == int(i); }));
    kiv::async::testing::settle([] { return false; }, 100ms);
    EXPECT_EQ(state->phase(), AppPhase::error) << "the error waits for Retry";
    EXPECT_EQ(signedIn(), QStringLiteral("ann@example.test"));
    EXPECT_EQ(reports.size(), i);
    EXPECT_EQ(reports.back().second, "boot");
    state->retry();
  }
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  EXPECT_EQ(runtime->inits, 3);
}

TEST_F(RootSessionTest, TwoExpiriesSignOutOnce) {
  storeAccounts({{"ann", true}, {"bob", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  runtime->states.publish(MessengerSessionState::expired);
  runtime->states.publish(MessengerSessionState::expired);
  ASSERT_TRUE(waitFor([&] { return auth->accounts().size() == 1u; }));
  ASSERT_TRUE(waitFor([&] { return state->switching(); }));
  frame();
  ASSERT_TRUE(waitFor([&] { return !state->switching() && state->phase() == AppPhase::ready; }));
  EXPECT_EQ(auth->accounts().size(), 1) << "one sign-out: the next account stays";
  EXPECT_EQ(signedIn(), QStringLiteral("ann@example.test"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(RootSessionTest, SwitchingCoversDisposesAfterTheFrameAndSilencesTheOldSession) {
  storeAccounts({{"ann", true}, {"bob", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  frame();
  auto switching = capture(QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState>(state.get()),
                                                           QStringLiteral("ann@example.test"), false));
  EXPECT_TRUE(state->switching());
  EXPECT_EQ(runtime->disposes, 0) << "nothing goes before the cover is painted";
  frame();
  ASSERT_TRUE(waitFor([&] { return switching->done; }));
  EXPECT_FALSE(switching->error);
  EXPECT_EQ(runtime->disposes, 1);
  EXPECT_FALSE(state->switching());
  EXPECT_EQ(state->phase(), AppPhase::ready);
  EXPECT_EQ(phases, (std::vector<AppPhase>{AppPhase::ready, AppPhase::bootstrap, AppPhase::ready}));
  EXPECT_EQ(runtime->accounts.size(), 2u);
  EXPECT_EQ(signedIn(), QStringLiteral("ann@example.test"));
  EXPECT_EQ(auth->accounts().size(), 2);
}

TEST_F(RootSessionTest, AnExpiryWhileSwitchingIsNotHeard) {
  storeAccounts({{"ann", true}, {"bob", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  runtime->hang = true;
  auto switching = capture(QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState>(state.get()),
                                                           QStringLiteral("ann@example.test"), false));
  frame();
  ASSERT_TRUE(waitFor([&] { return runtime->inits == 2; }));
  runtime->states.publish(MessengerSessionState::expired);  // the old session's last word
  kiv::async::testing::settle([] { return false; }, 200ms);
  EXPECT_EQ(auth->accounts().size(), 2) << "the old subscription is gone";
  runtime->pending.complete();
  ASSERT_TRUE(waitFor([&] { return switching->done; }));
}

TEST_F(RootSessionTest, ASwitchWhileTheStartAwaitsTheLanguageStartsTheOtherAccount) {
  storeAccounts({{"ann", true}, {"bob", true}});
  runtime->holdLocale = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  ASSERT_TRUE(state->startInFlight()) << "the start still waits for the server's language";
  runtime->holdLocale = false;
  auto switching = capture(QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState>(state.get()),
                                                           QStringLiteral("ann@example.test"), false));
  frame();
  ASSERT_TRUE(waitFor([&] { return switching->done; }));
  EXPECT_FALSE(switching->error);
  EXPECT_EQ(runtime->inits, 2) << "the new account started";
  EXPECT_TRUE(runtime->isInitialized());
  EXPECT_EQ(state->phase(), AppPhase::ready);
  EXPECT_EQ(state->sessionAccount(), QStringLiteral("ann@example.test"));
  EXPECT_FALSE(state->startInFlight());
  // The old start's late answer changes nothing and replays nothing a second time.
  runtime->localeAnswer.complete();
  kiv::async::testing::settle([] { return false; }, 100ms);
  frame();
  EXPECT_EQ(std::count(screens->log.begin(), screens->log.end(), QStringLiteral("announcements")), 1);
  EXPECT_EQ(state->sessionAccount(), QStringLiteral("ann@example.test"));
  EXPECT_FALSE(state->startInFlight());
}

TEST_F(RootSessionTest, AFailedSwitchRestartsTheStillActiveAccountAndSaysSo) {
  struct Case {
    const char* name;
    const char* first;
    const char* active;
    QString target;
    bool failWrites;
  } cases[] = {
      {"removed meanwhile", "ann", "bob", QStringLiteral("gone@example.test"), false},
      {"keyring write fails", "cat", "dan", QStringLiteral("cat@example.test"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.reset();
    auth.reset();
    storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    runtime = std::make_shared<FakeRuntime>();
    screens = std::make_shared<RecordingScreens>();
    reports.clear();
    storeAccounts({{c.first, true}, {c.active, true}});
    const QString active = QString::fromLatin1(c.active) + QStringLiteral("@example.test");
    startRoot();
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
    frame();
    storage->failWrites = c.failWrites;
    auto switching = capture(QuorvaleAppState::switchAccountFromShell(
        QPointer<QuorvaleAppState>(state.get()), c.target));
    frame();
    ASSERT_TRUE(waitFor([&] { return switching->done; }));
    EXPECT_FALSE(switching->error) << "caught at the button";
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready && !state->startInFlight(); }));
    EXPECT_FALSE(state->switching());
    EXPECT_EQ(runtime->disposes, 1);
    EXPECT_EQ(runtime->inits, 2) << "the account still signed in started again";
    EXPECT_TRUE(runtime->isInitialized());
    EXPECT_EQ(state->sessionAccount(), active);
    EXPECT_EQ(signedIn(), active);
    ASSERT_FALSE(screens->log.empty());
    EXPECT_EQ(screens->log.back(), QStringLiteral("snack Could not switch the account. Please try again."));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, "accountSwitch");
    try {
      std::rethrow_exception(reports[0].first);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find('@'), std::string::npos) << e.what();
    }
  }
}

TEST_F(RootSessionTest, RemovingAnInactiveAccountKeepsTheSessionTheLastSignOutDisposes) {
  storeAccounts({{"ann", true}, {"bob", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  auto removing = capture(QuorvaleAppState::removeAccount(QPointer<QuorvaleAppState>(state.get()),
                                                          QStringLiteral("ann@example.test")));
  ASSERT_TRUE(waitFor([&] { return removing->done; }));
  EXPECT_EQ(auth->accounts().size(), 1);
  EXPECT_EQ(state->phase(), AppPhase::ready);
  EXPECT_FALSE(state->switching());
  EXPECT_EQ(runtime->disposes, 0);

  auto signingOut = capture(auth->signOut());
  ASSERT_TRUE(waitFor([&] { return signingOut->done; }));
  EXPECT_EQ(state->phase(), AppPhase::unauthenticated);
  ASSERT_TRUE(waitFor([&] { return runtime->disposes == 1; }));
  EXPECT_FALSE(runtime->isInitialized());
  EXPECT_FALSE(state->dismisser().isAttached());
  EXPECT_EQ(state->sessionAccount(), std::nullopt);
}

TEST_F(RootSessionTest, ParkedInviteAndTapReplayOnceInOrderAndNotAfterASwitch) {
  storeAccounts({{"ann", true}, {"bob", true}});
  launchLink = QUrl(QStringLiteral("test-invite:41"));
  runtime->hang = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] { return runtime->inits == 1; }));
  LinkSource::instance().deliver(QUrl(QStringLiteral("test-invite:42")));  // replaces the launch link's
  state->handleNotificationTapData({{QStringLiteral("type"), QStringLiteral("message")},
                                    {QStringLiteral("roomId"), QStringLiteral("5")}});
  runtime->pending.complete();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  EXPECT_TRUE(screens->log.empty()) << "nothing before the first ready frame";
  runtime->hang = false;
  frame();
  ASSERT_TRUE(waitFor([&] { return screens->log.size() == 3u; }));
  EXPECT_EQ(runtime->directs, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("room 1042 skip"),
                                                QStringLiteral("room 5 skip"),
                                                QStringLiteral("announcements")}));
  auto switching = capture(QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState>(state.get()),
                                                           QStringLiteral("ann@example.test"), false));
  frame();
  ASSERT_TRUE(waitFor([&] { return switching->done; }));
  frame();
  EXPECT_EQ(runtime->directs.size(), 1u);
  EXPECT_EQ(screens->log.size(), 4u);
  EXPECT_EQ(screens->log.back(), QStringLiteral("announcements"));
}

// The program's own parsers: a launch link parked until ready opens the redeemed contact's
// chat once; an address that is both an account link and an invite takes the account-link road.
TEST_F(RootSessionTest, RealLinkParsersParkRedeemAndPreferTheAccountLink) {
  storeAccounts({{"ann", true}});
  std::vector<QString> redeemed;
  std::vector<QString> previewed;
  configure = [&](QuorvaleAppSeams& seams) {
    seams.parseInvite = [](const QUrl& url) {
      return kiv::messenger::InviteLink::tryParse(url, QStringLiteral("quorvale.example"));
    };
    seams.parseIdentityLink = [](const QUrl& url) { return kiv::messenger::IdentityLinkRequest::tryParse(url); };
    seams.redeemTrustToken = [&redeemed](QString token) {
      redeemed.push_back(token);
      return [](std::int64_t id) -> QCoro::Task<std::optional<std::int64_t>> { co_return id; }(77);
    };
    seams.previewIdentityLink = [&previewed](QString code) {
      previewed.push_back(code);
      return []() -> QCoro::Task<IdentityLinkPreview> {
        throw std::runtime_error("preview refused");
        co_return IdentityLinkPreview{};
      }();
    };
    seams.confirmIdentityLink = [](QString) -> QCoro::Task<> { co_return; };
  };
  launchLink = QUrl(QStringLiteral("quorvale://invite?u=42&t=tok+x"));
  runtime->hang = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] { return runtime->inits == 1; }));
  runtime->pending.complete();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  runtime->hang = false;
  frame();
  ASSERT_TRUE(waitFor([&] { return !runtime->directs.empty(); }));
  kiv::async::testing::settle([] { return false; }, 50ms);
  EXPECT_EQ(redeemed, (std::vector<QString>{QStringLiteral("tok x")}));
  EXPECT_EQ(runtime->directs, (std::vector<std::int64_t>{77}));

  state->handleInviteUri(QUrl(QStringLiteral("https://quorvale.example/i/tok?link=CODE-9")));
  ASSERT_TRUE(waitFor([&] { return !previewed.empty(); }));
  EXPECT_EQ(previewed, (std::vector<QString>{QStringLiteral("CODE-9")}));
  EXPECT_EQ(runtime->directs.size(), 1u);
  EXPECT_EQ(redeemed.size(), 1u);
}

// What each account's server knows, for the sync seam: ids added to an account go to its
// pending requests, never to its known list, so a later run could only retry them.
struct SyncServer {
  std::map<QString, std::vector<std::int64_t>> known;
  std::map<QString, std::int64_t> own;
  std::vector<std::pair<QString, std::int64_t>> added;
  std::vector<QString> runs;
};

QCoro::Task<> addedNow() { co_return; }
QCoro::Task<std::vector<std::int64_t>> knownNow(std::vector<std::int64_t> ids) { co_return ids; }

QCoro::Task<std::vector<std::int64_t>> syncThrough(kiv::messenger::ContactSync* sync, SyncServer* server,
                                                   QString email) {
  server->runs.push_back(email);
  auto running = sync->sync(
      email,
      [server, email](std::int64_t id) {
        server->added.emplace_back(email, id);
        return addedNow();
      },
      [server, email] { return knownNow(server->known[email]); }, server->own[email]);
  auto added = co_await running;
  co_return added;
}

// With sync on, of two accounts signed in in turn, the second adds what the first knows once:
// not itself, not what it knows already, and nothing again on a later return.
TEST_F(RootSessionTest, ContactSyncGivesTheSecondAccountTheFirstsContactsOnce) {
  storeAccounts({{"ann", true}});
  server.model().createAccount("bob@example.test", "password-bob", "bob", "bob", true);
  const QString ann = QStringLiteral("ann@example.test");
  const QString bob = QStringLiteral("bob@example.test");
  SyncServer people;
  people.own = {{ann, 1}, {bob, 2}};
  people.known = {{ann, {11, 2, 20, 12}}, {bob, {20}}};
  kiv::messenger::ContactSync sync(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
  auto enabling = capture(sync.setEnabled(true));
  ASSERT_TRUE(waitFor([&] { return enabling->done; }));
  configure = [&](QuorvaleAppSeams& seams) {
    seams.syncContacts = [&](QString email) { return syncThrough(&sync, &people, std::move(email)); };
  };
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready && people.runs.size() == 1u; }));
  frame();
  kiv::async::testing::settle([] { return false; }, 50ms);
  EXPECT_TRUE(people.added.empty()) << "the only account has nobody to take contacts from";

  state->startAddAccount();
  auto signing = capture(auth->signIn(bob, QStringLiteral("password-bob")));
  ASSERT_TRUE(waitFor([&] {
    frame();
    return signing->done && state->phase() == AppPhase::ready && signedIn() == bob && people.runs.size() == 2u;
  }));
  frame();
  kiv::async::testing::settle([] { return false; }, 50ms);
  using Added = std::vector<std::pair<QString, std::int64_t>>;
  EXPECT_EQ(people.added, (Added{{bob, 11}, {bob, 12}}));

  for (const QString& next : {ann, bob}) {
    auto switching =
        capture(QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState>(state.get()), next, false));
    ASSERT_TRUE(waitFor([&] {
      frame();
      return switching->done;
    }));
    ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
    frame();
    kiv::async::testing::settle([] { return false; }, 50ms);
  }
  EXPECT_EQ(people.runs, (std::vector<QString>{ann, bob, ann, bob}));
  EXPECT_EQ(people.added, (Added{{bob, 11}, {bob, 12}})) << "never retried, never given to the first";
}

TEST_F(RootSessionTest, OwnInviteOpensNothing) {
  storeAccounts({{"ann", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  frame();
  screens->log.clear();
  state->handleInviteUri(QUrl(QStringLiteral("test-invite:7")));
  kiv::async::testing::settle([] { return false; }, 50ms);
  EXPECT_TRUE(runtime->directs.empty());
  EXPECT_TRUE(screens->log.empty());
}

TEST_F(RootSessionTest, TapsInTheReadyPhase) {
  storeAccounts({{"ann", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  frame();
  screens->log.clear();
  auto tap = [&](TapData data) { state->handleNotificationTapData(data); };
  const QString type = QStringLiteral("type"), room = QStringLiteral("roomId"),
                event = QStringLiteral("matrixEventId"), thread = QStringLiteral("threadRootEventId");
  tap({{type, QStringLiteral("message")}, {room, QStringLiteral("5")}});
  tap({{type, QStringLiteral("message")}, {room, QStringLiteral("5")}});  // on top: skipped
  EXPECT_EQ(navigator->depth(), 1);
  tap({{room, QStringLiteral("5")}, {event, QStringLiteral("$e1")}});     // with an event: pushed
  EXPECT_EQ(navigator->depth(), 2);
  tap({{room, QStringLiteral("6")}, {thread, QStringLiteral("$root")}});
  EXPECT_EQ(navigator->topRouteName(), threadRouteName(6, QStringLiteral("$root")));
  tap({{type, QStringLiteral("call")}, {room, QStringLiteral("8")},
       {QStringLiteral("deepLink"), QStringLiteral("quorvale://crm/deal/3")}});
  tap({{QStringLiteral("deepLink"), QStringLiteral("orvenna://crm/deal/42")}});
  state->handleInviteUri(QUrl(QStringLiteral("QUORVALE://CRM/deal/9")));
  EXPECT_EQ(screens->log,
            (std::vector<QString>{QStringLiteral("room 5 skip"), QStringLiteral("room 5 skip"),
                                  QStringLiteral("room 5 @$e1"), QStringLiteral("room 6 skip"),
                                  QStringLiteral("thread 6 $root"), QStringLiteral("deal 42"),
                                  QStringLiteral("deal 9")}));

  // The desktop chats view takes rooms; a thread still opens on the navigator.
  screens->log.clear();
  std::vector<std::int64_t> taken;
  bool opens = true;
  const auto token = ExternalChatOpener::registerOpener([&](std::int64_t id, std::optional<QString>) {
    taken.push_back(id);
    return opens;
  });
  tap({{room, QStringLiteral("11")}});
  tap({{room, QStringLiteral("12")}, {thread, QStringLiteral("$t")}});
  ExternalChatOpener::unregister(token + 1);  // another registration's token empties nothing
  tap({{room, QStringLiteral("13")}});
  // An opener that could not open the room (its section is not shown) lets the tap fall back
  // to the route instead of losing it.
  opens = false;
  tap({{room, QStringLiteral("15")}});
  EXPECT_FALSE(ExternalChatOpener::open(16));
  ExternalChatOpener::unregister(token);
  EXPECT_EQ(taken, (std::vector<std::int64_t>{11, 12, 13, 15, 16}));
  EXPECT_EQ(screens->log,
            (std::vector<QString>{QStringLiteral("thread 12 $t"), QStringLiteral("room 15 skip")}));
  EXPECT_FALSE(ExternalChatOpener::open(14));
}

TEST(TapReadersTest, Table) {
  const QString type = QStringLiteral("type"), room = QStringLiteral("roomId"),
                link = QStringLiteral("deepLink"), deal = QStringLiteral("dealId");
  struct Case {
    TapData data;
    std::optional<std::int64_t> room;
    std::optional<std::int64_t> deal;
  } cases[] = {
      {{{type, QStringLiteral("message")}, {room, QStringLiteral(" 17 ")}}, 17, std::nullopt},
      {{{room, QStringLiteral("17")}}, 17, std::nullopt},
      {{{type, QStringLiteral("call")}, {room, QStringLiteral("17")}}, std::nullopt, std::nullopt},
      {{{room, QStringLiteral("x")}}, std::nullopt, std::nullopt},
      {{{type, QStringLiteral("read_sync")}, {link, QStringLiteral("quorvale://crm/deal/4")}},
       std::nullopt, std::nullopt},
      {{{link, QStringLiteral("orvenna://crm/deal/42")}}, std::nullopt, 42},
      {{{link, QStringLiteral("orvenna://crm/deal/0")}}, std::nullopt, std::nullopt},
      {{{link, QStringLiteral("quorvale://crm/deal/4/x")}}, std::nullopt, std::nullopt},
      {{{link, QStringLiteral("https://crm/deal/4")}}, std::nullopt, std::nullopt},
      {{{type, QStringLiteral("crm.next_step.overdue")}, {deal, QStringLiteral("5")}}, std::nullopt, 5},
      {{{type, QStringLiteral("crm.next_step.overdue")}, {deal, QStringLiteral("-5")}},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roomIdFromPushData(c.data), c.room) << c.data.begin()->second.toStdString();
    EXPECT_EQ(dealIdFromPushData(c.data), c.deal) << c.data.begin()->second.toStdString();
  }
  EXPECT_EQ(eventIdFromPushData({{QStringLiteral("matrixEventId"), QStringLiteral("  ")}}), std::nullopt);
  EXPECT_EQ(threadRootFromPushData({{QStringLiteral("threadRootEventId"), QStringLiteral(" $r ")}}),
            QStringLiteral("$r"));
}

TEST(InviteUrlTest, TheCodeIsOnePercentEncodedSegment) {
  const QString url = AppConfig::inviteUrl(QStringLiteral("a b/../c?d#e"));
  EXPECT_TRUE(url.startsWith(QStringLiteral("https://") + AppConfig::webDomain() + QStringLiteral("/i/")));
  EXPECT_TRUE(url.endsWith(QStringLiteral("/i/a%20b%2F..%2Fc%3Fd%23e"))) << url.toStdString();
  EXPECT_EQ(QUrl(url).path(QUrl::FullyDecoded), QStringLiteral("/i/a b/../c?d#e"));
}

// ---- the dismisser

class RecordingCanceller final : public RoomNotificationCanceller {
 public:
  QCoro::Task<> cancelRoom(std::int64_t roomId) override {
    closed.push_back(roomId);
    if (fail) throw std::runtime_error("canceller failed");
    co_return;
  }
  std::vector<std::int64_t> closed;
  bool fail = false;
};

class DesktopRecorder final : public DesktopNotificationsSeam {
 public:
  QCoro::Task<> cancelRoom(std::int64_t roomId) override {
    closed.push_back(roomId);
    co_return;
  }
  std::vector<std::int64_t> closed;
};

kiv::proto::MessengerEvent unreadEvent(std::int64_t room, std::int64_t unread) {
  kiv::proto::MessengerEvent e;
  e.eventType = kiv::proto::MessengerEventType::roomUnreadChanged;
  e.roomId = room;
  e.unreadCount = unread;
  return e;
}

TEST(DismisserTest, OnlyZeroUnreadClosesAndAFailingCancellerIsSkipped) {
  auto failing = std::make_shared<RecordingCanceller>();
  failing->fail = true;
  auto desktop = std::make_shared<RecordingCanceller>();
  RoomNotificationDismisser dismisser({failing, desktop});
  kiv::async::Broadcast<kiv::proto::MessengerEvent> first, second;
  dismisser.attach([&](auto fn) { return first.listen(std::move(fn)); });
  first.publish(unreadEvent(1, 2));
  first.publish(unreadEvent(2, 0));
  dismisser.attach([&](auto fn) { return second.listen(std::move(fn)); });
  first.publish(unreadEvent(3, 0));  // the previous session is no longer followed
  second.publish(unreadEvent(4, 0));
  kiv::async::drain();
  EXPECT_EQ(failing->closed, (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(desktop->closed, (std::vector<std::int64_t>{2, 4}));
}

TEST_F(RootSessionTest, ReturnToTheForegroundReconcilesInTheReadyPhaseOnly) {
  auto desktop = std::make_shared<DesktopRecorder>();
  configure = [&](QuorvaleAppSeams& s) { s.notifications = desktop; };
  storeAccounts({{"ann", true}});
  auto room = [](std::int64_t id, std::int64_t unread) {
    kiv::proto::RoomSummary r;
    r.id = id;
    r.unreadCount = unread;
    return r;
  };
  runtime->rooms = {room(1, 0), room(2, 3), room(3, 0)};
  runtime->hang = true;
  startRoot();
  ASSERT_TRUE(waitFor([&] { return runtime->inits == 1; }));
  state->onApplicationStateChanged(Qt::ApplicationActive);
  kiv::async::drain();
  EXPECT_EQ(runtime->roomLists, 0) << "not before ready";
  runtime->pending.complete();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  state->onApplicationStateChanged(Qt::ApplicationInactive);
  state->onApplicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(waitFor([&] { return desktop->closed.size() == 2u; }));
  EXPECT_EQ(desktop->closed, (std::vector<std::int64_t>{1, 3}));
  runtime->events.publish(unreadEvent(9, 0));
  runtime->events.publish(unreadEvent(10, 1));
  kiv::async::drain();
  EXPECT_EQ(desktop->closed, (std::vector<std::int64_t>{1, 3, 9}));
}

// ---- account links

TEST_F(RootSessionTest, IdentityLinkDialogAndReasons) {
  std::vector<std::exception_ptr> redeemFailures;
  configure = [&](QuorvaleAppSeams& s) {
    s.parseIdentityLink = [](const QUrl& url) -> std::optional<IdentityLinkRequest> {
      if (url.scheme() != QStringLiteral("test-link")) return std::nullopt;
      return IdentityLinkRequest{url.path()};
    };
    s.previewIdentityLink = [](QString code) -> QCoro::Task<IdentityLinkPreview> {
      return [](QString c) -> QCoro::Task<IdentityLinkPreview> {
        co_return IdentityLinkPreview{QStringLiteral("Tasker"),
                                      c == QStringLiteral("named") ? std::optional<QString>(QStringLiteral(" Ann T "))
                                                                   : std::nullopt,
                                      c == QStringLiteral("mine")};
      }(std::move(code));
    };
    s.confirmIdentityLink = [&redeemFailures](QString) -> QCoro::Task<> {
      std::exception_ptr f;
      if (!redeemFailures.empty()) {
        f = redeemFailures.front();
        redeemFailures.erase(redeemFailures.begin());
      }
      return [](std::exception_ptr e) -> QCoro::Task<> {
        if (e) std::rethrow_exception(e);
        co_return;
      }(f);
    };
  };
  storeAccounts({{"ann", true}});
  startRoot();
  ASSERT_TRUE(waitFor([&] { return state->phase() == AppPhase::ready; }));
  frame();
  screens->log.clear();
  auto link = [&](const char* code) {
    screens->log.clear();
    state->handleInviteUri(QUrl(QStringLiteral("test-link:") + QString::fromLatin1(code)));
    kiv::async::testing::settle([&] { return false; }, 30ms);
  };
  link("named");
  ASSERT_EQ(screens->log.size(), 2u);
  EXPECT_TRUE(screens->log[0].contains(QStringLiteral("Link your Tasker account?")));
  EXPECT_TRUE(screens->log[0].contains(QStringLiteral("“Ann T”"))) << screens->log[0].toStdString();
  EXPECT_EQ(screens->log[1], QStringLiteral("snack Your Tasker account is linked"));
  link("mine");
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("snack Your Tasker account is already linked")}));
  screens->confirm = false;
  link("other");
  EXPECT_EQ(screens->log.size(), 1u) << "no answer, nothing linked";
  screens->confirm = true;
  redeemFailures.push_back(std::make_exception_ptr(kiv::proto::InvalidTokenException{"link_invalid"}));
  link("other");
  EXPECT_EQ(screens->log.back(), QStringLiteral("snack This link has expired. Get a new one in Tasker."));

  const auto en = loadStartupStrings(LocalePreference::english, QLocale::c());
  const auto ru = loadStartupStrings(LocalePreference::russian, QLocale::c());
  struct Case {
    const char* reason;
    const char* product;
    const char* en;
    const char* ru;
  } cases[] = {
      {"link_email_account_required", "T", "Sign in with email to link an account.",
       "Связать учётку можно только после входа по почте."},
      {"link_already_linked", "T",
       "This account is already linked to another QUORvale account. Unlink it there first.",
       "Эта учётка уже связана с другим аккаунтом QUORvale. Сначала отвяжите её там."},
      {"link_other_account_linked", "T",
       "Another T account is already linked to your account. Unlink it first.",
       "К вашему аккаунту уже привязана другая учётка T. Сначала отвяжите её."},
      {"link_invalid", "T", "This link has expired. Get a new one in T.",
       "Ссылка для связки устарела. Получите новую в T."},
      {"link_invalid", "", "This link has expired. Get a new one.",
       "Ссылка для связки устарела. Получите новую."},
      {"something", "T", "Could not link the account. Please try again.",
       "Не удалось связать учётку. Попробуйте ещё раз."},
  };
  for (const auto& c : cases) {
    const QString reason = QString::fromLatin1(c.reason), product = QString::fromLatin1(c.product);
    EXPECT_EQ(QuorvaleAppState::identityLinkReasonText(reason, product, *en), QString::fromUtf8(c.en));
    EXPECT_EQ(QuorvaleAppState::identityLinkReasonText(reason, product, *ru), QString::fromUtf8(c.ru));
  }
}

// The program's own people seams against the server: an account link opened in the ready
// phase is previewed, asked about, linked and announced; the same link again is already
// linked; a refused one names its reason.
TEST_F(RootSessionTest, AccountLinksRunThroughTheProgramsOwnSeams) {
  ASSERT_NO_FATAL_FAILURE(readyOverTheRealRuntime());
  const auto open = [&](const char* link, std::size_t lines) {
    screens->log.clear();
    state->handleInviteUri(QUrl(QString::fromLatin1(link)));
    EXPECT_TRUE(waitFor([&] { return screens->log.size() >= lines; })) << link;
  };
  open("quorvale://link?c=LINK-OK", 2);
  ASSERT_EQ(screens->log.size(), 2u);
  EXPECT_EQ(screens->log[0], QStringLiteral("dialog Link your Tasker account? | The Tasker account “Ann T” will be "
                                            "linked to your QUORvale account. Tasker task discussions will appear "
                                            "in your chats, and messages from Tasker will be sent as you."));
  EXPECT_EQ(screens->log[1], QStringLiteral("snack Your Tasker account is linked"));
  open("quorvale://link?c=LINK-OK", 1);
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("snack Your Tasker account is already linked")}));
  open("quorvale://link?c=LINK-link_invalid", 1);
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("snack This link has expired. Get a new one.")}));
}

// The account-link question is the program's own dialog over the window: its Cancel leaves the
// account unlinked (the next link asks again), its Link links it.
TEST_F(RootSessionTest, AnAccountLinkIsAnsweredInTheProgramsOwnDialog) {
  auto window = createApplicationFrame({});
  window->resize(900, 640);
  window->show();
  screens->asker = frameScreens(window.get());
  ASSERT_NO_FATAL_FAILURE(readyOverTheRealRuntime());
  const QString question = QStringLiteral("Link your Tasker account?");
  const QString asked = QStringLiteral("dialog ") + question + QStringLiteral(
      " | The Tasker account “Ann T” will be linked to your QUORvale account. Tasker task discussions will appear "
      "in your chats, and messages from Tasker will be sent as you.");
  const auto shownDialog = []() -> QDialog* {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog && dialog->isVisible() && dialog->objectName() == QStringLiteral("identityLinkDialog")) return dialog;
    }
    return nullptr;
  };
  // Opens the link and presses the dialog's button of that text, as the user would.
  const auto answer = [&](const QString& buttonText) {
    screens->log.clear();
    state->handleInviteUri(QUrl(QStringLiteral("quorvale://link?c=LINK-OK")));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog()) != nullptr; }));
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("askTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), question);
    QPushButton* button = nullptr;
    for (auto* b : dialog->findChildren<QPushButton*>()) {
      if (b->isVisible() && b->text() == buttonText) button = b;
    }
    ASSERT_TRUE(button) << buttonText.toStdString();
    button->click();
    EXPECT_TRUE(waitFor([&] { return shownDialog() == nullptr; }));
  };
  answer(QStringLiteral("Cancel"));
  ASSERT_TRUE(waitFor([&] { return screens->log.size() >= 2; }));
  EXPECT_EQ(screens->log, (std::vector<QString>{asked, QStringLiteral("answered no")}));
  // Asked again: the refusal linked nothing.
  answer(QStringLiteral("Link"));
  ASSERT_TRUE(waitFor([&] { return screens->log.size() >= 3; }));
  EXPECT_EQ(screens->log, (std::vector<QString>{asked, QStringLiteral("answered yes"),
                                                QStringLiteral("snack Your Tasker account is linked")}));
  screens->log.clear();
  state->handleInviteUri(QUrl(QStringLiteral("quorvale://link?c=LINK-OK")));
  EXPECT_TRUE(waitFor([&] { return !screens->log.empty(); }));
  EXPECT_EQ(screens->log, (std::vector<QString>{QStringLiteral("snack Your Tasker account is already linked")}));
}

// The whole root over the real runtime: the sign-in screen signs the demo account in, the
// splash follows, then the ready page of that account.
TEST(RootEndToEndTest, SignInThroughTheScreenReachesTheReadyPage) {
  kiv::testserver::TestServer server({.model = {.passwordIterations = 1000}});
  ASSERT_TRUE(server.listen());
  const auto demo = server.seedDemo();
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::messenger::MessengerRuntimeOptions options;
  options.baseUrl = server.baseUrl();
  options.keyValueStore = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  options.appSupportDirectory = [] { return std::optional<QString>(); };
  options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
  kiv::messenger::MessengerRuntime runtime(options);
  EmailAuthController auth({.storage = store, .baseUrl = server.baseUrl()});
  {
    // Another account was used on this machine before.
    auto out = capture(auth.signIn(QString::fromStdString(demo.contacts.at(0).email),
                                   QString::fromStdString(demo.contacts.at(0).password)));
    ASSERT_TRUE(runUntil([&] { return out->done; }));
    auto leaving = capture(auth.signOut());
    ASSERT_TRUE(runUntil([&] { return leaving->done; }));
  }
  auto frame = createApplicationFrame({});
  QuorvaleAppSeams seams;
  seams.runtime = messengerRuntimeSession(runtime);
  QuorvaleAppState state(&auth, std::move(seams));
  AppRootView view(&state, frame.get());
  frame->resize(900, 640);
  frame->show();
  state.start();
  ASSERT_TRUE(runUntil([&] { return state.phase() == AppPhase::unauthenticated; }));
  auto* login = frame->findChild<LoginScreen*>();
  ASSERT_NE(login, nullptr);
  login->findChild<QLineEdit*>(QStringLiteral("authEmailField"))
      ->setText(QString::fromStdString(demo.demo.email));
  login->findChild<QLineEdit*>(QStringLiteral("authPasswordField"))
      ->setText(QString::fromStdString(demo.demo.password));
  login->model()->submit();
  ASSERT_TRUE(runUntil([&] { return state.phase() == AppPhase::ready; }));
  // The profile section is built when the user first goes there.
  auto* shell = frame->findChild<GlassAppShell*>();
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("settingsProfileEmail")), nullptr);
  shell->select(kiv::messenger::kSectionProfile);
  auto* title = frame->findChild<QLabel*>(QStringLiteral("settingsProfileEmail"));
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->text().contains(QString::fromStdString(demo.demo.email)));
  EXPECT_EQ(runtime.currentMessengerUserId(), demo.demo.userId);
  EXPECT_EQ(frame->findChild<QWidget*>(QStringLiteral("accountTile:") +
                                           QString::fromStdString(demo.contacts.at(0).email)),
            nullptr)
      << "the signed-out account left the roster";

  auto out = capture(runtime.dispose());
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  kiv::async::testing::settle([] { return false; }, 100ms);
}

}  // namespace
}  // namespace quorvale
