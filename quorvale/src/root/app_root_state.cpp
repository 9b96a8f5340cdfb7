#include "root/app_root_state.h"

#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "async/timeout.h"
#include "auth/account_store.h"
#include "chat/chat_route.h"
#include "chat_actions/thread_screen.h"
#include "auth/email_auth_controller.h"
#include "l10n/app_locale.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/call_name_cache.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "settings/locale_controller.h"
#include "widgets/navigator.h"

namespace quorvale {

using kiv::messenger::MessengerSessionState;

AddAccountRoute addAccountRoute(const QString& email, bool verified,
                                const std::optional<QString>& sessionAccount) {
  if (!verified) return AddAccountRoute::verifyEmail;
  if (sessionAccount && *sessionAccount != email) return AddAccountRoute::switchToNew;
  return AddAccountRoute::stayOnLogin;
}

QString chatRouteName(std::int64_t roomId) {
  return kiv::messenger::chatRouteName(roomId);
}

QString threadRouteName(std::int64_t roomId, const QString& rootEventId) {
  return kiv::messenger::threadRouteName(roomId, rootEventId);
}

// ---- the runtime behind SessionRuntime

namespace {

class RuntimeSession final : public SessionRuntime {
 public:
  explicit RuntimeSession(kiv::messenger::MessengerRuntime& runtime) : runtime_(runtime) {}
  QCoro::Task<> init(std::shared_ptr<kiv::messenger::AuthTokenProvider> auth,
                     std::shared_ptr<kiv::messenger::MessengerCallsFeature> calls,
                     kiv::messenger::KivMessengerLocale locale,
                     kiv::messenger::KivMessengerThemePtr theme) override {
    return runtime_.init(std::move(auth), std::move(calls), std::move(locale), std::move(theme));
  }
  QCoro::Task<> dispose() override { return runtime_.dispose(); }
  bool isInitialized() const override { return runtime_.isInitialized(); }
  void setAttachmentCacheLimitBytes(std::int64_t bytes) override {
    runtime_.setAttachmentCacheLimitBytes(bytes);
  }
  void updateLocale(kiv::messenger::KivMessengerLocale locale) override {
    runtime_.updateLocale(std::move(locale));
  }
  void updateTheme(kiv::messenger::KivMessengerThemePtr theme) override {
    runtime_.updateTheme(std::move(theme));
  }
  kiv::async::Subscription listenSessionState(
      std::function<void(MessengerSessionState)> fn) override {
    return runtime_.stateStream().listen(std::move(fn));
  }
  kiv::async::Subscription listenEvents(
      std::function<void(const kiv::proto::MessengerEvent&)> fn) override {
    if (!runtime_.isInitialized()) return {};
    return runtime_.eventBus().events().listen(std::move(fn));
  }
  std::optional<kiv::proto::MessengerSession> sessionOrNull() const override {
    return runtime_.sessionOrNull();
  }
  QCoro::Task<std::vector<kiv::proto::RoomSummary>> listRooms() override {
    return listRoomsOf(&runtime_);
  }
  QCoro::Task<std::optional<QString>> myUiLocale() override { return uiLocaleOf(&runtime_); }
  QCoro::Task<std::int64_t> createDirect(std::int64_t peer) override {
    return createDirectOf(&runtime_, peer);
  }

 private:
  static QCoro::Task<std::vector<kiv::proto::RoomSummary>> listRoomsOf(
      kiv::messenger::MessengerRuntime* runtime) {
    // Look-ups per incoming message: a burst shares one request.
    auto listing = runtime->rooms().recentList();
    auto rooms = co_await listing;
    std::vector<kiv::proto::RoomSummary> out = rooms ? rooms->copied() : std::vector<kiv::proto::RoomSummary>{};
    co_return out;
  }
  static QCoro::Task<std::optional<QString>> uiLocaleOf(kiv::messenger::MessengerRuntime* runtime) {
    auto client = runtime->sharedClient();
    auto asking = client->messenger.myUiLocale();
    auto code = co_await asking;
    std::optional<QString> out;
    if (code) out = QString::fromStdString(*code);
    co_return out;
  }
  static QCoro::Task<std::int64_t> createDirectOf(kiv::messenger::MessengerRuntime* runtime,
                                                  std::int64_t peer) {
    auto creating = runtime->rooms().createDirect(peer);
    auto details = co_await creating;
    co_return details.id;
  }
  kiv::messenger::MessengerRuntime& runtime_;
};

// A non-owning handle: the root outlives every session it starts.
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(p, [](T*) {});
}

bool isAuthRejection(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kiv::proto::InvalidTokenException&) {
    return true;
  } catch (const kiv::proto::MessengerNotAuthenticatedException&) {
    return true;
  } catch (...) {
    return false;
  }
}

QCoro::Task<> ignoreFailure(QCoro::Task<> work) {
  try {
    co_await work;
  } catch (...) {
  }
}

// A placeholder page for screens that do not exist yet.
QWidget* placeholderPage(const QString& text) {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(text, page);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return page;
}

}  // namespace

std::shared_ptr<SessionRuntime> messengerRuntimeSession(kiv::messenger::MessengerRuntime& runtime) {
  return std::make_shared<RuntimeSession>(runtime);
}

QCoro::Task<> DesktopNotificationsSeam::cancelRoom(std::int64_t) {
  co_return;
}

void RootScreens::openChatRoom(kiv::messenger::Navigator& navigator, std::int64_t roomId,
                               std::optional<QString> initialTargetEventId, bool skipIfOnTop) {
  if (kiv::messenger::KivMessenger::isInitialized()) {
    kiv::async::detach(kiv::messenger::openChatRoom(
        navigator, roomId, {.initialTargetEventId = std::move(initialTargetEventId), .skipIfOnTop = skipIfOnTop}));
    return;
  }
  // Without a session no chat can be shown; the route still marks the room as open.
  const QString name = chatRouteName(roomId);
  if (skipIfOnTop && navigator.topRouteName() == name) return;
  QString text = QStringLiteral("Room ") + QString::number(roomId);
  if (initialTargetEventId) text += QStringLiteral(" at ") + *initialTargetEventId;
  navigator.push([text] { return placeholderPage(text); }, name);
}

void RootScreens::openThreadRoute(kiv::messenger::Navigator& navigator, std::int64_t roomId,
                                  QString threadRootEventId) {
  if (kiv::messenger::KivMessenger::isInitialized()) {
    kiv::async::detach(kiv::messenger::openThreadRoute(navigator, roomId, threadRootEventId, [roomId, threadRootEventId] {
      kiv::messenger::ThreadScreenServices services;
      services.runtime = &kiv::messenger::KivMessenger::runtime();  // the one the check above asked
      return new kiv::messenger::ThreadScreen({.roomId = roomId, .threadRootEventId = threadRootEventId},
                                              std::move(services));
    }));
    return;
  }
  // Without a session no thread can be shown; the route still marks it as open.
  const QString name = threadRouteName(roomId, threadRootEventId);
  if (navigator.topRouteName() == name) return;
  const QString text = QStringLiteral("Thread ") + threadRootEventId;
  navigator.push([text] { return placeholderPage(text); }, name);
}

void RootScreens::openDeal(kiv::messenger::Navigator&, std::int64_t) {}

QCoro::Task<bool> RootScreens::confirmIdentityLink(QString, QString, QString, QString) {
  co_return false;
}

// ---- the state

QuorvaleAppState::QuorvaleAppState(EmailAuthController* auth, QuorvaleAppSeams seams,
                                   QObject* parent)
    : QObject(parent),
      auth_(auth),
      seams_(std::move(seams)),
      scheduler_(seams_.scheduler ? seams_.scheduler : &kiv::async::Scheduler::real()) {
  if (!seams_.notifications) seams_.notifications = std::make_shared<DesktopNotificationsSeam>();
  if (!seams_.screens) seams_.screens = std::make_shared<RootScreens>();
  if (!seams_.afterNextFrame) {
    auto* scheduler = scheduler_;
    seams_.afterNextFrame = [scheduler](std::function<void()> fn) {
      scheduler->callAfter(kiv::async::Duration::zero(), std::move(fn)).release();
    };
  }
  dismisser_ = new RoomNotificationDismisser(
      {std::make_shared<MobileNotificationCanceller>(), seams_.notifications}, this);
}

QuorvaleAppState::~QuorvaleAppState() {
  sessionStateSubscription_.cancel();
}

void QuorvaleAppState::start() {
  if (started_) return;
  started_ = true;
  connect(auth_, &EmailAuthController::changed, this, &QuorvaleAppState::routeFromAuthState);
  connect(&LinkSource::instance(), &LinkSource::linkArrived, this, &QuorvaleAppState::handleInviteUri);
  if (!initialLinkTaken_) {
    initialLinkTaken_ = true;
    if (seams_.launchLink) handleInviteUri(*seams_.launchLink);
  }
  // A link a later start handed over while this program was still starting.
  if (auto parked = LinkSource::instance().takeParked()) handleInviteUri(*parked);
  kiv::async::detach(runBootstrap(QPointer<QuorvaleAppState>(this)));
}

std::shared_ptr<const QuorvaleL10n> QuorvaleAppState::strings() const {
  const LocalePreference preference =
      seams_.locale ? seams_.locale->preference() : LocalePreference::system;
  // Snack bars and dialogs sit on the screens: their table, not the start-up holders'.
  return loadScreenStrings(preference);
}

void QuorvaleAppState::report(std::exception_ptr error, const char* phase) {
  if (!seams_.report) return;
  try {
    seams_.report(std::move(error), {{"phase", phase}});
  } catch (...) {
  }
}

void QuorvaleAppState::rebuild() {
  ++rebuilds_;
  Q_EMIT rebuilt();
}

void QuorvaleAppState::setPhase(AppPhase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  Q_EMIT phaseChanged(phase);
  rebuild();
}

void QuorvaleAppState::showError(std::exception_ptr error, bool retryBootstraps) {
  bootError_ = std::move(error);
  retryBootstraps_ = retryBootstraps;
  if (phase_ != AppPhase::error) {
    phase_ = AppPhase::error;
    Q_EMIT phaseChanged(AppPhase::error);
  }
  rebuild();  // a new failure is a new view even in the same phase
}

void QuorvaleAppState::setNavigator(kiv::messenger::Navigator* navigator) {
  navigator_ = navigator;
}

// ---- bootstrap

namespace {

QCoro::Task<> catchInto(QCoro::Task<> work, std::shared_ptr<std::exception_ptr> storage,
                        std::shared_ptr<std::exception_ptr> other) {
  try {
    co_await work;
  } catch (const SessionStorageUnavailableException&) {
    if (!*storage) *storage = std::current_exception();
  } catch (...) {
    if (!*other) *other = std::current_exception();
  }
}

}  // namespace

QCoro::Task<> QuorvaleAppState::runBootstrap(QPointer<QuorvaleAppState> self) {
  auto storage = std::make_shared<std::exception_ptr>();
  auto other = std::make_shared<std::exception_ptr>();
  std::vector<QCoro::Task<>> tasks;
  for (const auto& hydrate : self->seams_.hydrations) tasks.push_back(catchInto(hydrate(), storage, other));
  tasks.push_back(catchInto(self->auth_->hydrate(), storage, other));
  for (auto& task : tasks) {
    co_await task;
  }
  if (self && self->seams_.afterHydrations && !*storage && !*other) {
    auto applying = catchInto(self->seams_.afterHydrations(), storage, other);
    co_await applying;
  }
  if (*storage) {
    // Reported even when the root is gone: the store is unreadable either way.
    if (self) {
      self->report(*storage, "boot.sessionRead");
      self->showError(*storage, true);
    }
    co_return;
  }
  if (*other) std::rethrow_exception(*other);  // an uncaught error: reported as unhandled
  if (!self) co_return;
  self->routeFromAuthState();
}

void QuorvaleAppState::retryBootstrap() {
  bootError_ = nullptr;
  retryBootstraps_ = false;
  setPhase(AppPhase::bootstrap);
  kiv::async::detach(runBootstrap(QPointer<QuorvaleAppState>(this)));
}

QCoro::Task<> QuorvaleAppState::retryInit() {
  return initSdkAndProceed(QPointer<QuorvaleAppState>(this));
}

void QuorvaleAppState::retry() {
  if (retryBootstraps_) {
    retryBootstrap();
  } else {
    kiv::async::detach(retryInit());
  }
}

// ---- routing

void QuorvaleAppState::routeFromAuthState() {
  if (switching_) return;
  const auto* signedIn = std::get_if<EmailAuthSignedIn>(&auth_->state());
  if (signedIn == nullptr) {
    sessionAccount_.reset();
    if (!addingAccount_ && seams_.runtime->isInitialized()) {
      // Nobody is signed in any more: the last account's stream, pop-ups and dismisser stop
      // here instead of running on for an account that is gone. Outbox rows stay on disk.
      sessionStateSubscription_.cancel();
      seams_.notifications->signedOut();
      dismisser_->dispose();
      kiv::async::detach(ignoreFailure(seams_.runtime->dispose()));
    }
    setPhase(AppPhase::unauthenticated);
    return;
  }
  if (addingAccount_) {
    switch (addAccountRoute(signedIn->email, signedIn->verified, sessionAccount_)) {
      case AddAccountRoute::verifyEmail:
        setPhase(AppPhase::verifying);
        return;
      case AddAccountRoute::switchToNew:
        addingAccount_ = false;
        kiv::async::detach(switchFromRouting(QPointer<QuorvaleAppState>(this), signedIn->email));
        return;
      case AddAccountRoute::stayOnLogin:
        setPhase(AppPhase::unauthenticated);
        return;
    }
  }
  if (signedIn->verified) {
    if (phase_ == AppPhase::ready && sessionAccount_ && *sessionAccount_ != signedIn->email) {
      kiv::async::detach(switchFromRouting(QPointer<QuorvaleAppState>(this), signedIn->email));
      return;
    }
    // An account whose start was just refused is not started again while its sign-out runs,
    // and one whose start failed waits on the error screen for Retry.
    if (rejectedAccount_ == signedIn->email) return;
    if (phase_ == AppPhase::error && failedAccount_ == signedIn->email) return;
    if (phase_ != AppPhase::ready && !startInFlight_) {
      kiv::async::detach(initSdkAndProceed(QPointer<QuorvaleAppState>(this)));
    }
    return;
  }
  setPhase(AppPhase::verifying);
}

void QuorvaleAppState::startAddAccount() {
  addingAccount_ = true;
  showSignUp_ = false;
  showPasswordReset_ = false;
  rememberedEmail_.reset();
  rebuild();
  routeFromAuthState();
}

void QuorvaleAppState::cancelAddAccount() {
  addingAccount_ = false;
  rebuild();
  routeFromAuthState();
}

void QuorvaleAppState::rememberDraftEmail(const QString& text) {
  const QString t = text.trimmed();
  if (!t.isEmpty()) rememberedEmail_ = t;
}

void QuorvaleAppState::setShowSignUp(bool on, const QString& email) {
  rememberDraftEmail(email);
  showSignUp_ = on;
  rebuild();
}

void QuorvaleAppState::setShowPasswordReset(bool on, const QString& email) {
  rememberDraftEmail(email);
  showPasswordReset_ = on;
  rebuild();
}

void QuorvaleAppState::passwordResetDone(const QString& email) {
  showPasswordReset_ = false;
  showSignUp_ = false;
  rememberedEmail_ = email;
  rebuild();
  seams_.screens->showSnackBar(strings()->resetPasswordUpdated());
}

// ---- session start

namespace {

// Names of the first rooms for the call screens; failures leave the cache as it is.
QCoro::Task<> warmCallNames(std::shared_ptr<SessionRuntime> runtime) {
  try {
    auto listing = runtime->listRooms();
    auto rooms = co_await listing;
    for (const auto& room : rooms) {
      const QString name = room.name ? QString::fromStdString(*room.name).trimmed() : QString();
      if (!name.isEmpty()) kiv::messenger::CallNameCache::put(room.id, name);
    }
  } catch (...) {
  }
}

// Hands the language on screen to the session, which tells the server; installed at each
// session start.
class RuntimeLocaleSink final : public LocaleSink {
 public:
  RuntimeLocaleSink(std::shared_ptr<SessionRuntime> runtime, QPointer<LocaleController> locale)
      : runtime_(std::move(runtime)), locale_(std::move(locale)) {}
  QCoro::Task<> pushUiLocale() override {
    if (!locale_ || !runtime_->isInitialized()) co_return;
    runtime_->updateLocale(kiv::messenger::KivMessengerLocale(appScopeLocale(locale_->preference())));
  }

 private:
  std::shared_ptr<SessionRuntime> runtime_;
  QPointer<LocaleController> locale_;
};

QCoro::Task<> syncQuietly(QPointer<QuorvaleAppState> self) {
  auto syncing = QuorvaleAppState::syncContactsAcrossAccounts(self);
  auto ignored = co_await syncing;
  (void)ignored;
}

}  // namespace

QCoro::Task<> QuorvaleAppState::initSdkAndProceed(QPointer<QuorvaleAppState> self) {
  if (!self || self->startInFlight_) co_return;
  // A switch that finds this start in flight waits for this.
  kiv::async::Completion<void> ended;
  self->startEnded_ = ended;
  std::exception_ptr escaped;
  try {
    auto starting = runSessionStart(self);
    co_await starting;
  } catch (...) {
    escaped = std::current_exception();
  }
  ended.complete();
  if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<> QuorvaleAppState::runSessionStart(QPointer<QuorvaleAppState> self) {
  self->startInFlight_ = true;
  self->failedAccount_.reset();
  self->bootError_ = nullptr;
  if (self->phase_ != AppPhase::bootstrap) {
    self->phase_ = AppPhase::bootstrap;
    Q_EMIT self->phaseChanged(AppPhase::bootstrap);
  }
  self->rebuild();
  const std::uint64_t epoch = ++self->sessionEpoch_;
  auto runtime = self->seams_.runtime;
  std::exception_ptr failure;
  try {
    if (self->seams_.probe) self->seams_.probe();
    auto calls = self->seams_.newCallsFeature ? self->seams_.newCallsFeature() : nullptr;
    auto theme = self->seams_.bundle ? self->seams_.bundle() : kiv::messenger::KivMessengerThemePtr{};
    const LocalePreference preference =
        self->seams_.locale ? self->seams_.locale->preference() : LocalePreference::system;
    // The session speaks the language on screen; the server is told the same.
    kiv::messenger::KivMessengerLocale locale(appScopeLocale(preference));
    auto initialising = kiv::async::withTimeout(
        *self->scheduler_, self->seams_.initLimit,
        runtime->init(unowned<kiv::messenger::AuthTokenProvider>(self->auth_), calls, locale, theme));
    co_await initialising;
    if (!self) co_return;
    if (self->seams_.attachmentCacheLimit)
      runtime->setAttachmentCacheLimitBytes(self->seams_.attachmentCacheLimit());
    self->sessionAccount_ = self->auth_->signedInEmail();
    self->listenToSessionState();
    // The session's profile goes into the roster; its failures change nothing.
    if (auto session = runtime->sessionOrNull()) {
      std::optional<QString> name;
      std::optional<QString> avatar;
      if (session->displayName) name = QString::fromStdString(*session->displayName);
      if (session->avatarUrl) avatar = QString::fromStdString(*session->avatarUrl);
      auto caching = ignoreFailure(self->auth_->cacheActiveProfile(name, avatar));
      co_await caching;
      if (!self) co_return;
    }
    kiv::async::detach(self->auth_->backfillDeviceInfo());
    kiv::async::detach(warmCallNames(runtime));
    self->seams_.notifications->attachStream(*runtime);
    QPointer<QuorvaleAppState> weak = self;
    self->seams_.notifications->setRoomOpenAction(
        [weak](std::int64_t roomId, std::optional<QString> eventId) {
          if (!weak) return;
          TapData data{{QStringLiteral("type"), QStringLiteral("message")},
                       {QStringLiteral("roomId"), QString::number(roomId)}};
          if (eventId) data[QStringLiteral("matrixEventId")] = *eventId;
          weak->handleNotificationTapData(data);
        });
    self->dismisser_->attach([runtime](auto fn) { return runtime->listenEvents(std::move(fn)); });
    self->bootError_ = nullptr;
    self->setPhase(AppPhase::ready);
    // From now on a language the user chooses reaches this session and the server.
    if (self->seams_.locale) {
      self->seams_.locale->setSink(std::make_shared<RuntimeLocaleSink>(runtime, self->seams_.locale));
    }
    // The server's idea of the account's language; failures leave the preference as it is.
    std::optional<QString> serverLocale;
    bool answered = false;
    try {
      auto asking = runtime->myUiLocale();
      auto awaited = co_await asking;
      serverLocale = std::move(awaited);
      answered = true;
    } catch (...) {
    }
    if (!self) co_return;
    // A switch took over while the answer was on its way: the rest belonged to the old session.
    if (self->sessionEpoch_ != epoch) co_return;
    if (answered && self->seams_.locale) {
      auto adopting = self->seams_.locale->adoptFromServer(serverLocale);
      co_await adopting;
      if (!self || self->sessionEpoch_ != epoch) co_return;
    }
    self->seams_.afterNextFrame([self, epoch] {
      if (self && self->sessionEpoch_ == epoch && self->phase_ == AppPhase::ready)
        self->afterFirstFrame();
    });
    kiv::async::detach(syncQuietly(self));
    if (self->seams_.bootstrapUpdates) self->seams_.bootstrapUpdates();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->sessionEpoch_ != epoch) co_return;
  self->startInFlight_ = false;
  if (!failure) co_return;
  if (isAuthRejection(failure)) {
    self->rejectedAccount_ = self->auth_->signedInEmail();
    kiv::async::detach(onSessionExpired(self));
    co_return;
  }
  self->failedAccount_ = self->auth_->signedInEmail();
  self->report(failure, "boot");
  // An init that ran out of time must not go on behind the error screen.
  auto disposing = ignoreFailure(runtime->dispose());
  co_await disposing;
  if (!self) co_return;
  self->showError(failure, false);
}

void QuorvaleAppState::listenToSessionState() {
  sessionStateSubscription_.cancel();
  expiryHandled_ = false;
  QPointer<QuorvaleAppState> self(this);
  sessionStateSubscription_ = seams_.runtime->listenSessionState([self](MessengerSessionState s) {
    if (!self || s != MessengerSessionState::expired || self->expiryHandled_) return;
    self->expiryHandled_ = true;
    kiv::async::detach(onSessionExpired(self));
  });
}

QCoro::Task<> QuorvaleAppState::onSessionExpired(QPointer<QuorvaleAppState> self) {
  if (!self) co_return;
  std::exception_ptr signOutFailure;
  try {
    auto signingOut = self->auth_->signOut();
    co_await signingOut;
  } catch (...) {
    signOutFailure = std::current_exception();
  }
  if (!self) co_return;
  self->expiryHandled_ = false;
  if (!self->rejectedAccount_) co_return;
  const QString rejected = *std::exchange(self->rejectedAccount_, std::nullopt);
  if (signOutFailure && self->auth_->signedInEmail() == rejected) {
    // The refused account could not be signed out: starting it again would be refused again,
    // without end. It waits on the error screen for Retry.
    self->failedAccount_ = rejected;
    self->showError(signOutFailure, false);
    co_return;
  }
  self->routeFromAuthState();
}

void QuorvaleAppState::afterFirstFrame() {
  QPointer<QuorvaleAppState> self(this);
  if (auto invite = std::exchange(pendingInvite_, std::nullopt))
    kiv::async::detach(processInvite(self, *invite));
  if (!self) return;
  if (auto link = std::exchange(pendingIdentityLink_, std::nullopt))
    kiv::async::detach(processIdentityLink(self, *link));
  if (!self) return;
  if (auto tap = std::exchange(pendingTap_, std::nullopt)) handleNotificationTapData(*tap);
  if (self && navigator_) seams_.screens->showPendingAnnouncements(*navigator_);
}

// ---- switching and removal

QCoro::Task<> QuorvaleAppState::switchAccount(QPointer<QuorvaleAppState> self, QString email,
                                              bool alreadyActive) {
  if (!self || self->switching_) co_return;
  self->switching_ = true;
  Q_EMIT self->switchingChanged(true);
  self->rebuild();
  std::exception_ptr failure;
  try {
    // The cover must be on screen before the old session goes.
    kiv::async::Completion<void> painted;
    self->seams_.afterNextFrame([painted]() mutable { painted.complete(); });
    co_await painted;
    if (!self) co_return;
    // A start still in flight: one that is past the runtime's init is only waiting for the
    // server's language and is dropped; one still initialising is waited for, since init and
    // dispose must not overlap.
    if (self->startInFlight_ && self->phase_ == AppPhase::ready) {
      ++self->sessionEpoch_;
      self->startInFlight_ = false;
    }
    while (self->startInFlight_) {
      auto ending = self->startEnded_;
      co_await ending;
      if (!self) co_return;
    }
    self->sessionStateSubscription_.cancel();
    self->expiryHandled_ = false;
    // The old session's screens go before its runtime: nothing on screen may reach it after.
    self->setPhase(AppPhase::bootstrap);
    auto runtime = self->seams_.runtime;
    auto disposing = ignoreFailure(runtime->dispose());
    co_await disposing;
    if (!self) co_return;
    self->sessionAccount_.reset();
    if (!alreadyActive) {
      auto preparing = self->auth_->prepareSwitch(email);
      co_await preparing;
      if (!self) co_return;
    }
    self->switching_ = false;
    auto starting = initSdkAndProceed(self);
    co_await starting;
    if (!self) co_return;
    if (self->switching_) {
      self->switching_ = false;
      Q_EMIT self->switchingChanged(false);
      self->rebuild();
    } else {
      Q_EMIT self->switchingChanged(false);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (self && self->switching_) {
    self->switching_ = false;
    Q_EMIT self->switchingChanged(false);
    self->rebuild();
    // The old session is gone (or going): never back to its shell. Routing starts the account
    // that is still signed in, whose own failure shows the error phase with Retry.
    if (self->phase_ == AppPhase::ready) self->setPhase(AppPhase::bootstrap);
    self->routeFromAuthState();
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> QuorvaleAppState::switchAccountFromShell(QPointer<QuorvaleAppState> self,
                                                       QString email) {
  if (!self) co_return;
  auto strings = self->strings();
  auto screens = self->seams_.screens;
  std::exception_ptr failure;
  try {
    auto switching = switchAccount(self, email, false);
    co_await switching;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  self->report(failure, "accountSwitch");
  screens->showSnackBar(strings->switchAccountFailed());
}

QCoro::Task<> QuorvaleAppState::switchFromRouting(QPointer<QuorvaleAppState> self, QString email) {
  try {
    auto switching = switchAccount(self, email, true);
    co_await switching;
  } catch (...) {
    if (self) self->report(std::current_exception(), "accountSwitch");
  }
}

QCoro::Task<> QuorvaleAppState::removeAccount(QPointer<QuorvaleAppState> self, QString email) {
  if (!self) co_return;
  if (self->seams_.forgetContacts) {
    auto forgetting = self->seams_.forgetContacts(email);
    co_await forgetting;
    if (!self) co_return;
  }
  auto removing = self->auth_->removeAccount(email);
  auto ignored = co_await removing;
  (void)ignored;
}

QCoro::Task<std::vector<std::int64_t>> QuorvaleAppState::syncContactsAcrossAccounts(
    QPointer<QuorvaleAppState> self) {
  std::vector<std::int64_t> none;
  if (!self || self->phase_ != AppPhase::ready || !self->seams_.syncContacts) co_return none;
  const auto email = self->auth_->signedInEmail();
  if (!email) co_return none;
  std::exception_ptr failure;
  try {
    auto syncing = self->seams_.syncContacts(*email);
    auto added = co_await syncing;
    co_return added;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->report(failure, "contactSync");
  co_return none;
}

// ---- links and taps

void QuorvaleAppState::handleInviteUri(const QUrl& uri) {
  if (auto deal = kiv::messenger::KivMessenger::crmDealIdFromUri(uri)) {
    handleNotificationTapData({{QStringLiteral("type"), QStringLiteral("crm.next_step.overdue")},
                               {QStringLiteral("dealId"), QString::number(*deal)}});
    return;
  }
  if (seams_.parseIdentityLink) {
    if (auto request = seams_.parseIdentityLink(uri)) {
      if (phase_ == AppPhase::ready) {
        kiv::async::detach(processIdentityLink(QPointer<QuorvaleAppState>(this), *request));
      } else {
        pendingIdentityLink_ = *request;
      }
      return;
    }
  }
  if (seams_.parseInvite) {
    if (auto invite = seams_.parseInvite(uri); invite && (invite->inviterId || invite->trustToken)) {
      if (phase_ == AppPhase::ready) {
        kiv::async::detach(processInvite(QPointer<QuorvaleAppState>(this), *invite));
      } else {
        pendingInvite_ = *invite;
      }
    }
  }
}

void QuorvaleAppState::handleNotificationTapData(const TapData& data) {
  try {
    if (auto deal = dealIdFromPushData(data)) {
      if (phase_ != AppPhase::ready) {
        pendingTap_ = data;
      } else if (navigator_) {
        seams_.screens->openDeal(*navigator_, *deal);
      }
      return;
    }
    const auto room = roomIdFromPushData(data);
    if (!room) return;
    const auto eventId = eventIdFromPushData(data);
    const auto threadRoot = threadRootFromPushData(data);
    if (phase_ != AppPhase::ready) {
      pendingTap_ = data;
      return;
    }
    if (!threadRoot) {
      if (!ExternalChatOpener::open(*room, eventId) && navigator_)
        seams_.screens->openChatRoom(*navigator_, *room, eventId, !eventId.has_value());
      return;
    }
    if (!navigator_) return;
    if (!ExternalChatOpener::open(*room, std::nullopt))
      seams_.screens->openChatRoom(*navigator_, *room, std::nullopt, true);
    if (navigator_) seams_.screens->openThreadRoute(*navigator_, *room, *threadRoot);
  } catch (...) {
    // A tap that cannot be followed is dropped.
  }
}

QCoro::Task<> QuorvaleAppState::processInvite(QPointer<QuorvaleAppState> self, InviteLink link) {
  try {
    if (!self) co_return;
    std::optional<std::int64_t> user = link.inviterId;
    if (link.trustToken && self->seams_.redeemTrustToken) {
      auto redeeming = self->seams_.redeemTrustToken(*link.trustToken);
      auto redeemed = co_await redeeming;
      if (!self) co_return;
      if (redeemed) user = redeemed;
    }
    if (!user) co_return;
    if (auto session = self->seams_.runtime->sessionOrNull()) {
      if (session->messengerUserId == *user) co_return;  // one's own invite
    }
    auto creating = self->seams_.runtime->createDirect(*user);
    const std::int64_t roomId = co_await creating;
    if (!self || !self->navigator_) co_return;
    self->seams_.screens->openChatRoom(*self->navigator_, roomId, std::nullopt, true);
  } catch (...) {
    // An invite that cannot be followed ends silently.
  }
}

QString QuorvaleAppState::identityLinkReasonText(const QString& reason, const QString& product,
                                                 const QuorvaleL10n& s) {
  if (reason == QStringLiteral("link_email_account_required")) return s.identityLinkEmailRequired();
  if (reason == QStringLiteral("link_already_linked")) return s.identityLinkAlreadyLinkedElsewhere();
  if (reason == QStringLiteral("link_other_account_linked")) return s.identityLinkOtherLinked(product);
  if (reason == QStringLiteral("link_invalid"))
    return product.isEmpty() ? s.identityLinkExpired() : s.identityLinkExpiredNamed(product);
  return s.identityLinkFailed();
}

QCoro::Task<> QuorvaleAppState::processIdentityLink(QPointer<QuorvaleAppState> self,
                                                    IdentityLinkRequest request) {
  if (!self || !self->seams_.previewIdentityLink || !self->seams_.confirmIdentityLink) co_return;
  auto strings = self->strings();
  auto screens = self->seams_.screens;
  QString product;
  std::exception_ptr failure;
  try {
    auto previewing = self->seams_.previewIdentityLink(request.code);
    IdentityLinkPreview preview = co_await previewing;
    if (!self) co_return;
    product = preview.productDisplayName;
    if (preview.alreadyLinkedToMe) {
      screens->showSnackBar(strings->identityLinkAlreadyLinked(product));
      co_return;
    }
    if (!self->navigator_) co_return;
    const QString name = preview.externalDisplayName.value_or(QString()).trimmed();
    const QString text = name.isEmpty() ? strings->identityLinkTextUnnamed(product)
                                        : strings->identityLinkTextNamed(product, name);
    auto asking = screens->confirmIdentityLink(strings->identityLinkTitle(product), text,
                                               strings->identityLinkCancel(),
                                               strings->identityLinkConfirm());
    const bool yes = co_await asking;
    if (!self || !yes) co_return;
    auto confirming = self->seams_.confirmIdentityLink(request.code);
    co_await confirming;
    if (!self) co_return;
    screens->showSnackBar(strings->identityLinkLinked(product));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self) co_return;
  QString reason;
  try {
    std::rethrow_exception(failure);
  } catch (const kiv::proto::InvalidTokenException& e) {
    reason = QString::fromStdString(e.reason);
  } catch (...) {
  }
  screens->showSnackBar(identityLinkReasonText(reason, product, *strings));
}

QCoro::Task<> QuorvaleAppState::reconcileRoomNotifications(QPointer<QuorvaleAppState> self) {
  try {
    if (!self || self->phase_ != AppPhase::ready) co_return;
    auto listing = self->seams_.runtime->listRooms();
    auto rooms = co_await listing;
    if (!self) co_return;
    auto reconciling = self->dismisser_->reconcile(std::move(rooms));
    co_await reconciling;
  } catch (...) {
  }
}

void QuorvaleAppState::onApplicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) return;
  kiv::async::detach(reconcileRoomNotifications(QPointer<QuorvaleAppState>(this)));
}

}  // namespace quorvale
