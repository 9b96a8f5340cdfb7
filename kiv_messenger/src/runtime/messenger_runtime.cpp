/*
 * Builds, runs and takes down one messenger session at a time. runInit creates the client, then
 * the session manager, event bus and facades around it, opens the session, and afterwards the
 * offline cache and outbox; runDispose takes them down in an order that stops users of a part
 * before the part itself. Two guards protect work that resumes after a wait: the alive token tells
 * whether the runtime still exists, and the epoch whether the session is still the one the work
 * began in. Accessors throw a state error for a part that is absent, and the lambdas given to the
 * parts look things up through the runtime when called.
 */
#include "runtime/messenger_runtime.h"

#include <utility>

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include "async/detach.h"
#include "async/errors.h"
#include "bots/kiv_messenger_bots.h"
#include "cache/messenger_cache_store.h"
#include "client/client.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "contacts/kiv_messenger_contacts.h"
#include "contacts/kiv_messenger_teams.h"
#include "crm/crm_rpc.h"
#include "integrations/kiv_messenger_integrations.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/link_previews.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_sender.h"
#include "platform_admin/kiv_messenger_platform_admin.h"
#include "pulse/kiv_messenger_pulse.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/app_visibility.h"
#include "runtime/qt_app_lifecycle.h"
#include "session/auth_retry.h"
#include "session/auth_token_store.h"
#include "settings/kiv_messenger_settings.h"
#include "stickers/kiv_messenger_stickers.h"
#include "ui/relative_time.h"
#include "util/redact.h"
#include "utils/secure_key_value_store.h"

namespace kiv::messenger {

// The QtInfoMsg threshold leaves debug messages of this category off unless logging rules enable
// them.
Q_LOGGING_CATEGORY(lcRuntime, "kiv.messenger.runtime", QtInfoMsg)

namespace {

using S = MessengerSessionState;

// A failure's text for the log, with credential values masked.
QString logText(std::exception_ptr error) {
  // Rethrowing is the portable way to read what an exception_ptr holds, so the pointer must not be
  // null. Anything not derived from std::exception ends in the fixed text below.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(redactSecrets(e.what()));
  } catch (...) {
  }
  return QStringLiteral("unknown failure");
}

// Begins with a space because missing() puts the class name directly in front of it.
constexpr const char* kMissingSuffix =
    " отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

std::string missing(const char* className) {
  return std::string(className) + kMissingSuffix;
}

const char* missingSessionManagerText() {
  // The same text as KivMessenger::kNoSessionManager; change both together, or the facade and the
  // runtime will report one condition in two ways.
  return "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() "
         "уже отработал.";
}

const char* missingSessionText() {
  return "MessengerSession отсутствует. Вероятно, init() ещё не завершился, token истёк, или "
         "session manager в expired-стейте. Подпишись на sessionStateStream() для UI.";
}

const char* missingClientText() {
  return "KivMessenger.init() не вызывался. Порядок подключения: "
         "KivMessenger.configureErrorReporter() при старте приложения, KivMessenger.init() "
         "после входа в аккаунт, KivMessenger.dispose() перед сменой аккаунта.";
}

// Hands reports to the reporter the application installed, whenever it was installed; the
// session's parts keep this one so a later configureErrorReporter reaches them too.
class ForwardingReporter final : public ErrorReporter {
 public:
  // The target is a slot that holds the reporter, not the reporter itself: replacing the slot's
  // content redirects this object without touching those who hold it.
  explicit ForwardingReporter(std::weak_ptr<std::shared_ptr<ErrorReporter>> target)
      : target_(std::move(target)) {}

  void report(std::exception_ptr error, const ErrorTags& tags) override {
    if (auto r = current()) {
      // A reporter that throws must not turn the reporting of one failure into a second one for
      // the caller, who is often already in error handling.
      try {
        r->report(std::move(error), tags);
      } catch (...) {
      }
    }
  }
  void reportMessage(const std::string& message, const ErrorTags& tags) override {
    if (auto r = current()) {
      try {
        r->reportMessage(message, tags);
      } catch (...) {
      }
    }
  }

 private:
  // Gives null in two cases, when the slot has gone with the runtime and when the slot is empty.
  // Both drop the report silently. The returned copy keeps the reporter alive during the call even
  // if it is replaced meanwhile.
  std::shared_ptr<ErrorReporter> current() const {
    auto slot = target_.lock();
    return slot ? *slot : nullptr;
  }
  std::weak_ptr<std::shared_ptr<ErrorReporter>> target_;
};

// The platform's lifecycle binding, made on first use once a GUI application exists.
QtAppLifecycle* platformLifecycle() {
  // QPointer turns null when the binding is destroyed, so a later call makes a new one if an
  // application exists then.
  static QPointer<QtAppLifecycle> lifecycle;
  if (!lifecycle) {
    if (qGuiApp == nullptr) return nullptr;
    lifecycle = new QtAppLifecycle(AppVisibility::instance(), qGuiApp);
  }
  return lifecycle;
}

// Without a GUI application the subscription is empty and fn is never called.
async::Subscription observePlatformLifecycle(std::function<void(const AppLifecycleState&)> fn) {
  QtAppLifecycle* lifecycle = platformLifecycle();
  if (lifecycle == nullptr) return {};
  return lifecycle->observe(std::move(fn));
}

// Qt gives an empty path when it finds no location. It becomes nullopt, which openOfflineCache
// takes as a session without cache and outbox.
std::optional<QString> platformAppSupportDirectory() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (dir.isEmpty()) return std::nullopt;
  return dir;
}

// The outbox's messages go through the message adapter and its CRM activities through the CRM
// adapter, each with its one auth retry: a queued activity is sent exactly as a direct one.
OutboxCalls outboxCallsOverAdapter(const std::shared_ptr<rpc::Client>& client,
                                   SessionManagerLookup lookup,
                                   std::function<MessengerCacheStore*()> cacheStore) {
  // The lookup is copied here and moved into the CRM adapter afterwards; with the order reversed
  // the message adapter would get an empty function.
  OutboxCalls calls =
      outboxMessageCallsThrough(std::make_shared<ClientMessagesRpc>(client, lookup));
  calls.sendCrmActivity =
      CrmRpc(client, CrmRpc::Lookups{.sessionManager = std::move(lookup),
                                     .cacheStore = std::move(cacheStore)})
          .outboxSender();
  return calls;
}

}  // namespace

// The forwarder is built from reporterSlot, and members are initialised in the order of
// declaration, so the slot must stay first. The forwarder holds the slot weakly, so one kept by a
// session part does not keep the slot alive.
struct MessengerRuntime::Shared {
  std::shared_ptr<std::shared_ptr<ErrorReporter>> reporterSlot =
      std::make_shared<std::shared_ptr<ErrorReporter>>();
  std::shared_ptr<ErrorReporter> forwarder =
      std::make_shared<ForwardingReporter>(std::weak_ptr(reporterSlot));
};

// Creating the binding is the whole effect. Before the GUI application exists nothing happens, and
// a later call can still succeed.
void MessengerRuntime::bindApplicationState() {
  platformLifecycle();
}

MessengerRuntime& MessengerRuntime::instance() {
  // Never destroyed: screens and callbacks may still reach it while the process exits.
  static auto* runtime = new MessengerRuntime();
  return *runtime;
}

// Fills the gaps in the options once, so later code can call lifecycleObservers and
// appSupportDirectory without checking them. The scheduler is read from options_ because the
// parameter has been moved from by then, which requires options_ to be initialised before
// scheduler_. An instance given its own lifecycleObservers does not create the platform binding
// here.
MessengerRuntime::MessengerRuntime(MessengerRuntimeOptions options)
    : options_(std::move(options)),
      scheduler_(options_.scheduler != nullptr ? options_.scheduler : &async::Scheduler::real()),
      shared_(std::make_shared<Shared>()) {
  if (!options_.lifecycleObservers) {
    // Follow the platform from now on: a session opening in an unfocused window must not
    // count as seen by the user.
    bindApplicationState();
    options_.lifecycleObservers = observePlatformLifecycle;
  }
  if (!options_.appSupportDirectory) options_.appSupportDirectory = platformAppSupportDirectory;
  // The event bus runs on the runtime's clock unless its options name another, so a test that
  // supplies one scheduler drives both.
  if (options_.eventBus.scheduler == nullptr) options_.eventBus.scheduler = scheduler_;
}

MessengerRuntime::~MessengerRuntime() {
  // Nothing can be awaited here: stop what runs and let the parts end with their owners.
  lifetime_.end();
  // Ending the lifetime turns the alive tokens false, and the new epoch marks the session as over
  // for work that compares it.
  ++epoch_;
  // Handles end before the parts they reach, as in dispose.
  liveness_.reset();
  // The subscriptions and timers go before the parts, because their callbacks use a bare pointer
  // to the runtime and reach the outbox and event bus.
  lifecycleRegistration_.cancel();
  connectionSubscription_.cancel();
  eventSubscription_.cancel();
  streamReconnectTimer_.cancel();
  presenceTimer_.reset();
  // The outbox works on rows in the cache store, so it must go first.
  outbox_.reset();
  cacheStore_.reset();
  eventBus_.reset();
  // Others may still hold the manager (the calls feature, a call in flight): once disposed,
  // its init and refreshes stop at their next step instead of reaching the freed client.
  if (sessionManager_) sessionManager_->dispose();
  sessionManager_.reset();
  // Closed explicitly because others may still share the client; dropping the runtime's reference
  // alone would not end its connection.
  if (client_) client_->close();
  client_.reset();
}

// --- init ------------------------------------------------------------------------------------

QCoro::Task<> MessengerRuntime::init(std::shared_ptr<AuthTokenProvider> authProvider,
                                     std::shared_ptr<MessengerCallsFeature> callsFeature,
                                     KivMessengerLocale locale, KivMessengerThemePtr theme) {
  // The work is a static coroutine that gets the runtime as a pointer together with an alive
  // token. After each wait it can test the token before it touches the pointer, which a member
  // coroutine could easily forget.
  return runInit(this, lifetime_.watch(), std::move(authProvider), std::move(callsFeature),
                 std::move(locale), std::move(theme));
}

// Until the first wait everything runs inside the call to init, as QCoro tasks start at once; on a
// runtime without a session the facades therefore exist when init returns its task, though the
// session is not open yet. If opening the session fails, the exception reaches the caller and
// client_ stays set, so the next init disposes the remains first.
QCoro::Task<> MessengerRuntime::runInit(MessengerRuntime* self, async::Alive alive,
                                        std::shared_ptr<AuthTokenProvider> authProvider,
                                        std::shared_ptr<MessengerCallsFeature> callsFeature,
                                        KivMessengerLocale locale, KivMessengerThemePtr theme) {
  // The Russian relative-time phrases of chat rows and bubbles.
  registerRelativeTimeLocales();
  // A second init replaces the running session. A failure from the dispose is rethrown here and
  // ends this init, but only after the old parts are gone and client_ is null, so another init
  // starts directly.
  if (self->client_) {
    auto disposing = runDispose(self, alive);
    co_await disposing;
    if (!alive) co_return;
  }
  // Must be read after the dispose above, which raises the epoch. Read before it, the value would
  // be out of date and the checks below would end this init early.
  const std::uint64_t epoch = self->epoch_;

  // A new object for each session: handles made by the bound accessors carry it, so those of an
  // earlier session do not come back to life with this one.
  self->liveness_ = std::make_shared<const SessionLiveness>();
  self->client_ = std::make_shared<rpc::Client>(
      rpc::ClientOptions{.connectionTimeout = kConnectionTimeout,
                         .baseUrl = self->options_.baseUrl,
                         .scheduler = self->scheduler_,
                         .tlsConfiguration = self->options_.tlsConfiguration});
  self->updateTheme(std::move(theme));
  self->locale_ = std::move(locale);
  // Derived once here, from the same address the client uses.
  self->hooksBaseUrl_ = hooksBaseUrlFor(self->serverBaseUrl());

  // The session manager and the stream reach this session's client only, and only while it
  // lives: a runtime destroyed mid-init leaves them failing with the state error.
  std::weak_ptr<rpc::Client> weakClient = self->client_;
  // A store from the options replaces the secure one, for example in tests.
  auto keyValues = self->options_.keyValueStore ? self->options_.keyValueStore
                                                : std::make_shared<SecureKeyValueStore>();
  self->sessionManager_ = MessengerSessionManager::attach(
      std::move(authProvider), weakClient,
      [self, alive](MessengerSessionState state) {
        if (alive) self->publishState(state);
      },
      std::make_shared<SecureAuthTokenStore>(std::move(keyValues)), self->shared_->forwarder,
      self->scheduler_);

  // The callback below captures the reporter itself and not the runtime, so a late bus error can
  // be reported without an alive check.
  auto reporter = self->shared_->forwarder;
  self->eventBus_ = MessengerEventBus::attach(
      self->client_->messenger,
      [weakClient](proto::Json args) {
        // The client is locked on each opening of the stream, so a reconnect after dispose fails
        // with a state error and does not reach a closed session's client.
        auto client = weakClient.lock();
        if (!client) throw async::StateError("Client is closed");
        return client->rpc().callStreamingEndpoint<proto::MessengerEvent>(
            "messenger", "userEventStream", std::move(args));
      },
      [reporter](std::exception_ptr error) { reportEventBusError(*reporter, std::move(error)); },
      [self, alive](std::exception_ptr) {
        if (alive) self->onStreamAuthError();
      },
      self->sessionStateController_, self->options_.eventBus);

  // The lookups are functions because the answers change: each is evaluated when a request needs
  // it, and checks alive before it uses the runtime pointer.
  self->rooms_ = KivMessengerRooms::attach(
      self->client_, *self->eventBus_,
      {.sessionManager = [self, alive] {
         if (!alive) throw async::StateError(missingSessionManagerText());
         return self->sessionManager();
       },
       .client = [self, alive] {
         if (!alive) throw async::StateError(missingClientText());
         return self->sharedClient();
       },
       .reportError = [self, alive](std::exception_ptr e,
                                    const ErrorTags& tags) {
         if (alive) self->reportError(std::move(e), tags);
       },
       .scheduler = self->scheduler_,
       .myMatrixUserId = [self, alive]() -> std::string {
         // Unlike the lookups above this one does not throw: without a runtime or a session the id
         // is empty.
         if (!alive) return {};
         const auto session = self->sessionOrNull();
         return session ? session->matrixUserId : std::string();
       }});

  self->settings_ = KivMessengerSettings::attach(
      self->client_,
      [self, alive] {
        if (!alive) throw async::StateError(missingSessionManagerText());
        return self->sessionManager();
      },
      *self->scheduler_);
  // Calls no server either; the integrations page reaches the session through it.
  self->integrations_ = KivMessengerIntegrations::attach(self->client_);

  // The sticker packs: from the client alone, calling no server until asked.
  self->stickers_ = KivMessengerStickers::attach(self->client_, [self, alive] {
    if (!alive) throw async::StateError(missingSessionManagerText());
    return self->sessionManager();
  });

  // Call no server; each request looks up the session manager when it runs. Bot
  // administration, platform administration, own bots, the bot catalog, then Pulse.
  self->botsAdmin_ = KivMessengerBotsAdmin::attach(self->client_);
  self->platformAdmin_ = KivMessengerPlatformAdmin::attach(self->client_);
  self->myBots_ = KivMessengerMyBots::attach(self->client_);
  self->botCatalog_ = KivMessengerBotCatalog::attach(self->client_);
  self->pulse_ = KivMessengerPulse::attach(self->client_);

  // Copied into contacts, teams and contact cards alike; each copy carries its own alive token.
  auto managerLookup = [self, alive] {
    if (!alive) throw async::StateError(missingSessionManagerText());
    return self->sessionManager();
  };
  KivMessengerContacts::Environment contactsEnv;
  contactsEnv.scheduler = self->scheduler_;
  // Null once the runtime or the rooms facade is gone, so contacts must be ready to work without
  // rooms.
  contactsEnv.rooms = [self, alive]() -> KivMessengerRooms* {
    return alive ? self->rooms_.get() : nullptr;
  };
  self->contacts_ =
      KivMessengerContacts::attach(self->client_, managerLookup, std::move(contactsEnv));
  self->teams_ = KivMessengerTeams::attach(self->client_, managerLookup);

  // One preview store per session; the bubbles share it.
  self->linkPreviews_ = std::make_shared<LinkPreviewStore>(
      std::make_shared<ClientLinkPreviewRpc>(self->client_,
                                             [self, alive] {
                                               if (!alive)
                                                 throw async::StateError(
                                                     missingSessionManagerText());
                                               return self->sessionManager();
                                             }),
      *self->scheduler_);

  self->contactCards_ =
      KivMessengerContactCards::attach(self->client_, managerLookup, *self->scheduler_);

  // The runtime's own listener keeps the user event stream open for the whole session,
  // whatever screen listens or not, and keeps the incoming-request count current.
  self->eventSubscription_ =
      self->eventBus_->events().listen([self, alive](const proto::MessengerEvent& event) {
        // Dispose drops contacts_ before it cancels this subscription and waits in earlier steps,
        // so an event may still arrive when the facade is gone.
        if (!alive || !self->contacts_) return;
        if (event.eventType == proto::MessengerEventType::contactRequestChanged) {
          // The listener is synchronous and cannot await, so the refresh runs detached.
          async::detach(self->contacts_->refreshIncomingRequests());
        } else if (event.eventType == proto::MessengerEventType::contactMetaChanged) {
          self->contacts_->invalidateLabels();
        }
      });

  // Stored before attach, so if attach throws the feature still belongs to the runtime and the
  // next dispose releases it.
  self->callsFeature_ = std::move(callsFeature);
  if (self->callsFeature_) {
    MessengerCallsContext context;
    context.client = self->client_;
    // A plain pointer into the event bus. It holds because runDispose finishes the calls feature
    // before it removes the bus.
    context.events = &self->eventBus_->events();
    context.currentUserId = [self, alive]() -> std::int64_t {
      if (!alive) throw async::StateError(missingSessionText());
      return self->currentMessengerUserId();
    };
    context.sessionManager = [self, alive]() -> std::shared_ptr<MessengerSessionManager> {
      if (!alive) throw async::StateError(missingSessionManagerText());
      return self->sessionManager();
    };
    context.reporter = self->shared_->forwarder;
    context.scheduler = self->scheduler_;
    self->callsFeature_->attach(std::move(context));
  }

  // The local reference keeps the manager alive while its init runs, even if a dispose drops the
  // runtime's own meanwhile.
  auto manager = self->sessionManager_;
  auto opening = manager->init();
  co_await opening;
  // A dispose or another init during the wait has raised the epoch: if this call read 4 and the
  // runtime now says 5, it ends quietly and starts no timer or cache for a session that is not its
  // own.
  if (!alive || epoch != self->epoch_) co_return;

  // Comes after the session is open because the cache is chosen by the user id found in it.
  auto caching = openOfflineCache(self, alive, epoch);
  co_await caching;
  if (!alive || epoch != self->epoch_) co_return;

  // Not awaited: the task owns its arguments and swallows its failures, so a slow or failed call
  // does not hold up init.
  sendUiLocale(self->client_, self->locale_.languageCode().toStdString());
  self->sendHeartbeat();

  // The callback needs no alive check, since dispose and the destructor both destroy the timer.
  // Ticks in the background pass without a heartbeat, while the timer itself keeps running.
  self->presenceTimer_ = std::make_unique<async::Timer>(*self->scheduler_, [self] {
    if (self->isForeground_) self->sendHeartbeat();
  });
  self->presenceTimer_->startPeriodic(kPresencePeriod);

  // The flag allows one registration per session; runDispose cancels it and clears the flag, so
  // the next init registers again.
  if (!self->isObservingLifecycle_) {
    self->lifecycleRegistration_ =
        self->options_.lifecycleObservers([self, alive](const AppLifecycleState& state) {
          if (alive) self->didChangeAppLifecycleState(state);
        });
    self->isObservingLifecycle_ = true;
  }
  // No VoIP push token exists on the desktop: nothing to flush.
}

// Opens the store for the user of the current session, then builds the outbox over it. Each early
// return leaves both absent, which the rest of the runtime accepts: cacheStore_ and outbox_ are
// tested before use.
QCoro::Task<> MessengerRuntime::openOfflineCache(MessengerRuntime* self, async::Alive alive,
                                                 std::uint64_t epoch) {
  // Whatever fails here leaves the session without offline cache and outbox, nothing more.
  try {
    const std::optional<QString> dir = self->options_.appSupportDirectory();
    if (!dir || dir->isEmpty()) co_return;
    const std::optional<proto::MessengerSession> session = self->sessionOrNull();
    // Without a session there is no user id to open a store for.
    if (!session) co_return;
    // The server is part of the choice, so equal user ids on two servers do not lead to the same
    // namespace.
    const QString ns = cacheNamespaceFor(self->serverBaseUrl());
    auto opening = MessengerCacheStore::openForUser(*dir, ns, session->messengerUserId);
    std::unique_ptr<MessengerCacheStore> store = co_await opening;
    // The session ended while the store was opening. The store is closed here, as nobody else
    // knows of it, and must not be installed into the session that may have followed.
    if (!alive || epoch != self->epoch_) {
      if (store) {
        auto closing = store->close();
        co_await closing;
      }
      co_return;
    }
    if (!store) co_return;
    self->cacheStore_ = std::move(store);
    if (self->rooms_) self->rooms_->cacheStore = self->cacheStore_.get();

    auto reporter = self->shared_->forwarder;
    SessionManagerLookup lookup = [self, alive]() -> std::shared_ptr<MessengerSessionManager> {
      if (!alive) throw async::StateError(missingSessionManagerText());
      return self->sessionManager();
    };
    // The sender works on rows of *cacheStore_, so the store has to outlive it; dispose and the
    // destructor both remove the outbox first.
    self->outbox_ = std::make_unique<OutboxSender>(
        [reporter](std::exception_ptr error, const ErrorTags& tags) {
          reporter->report(std::move(error), tags);
        },
        outboxCallsOverAdapter(self->client_, std::move(lookup),
                               [self, alive]() -> MessengerCacheStore* {
                                 return alive ? self->cacheStore() : nullptr;
                               }),
        CacheOutboxRowStore::over(*self->cacheStore_),
        OutboxSenderOptions{.scheduler = self->scheduler_,
                            .attachmentDirectory = outboxAttachmentDirectory(*dir)});
    // Rows may be left from an earlier run, and the listener below reacts only to a change of
    // connection state, so the first attempt is started here.
    self->outbox_->kick();

    // A stream that is healthy again means the server is back: try the outbox at once.
    self->connectionSubscription_.cancel();
    // Starts from the present state, so a first report of healthy on an already healthy stream is
    // not taken for a recovery.
    self->lastConnectionHealthy_ =
        !self->eventBus_ || self->eventBus_->connectionState() == MessengerConnectionState::healthy;
    if (self->eventBus_) {
      self->connectionSubscription_ = self->eventBus_->connectionStateStream().listen(
          [self](const MessengerConnectionState& state) {
            const bool healthy = state == MessengerConnectionState::healthy;
            // Only the step from unhealthy to healthy counts: healthy, healthy gives no kick,
            // while a loss followed by healthy gives one.
            if (healthy && !self->lastConnectionHealthy_ && self->outbox_) self->outbox_->kick();
            self->lastConnectionHealthy_ = healthy;
          });
    }
  } catch (...) {
    // The session goes on without them; the log keeps why.
    qCWarning(lcRuntime).noquote() << "offline cache and outbox not opened:"
                                   << logText(std::current_exception());
  }
}

// --- dispose ---------------------------------------------------------------------------------

QCoro::Task<> MessengerRuntime::dispose() {
  // Also works without a session: the steps that need a part are skipped when it is null, and the
  // epoch still rises, which stops an init that is waiting.
  return runDispose(this, lifetime_.watch());
}

namespace {

// A task cannot carry an exception_ptr as its value (it keeps one for its own failure).
struct StepOutcome {
  std::exception_ptr error;
};

// Awaits one dispose step and gives its failure instead of throwing it.
QCoro::Task<StepOutcome> failureOf(QCoro::Task<> step) {
  // A failed step comes back as a value, so runDispose can go on to the next one. A null error
  // means success.
  StepOutcome outcome;
  try {
    co_await step;
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

// After each wait only alive is tested, not the epoch, because this coroutine has raised the epoch
// itself. When the runtime is destroyed during a wait, its destructor does the rest and the
// coroutine just ends.
QCoro::Task<> MessengerRuntime::runDispose(MessengerRuntime* self, async::Alive alive) {
  // Work started for this session checks the epoch and leaves the next one alone.
  ++self->epoch_;
  // Screens' handles end here, before any facade goes.
  self->liveness_.reset();
  // Nothing of this account is shown from memory from now on.
  MxcImageProvider::forgetAccount();
  // Every step runs even after a failure: a half-disposed runtime would keep its stream,
  // timers and socket and make every later init fail.
  std::exception_ptr first;
  // Reports each failure with the name of its step and keeps the first one for the rethrow at the
  // end. It is called only after the alive check, since it uses the runtime.
  auto note = [self, &first](std::exception_ptr error, const char* step) {
    if (!error) return;
    if (!first) first = error;
    self->reportError(error, {{"runtime.dispose", step}});
  };

  // Taken out of the member before the wait, so a dispose that overlaps this one does not end the
  // feature twice. The calls go first because they use the event stream, the client and the
  // session manager.
  if (auto calls = std::exchange(self->callsFeature_, nullptr)) {
    auto disposing = failureOf(calls->dispose());
    StepOutcome done = co_await disposing;
    if (!alive) co_return;
    note(done.error, "callsFeature");
  }

  // Listeners learn of the end before the facades are removed; code that reacts to this state may
  // still find them.
  self->publishState(S::uninitialised);
  self->shareSlot_.clear();
  if (self->isObservingLifecycle_) {
    self->lifecycleRegistration_.cancel();
    self->isObservingLifecycle_ = false;
  }

  // Cancelled before the outbox stops, or a stream recovering during the wait could kick a sender
  // that is being disposed.
  self->connectionSubscription_.cancel();
  // Before the cache store, which holds the rows the outbox works on.
  if (self->outbox_) {
    auto disposing = failureOf(self->outbox_->dispose());
    StepOutcome done = co_await disposing;
    if (!alive) co_return;
    note(done.error, "outbox");
    // The part is dropped whether or not its dispose failed, so a broken one does not stay behind
    // for the next session.
    self->outbox_.reset();
  }
  if (self->cacheStore_) {
    auto closing = failureOf(self->cacheStore_->close());
    StepOutcome done = co_await closing;
    if (!alive) co_return;
    note(done.error, "cacheStore");
    self->cacheStore_.reset();
  }
  if (self->rooms_) {
    auto disposing = failureOf(self->rooms_->dispose());
    StepOutcome done = co_await disposing;
    if (!alive) co_return;
    note(done.error, "rooms");
    self->rooms_.reset();
  }
  // These need no wait. For the ones handed out as shared pointers this drops only the runtime's
  // reference, and a caller may keep the object; those handed out by reference end here.
  self->settings_.reset();
  self->stickers_.reset();
  self->integrations_.reset();
  self->botsAdmin_.reset();
  self->platformAdmin_.reset();
  self->myBots_.reset();
  self->botCatalog_.reset();
  self->pulse_.reset();
  self->contacts_.reset();
  self->teams_.reset();
  self->linkPreviews_.reset();
  self->contactCards_.reset();

  self->presenceTimer_.reset();
  self->eventSubscription_.cancel();
  self->streamReconnectTimer_.cancel();

  // Follows the rooms and the calls feature, which use its events, and comes before the client,
  // which its stream runs on.
  if (self->eventBus_) {
    auto disposing = failureOf(self->eventBus_->dispose());
    StepOutcome done = co_await disposing;
    if (!alive) co_return;
    note(done.error, "eventBus");
    self->eventBus_.reset();
  }
  if (self->sessionManager_) {
    auto disposing = failureOf(self->sessionManager_->dispose());
    StepOutcome done = co_await disposing;
    if (!alive) co_return;
    note(done.error, "sessionManager");
    self->sessionManager_.reset();
  }

  // Clearing client_ is what tells the next init that nothing is left to dispose.
  if (auto client = std::exchange(self->client_, nullptr)) {
    try {
      client->close();
    } catch (...) {
      note(std::current_exception(), "client");
    }
  }
  // Pictures and refusals the closing screens met while the client still answered go as well:
  // the next account starts with none.
  MxcImageProvider::forgetAccount();
  // The caller gets only the first failure, and only when all steps have run; later ones are found
  // in the error reports.
  if (first) std::rethrow_exception(first);
}

// --- lifecycle, heartbeat, stream healing ----------------------------------------------------

void MessengerRuntime::didChangeAppLifecycleState(AppLifecycleState state) {
  // Without a bus there is no session and the change is ignored, so isForeground_ keeps its last
  // value.
  if (!eventBus_) return;
  eventBus_->onAppLifecycleChanged(state);
  // Only resumed counts as foreground. An inactive window, visible but without focus, stops the
  // periodic heartbeat too.
  const bool resumed = state == AppLifecycleState::resumed;
  if (resumed && outbox_) outbox_->kick();
  isForeground_ = resumed;
  if (resumed) {
    sendHeartbeat();
    if (eventBus_) eventBus_->forceReconnect();
  }
}

// Does nothing until a session exists, so callers need not check. The task is left to run on its
// own.
void MessengerRuntime::sendHeartbeat() {
  if (!client_ || !sessionManager_ || !sessionManager_->session()) return;
  heartbeat(client_, sessionManager_);
}

// Holds its own references to the client and the manager, so a dispose during the call frees
// neither. Failures are dropped, as a later heartbeat will try again.
QCoro::Task<> MessengerRuntime::heartbeat(std::shared_ptr<rpc::Client> client,
                                          std::shared_ptr<MessengerSessionManager> manager) {
  try {
    CallFn<void> call = [client] { return client->messenger.presenceHeartbeat(); };
    auto running = withAuthRetry<void>(std::move(call), std::move(manager));
    co_await running;
  } catch (...) {
  }
}

// The code is a by-value parameter and stays in the coroutine frame for the whole call. There is
// one attempt, without auth retry, and a failure is ignored.
QCoro::Task<> MessengerRuntime::sendUiLocale(std::shared_ptr<rpc::Client> client,
                                             std::string code) {
  try {
    auto call = client->messenger.setUiLocale(code);
    co_await call;
  } catch (...) {
  }
}

void MessengerRuntime::onStreamAuthError() {
  // The epoch is taken now, so a repair that ends after a dispose cannot schedule a reconnect in
  // the next session.
  healStream(this, lifetime_.watch(), epoch_);
}

// Asks the session manager to repair the token. Success ends the work here. After a failure with
// the session still present, one forced reconnect is scheduled after kStreamAuthReconnectDelay.
QCoro::Task<> MessengerRuntime::healStream(MessengerRuntime* self, async::Alive alive,
                                           std::uint64_t epoch) {
  auto manager = self->sessionManager_;
  if (!manager) co_return;
  bool healed = true;
  try {
    auto healing = manager->selfHealStaleToken();
    co_await healing;
  } catch (...) {
    healed = false;
  }
  // alive has to be tested before the epoch, which is read through the runtime pointer.
  if (healed || !alive || epoch != self->epoch_) co_return;
  // With the session gone the application shows the signed-out state; nothing to retry.
  if (!self->sessionManager_ || !self->sessionManager_->session()) co_return;
  // The callback uses the bare pointer; dispose and the destructor cancel the timer before the bus
  // goes.
  self->streamReconnectTimer_ = self->scheduler_->callAfter(kStreamAuthReconnectDelay, [self] {
    if (self->eventBus_) self->eventBus_->forceReconnect();
  });
}

void MessengerRuntime::publishState(MessengerSessionState state) {
  sessionStateController_.publish(state);
}

// --- configuration ---------------------------------------------------------------------------

void MessengerRuntime::configureErrorReporter(std::shared_ptr<ErrorReporter> reporter) {
  // The slot is read at each report, so the new reporter serves a running session at once. Null
  // switches reporting off.
  errorReporter_ = reporter;
  *shared_->reporterSlot = std::move(reporter);
}

void MessengerRuntime::reportError(std::exception_ptr error, const ErrorTags& tags) {
  shared_->forwarder->report(std::move(error), tags);
}

void MessengerRuntime::updateLocale(KivMessengerLocale locale) {
  locale_ = std::move(locale);
  // Without a client the locale is only stored, and the next init overwrites it with its own
  // argument and sends that one.
  if (client_) sendUiLocale(client_, locale_.languageCode().toStdString());
}

void MessengerRuntime::setAttachmentCacheLimitBytes(std::int64_t bytes) {
  attachmentCacheLimitBytes_ = bytes;
  // A negative limit is stored but evicts nothing, whereas 0 asks the store to evict down to
  // nothing. Without an open store only the number is kept.
  if (cacheStore_ && bytes >= 0) evictTo(cacheStore_.get(), bytes);
}

QCoro::Task<> MessengerRuntime::evictTo(MessengerCacheStore* store, std::int64_t bytes) {
  try {
    auto evicting = store->evictAttachmentsToLimit(bytes);
    co_await evicting;
  } catch (...) {
  }
}

namespace {

QCoro::Task<> clearOn(MessengerCacheStore* store) {
  if (store == nullptr) co_return;
  try {
    auto clearing = store->clearAttachments();
    co_await clearing;
  } catch (...) {
  }
}

// Gives 0 both without a store and when measuring fails, so 0 does not prove that the cache is
// empty.
QCoro::Task<std::int64_t> sizeOf(MessengerCacheStore* store) {
  if (store == nullptr) co_return 0;
  try {
    auto measuring = store->attachmentsCacheSize();
    const std::int64_t bytes = co_await measuring;
    co_return bytes;
  } catch (...) {
  }
  co_return 0;
}

}  // namespace

QCoro::Task<> MessengerRuntime::clearAttachmentCache() {
  return clearOn(cacheStore_.get());
}

QCoro::Task<std::int64_t> MessengerRuntime::attachmentCacheSizeBytes() {
  return sizeOf(cacheStore_.get());
}

// --- access ----------------------------------------------------------------------------------

rpc::Client& MessengerRuntime::client() const {
  // The reference is good only while the runtime keeps this client; work that waits should hold
  // sharedClient() instead.
  return *sharedClient();
}

std::shared_ptr<rpc::Client> MessengerRuntime::sharedClient() const {
  if (!client_) throw async::StateError(missingClientText());
  return client_;
}

std::shared_ptr<MessengerSessionManager> MessengerRuntime::sessionManager() const {
  if (!sessionManager_) throw async::StateError(missingSessionManagerText());
  return sessionManager_;
}

KivMessengerRooms& MessengerRuntime::rooms() const {
  // Facades returned by reference end with dispose, so a caller that keeps one across a wait
  // should use the bound form where there is one.
  if (!rooms_) throw async::StateError(missing("KivMessengerRooms"));
  return *rooms_;
}

SessionBound<KivMessengerRooms> MessengerRuntime::boundRooms() const {
  // rooms() throws when the facade is absent, so a handle made here starts with a valid pointer
  // and ends when liveness_ is reset.
  return SessionBound<KivMessengerRooms>(&rooms(), liveness_, missing("KivMessengerRooms"));
}

SessionBound<KivMessengerContacts> MessengerRuntime::boundContacts() const {
  return SessionBound<KivMessengerContacts>(&contacts(), liveness_, missing("KivMessengerContacts"));
}

SessionBound<MessengerEventBus> MessengerRuntime::boundEventBus() const {
  return SessionBound<MessengerEventBus>(&eventBus(), liveness_, missing("MessengerEventBus"));
}

SessionBound<OutboxSender> MessengerRuntime::boundOutbox() const {
  // Takes the pointer as it is, null included, and does not throw: a session whose offline cache
  // failed to open has no outbox but is otherwise usable.
  return SessionBound<OutboxSender>(outbox_.get(), liveness_, missing("OutboxSender"));
}

SessionBound<MessengerCacheStore> MessengerRuntime::boundCacheStore() const {
  return SessionBound<MessengerCacheStore>(cacheStore_.get(), liveness_, missing("MessengerCacheStore"));
}

KivMessengerContacts& MessengerRuntime::contacts() const {
  if (!contacts_) throw async::StateError(missing("KivMessengerContacts"));
  return *contacts_;
}

std::shared_ptr<KivMessengerPlatformAdmin> MessengerRuntime::platformAdmin() const {
  // Returned as a shared pointer, so the caller's object survives a dispose, though the client it
  // was attached to is closed by then.
  if (!platformAdmin_) throw async::StateError(missing("KivMessengerPlatformAdmin"));
  return platformAdmin_;
}

std::shared_ptr<KivMessengerBotsAdmin> MessengerRuntime::botsAdmin() const {
  if (!botsAdmin_) throw async::StateError(missing("KivMessengerBotsAdmin"));
  return botsAdmin_;
}

std::shared_ptr<KivMessengerMyBots> MessengerRuntime::myBots() const {
  if (!myBots_) throw async::StateError(missing("KivMessengerMyBots"));
  return myBots_;
}

std::shared_ptr<KivMessengerBotCatalog> MessengerRuntime::botCatalog() const {
  if (!botCatalog_) throw async::StateError(missing("KivMessengerBotCatalog"));
  return botCatalog_;
}

std::shared_ptr<KivMessengerIntegrations> MessengerRuntime::integrations() const {
  if (!integrations_) throw async::StateError(missing("KivMessengerIntegrations"));
  return integrations_;
}

KivMessengerTeams& MessengerRuntime::teams() const {
  if (!teams_) throw async::StateError(missing("KivMessengerTeams"));
  return *teams_;
}

KivMessengerContactCards& MessengerRuntime::contactCards() const {
  if (!contactCards_) throw async::StateError(missing("KivMessengerContactCards"));
  return *contactCards_;
}

std::shared_ptr<KivMessengerStickers> MessengerRuntime::stickers() const {
  if (!stickers_) throw async::StateError(missing("KivMessengerStickers"));
  return stickers_;
}

std::shared_ptr<KivMessengerPulse> MessengerRuntime::pulse() const {
  if (!pulse_) throw async::StateError(missing("KivMessengerPulse"));
  return pulse_;
}

KivMessengerSettings& MessengerRuntime::notificationSettings() const {
  if (!settings_) throw async::StateError(missing("KivMessengerSettings"));
  return *settings_;
}

MessengerEventBus& MessengerRuntime::eventBus() const {
  if (!eventBus_) throw async::StateError(missing("MessengerEventBus"));
  return *eventBus_;
}

proto::MessengerSession MessengerRuntime::session() const {
  std::optional<proto::MessengerSession> current = sessionOrNull();
  if (!current) throw async::StateError(missingSessionText());
  // Moves the session out of the local optional; the caller gets its own copy, which does not
  // follow later changes.
  return *std::move(current);
}

std::int64_t MessengerRuntime::currentMessengerUserId() const {
  return session().messengerUserId;
}

// Empty in two cases: no manager, or a manager that holds no session, as before its init has
// finished.
std::optional<proto::MessengerSession> MessengerRuntime::sessionOrNull() const {
  if (!sessionManager_) return std::nullopt;
  return sessionManager_->session();
}

async::Broadcast<MessengerConnectionState>& MessengerRuntime::connectionStateStream() {
  // Without a bus the runtime's own broadcast is returned, so subscribing works at any time. A
  // listener added there is not moved to the bus of a later session and has to subscribe again.
  return eventBus_ ? eventBus_->connectionStateStream() : noBusStates_;
}

MessengerConnectionState MessengerRuntime::connectionState() const {
  // No bus counts as healthy, so no connection trouble is shown while there is no session.
  return eventBus_ ? eventBus_->connectionState() : MessengerConnectionState::healthy;
}

// --- derived values --------------------------------------------------------------------------

QString MessengerRuntime::serverBaseUrl() const {
  return options_.baseUrl ? *options_.baseUrl : rpc::Client::configuredBaseUrl();
}

// Turns the server address into the one for hooks. For a host api.example.com the first four
// characters go and "hooks." is put in front, giving hooks.example.com; chat.example.com has no
// such prefix and becomes hooks.chat.example.com. An address that does not parse, or has no host,
// is returned unchanged.
QString MessengerRuntime::hooksBaseUrlFor(const QString& serverBaseUrl) {
  QUrl url(serverBaseUrl, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return serverBaseUrl;
  const QString host = url.host();
  // A local server has no subdomains, so the port and the path tell the hooks apart: localhost on
  // port 8080 becomes localhost:5570/hooks.
  if (host == u"localhost" || host == u"127.0.0.1") {
    url.setPort(5570);
    url.setPath(QStringLiteral("/hooks"));
    return url.toString();
  }
  QString hooksHost = host.startsWith(u"api.") ? host.mid(4) : host;
  url.setHost(QStringLiteral("hooks.") + hooksHost);
  // The path of the server address is dropped, while scheme and port stay as they were.
  url.setPath(QString());
  QString text = url.toString();
  while (text.endsWith(u'/')) text.chop(1);
  return text;
}

QString MessengerRuntime::cacheNamespaceFor(const QString& serverBaseUrl) {
  const QByteArray digest =
      QCryptographicHash::hash(serverBaseUrl.toUtf8(), QCryptographicHash::Sha256);
  // The first 16 of 64 hex digits, which are safe in a file name. The exact text is hashed, so the
  // same address with a trailing slash gives another namespace, and a change to this rule would
  // leave existing caches unfound.
  return QString::fromLatin1(digest.toHex().left(16));
}

QString MessengerRuntime::outboxAttachmentDirectory(const QString& appSupportDirectory) {
  // Depends on the directory alone, so all users and servers share one folder. Only the path is
  // built; nothing is created here.
  return appSupportDirectory + QStringLiteral("/outbox_files");
}

}  // namespace kiv::messenger
