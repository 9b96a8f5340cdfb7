#pragma once
// The one process-wide object that holds a signed-in messenger session together: the RPC
// client, the session manager, the user event stream, the feature facades, the calls
// feature, the offline cache with its outbox, the presence heartbeat and the reactions to the
// application lifecycle. What it holds lives from one init to the next dispose (one account).
//
//   auto& runtime = MessengerRuntime::instance();
//   runtime.configureErrorReporter(reporter);                  // once, at start
//   co_await runtime.init(authController, callsFeature, locale, theme);
//   runtime.sessionManager() ... runtime.eventBus().events().listen(...)
//   co_await runtime.dispose();                                // before an account switch
//
// Everything runs on the application's event loop; every timer goes through the scheduler.
// init and dispose must not overlap (the application runs them one after the other).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "events/messenger_connection_state.h"
#include "events/messenger_event_bus.h"
#include "protocol/messenger_session.h"
#include "runtime/app_lifecycle.h"
#include "runtime/messenger_calls_feature.h"
#include "runtime/runtime_types.h"
#include "runtime/session_bound.h"
#include "session/auth_token_provider.h"
#include "session/messenger_session_manager.h"
#include "session/messenger_session_state.h"
#include "utils/key_value_store.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class KivMessengerBotCatalog;
class KivMessengerBotsAdmin;
class KivMessengerPlatformAdmin;
class KivMessengerContacts;
class KivMessengerIntegrations;
class KivMessengerMyBots;
class KivMessengerContactCards;
struct KivMessengerTeams;
struct KivMessengerPulse;
class KivMessengerRooms;
class KivMessengerSettings;
class KivMessengerStickers;
class LinkPreviewStore;
class MessengerCacheStore;
class OutboxSender;

// Subscribes a lifecycle listener; the subscription ends the registration.
using LifecycleObserverRegistry =
    std::function<async::Subscription(std::function<void(const AppLifecycleState&)>)>;

// Seams of the runtime; the process-wide instance uses the defaults.
struct MessengerRuntimeOptions {
  // Timers and clocks; Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // The server address; the build's when absent.
  std::optional<QString> baseUrl;
  std::optional<QSslConfiguration> tlsConfiguration;
  // The protected store behind the session token store; the system's when null.
  std::shared_ptr<KeyValueStore> keyValueStore;
  // The application-support directory; the platform's when empty. Giving none (nullopt)
  // leaves the session without offline cache and outbox.
  std::function<std::optional<QString>()> appSupportDirectory;
  // Where the runtime registers as lifecycle observer; the platform's application state
  // (when a GUI application exists) when empty.
  LifecycleObserverRegistry lifecycleObservers;
  // Passed to the event bus (jitter source, visibility).
  EventBusOptions eventBus;
};

class MessengerRuntime {
 public:
  static constexpr std::chrono::milliseconds kConnectionTimeout{8'000};
  static constexpr std::chrono::milliseconds kPresencePeriod{90'000};
  static constexpr std::chrono::milliseconds kStreamAuthReconnectDelay{3'000};
  static constexpr std::int64_t kDefaultAttachmentCacheLimitBytes = 209'715'200;

  // The process-wide runtime, created on first use.
  static MessengerRuntime& instance();
  // Starts following the platform's application state (focus, hidden, suspended) for
  // AppVisibility; harmless twice, a no-op without a GUI application. The application calls it
  // at start; a runtime on the platform lifecycle does it when constructed.
  static void bindApplicationState();

  explicit MessengerRuntime(MessengerRuntimeOptions options = {});
  ~MessengerRuntime();
  MessengerRuntime(const MessengerRuntime&) = delete;
  MessengerRuntime& operator=(const MessengerRuntime&) = delete;

  // --- lifecycle and configuration ---

  // Builds the session of the signed-in account (disposing a previous one first). Fails when
  // the calls feature refuses to attach or the session cannot be opened; the parts built so
  // far stay until the next init or dispose. `callsFeature` may be null (no calls).
  QCoro::Task<> init(std::shared_ptr<AuthTokenProvider> authProvider,
                     std::shared_ptr<MessengerCallsFeature> callsFeature, KivMessengerLocale locale,
                     KivMessengerThemePtr theme);
  // Ends the session: runs every step even when one fails, reports each failure, closes the
  // client last and then rethrows the first failure. Safe at any time, also twice.
  QCoro::Task<> dispose();

  void didChangeAppLifecycleState(AppLifecycleState state);
  // Subscribes to the lifecycle source the runtime itself observes (the platform's, or the
  // one its options gave); an empty subscription without one.
  async::Subscription observeLifecycle(std::function<void(const AppLifecycleState&)> fn) {
    return options_.lifecycleObservers ? options_.lifecycleObservers(std::move(fn)) : async::Subscription();
  }
  void configureErrorReporter(std::shared_ptr<ErrorReporter> reporter);
  void updateLocale(KivMessengerLocale locale);
  // Null stands for the empty bundle.
  void updateTheme(KivMessengerThemePtr theme) {
    theme_ = theme ? std::move(theme) : KivMessengerTheme::empty();
  }
  void setAttachmentCacheLimitBytes(std::int64_t bytes);
  QCoro::Task<> clearAttachmentCache();
  QCoro::Task<std::int64_t> attachmentCacheSizeBytes();
  // Hands the error to the installed reporter; whatever the reporter throws is swallowed.
  void reportError(std::exception_ptr error, const ErrorTags& tags = {});
  // The timers and clocks the runtime and its screens run on.
  async::Scheduler& scheduler() const { return *scheduler_; }

  // --- guarded access: throws async::StateError without a session ---
  rpc::Client& client() const;
  std::shared_ptr<rpc::Client> sharedClient() const;
  std::shared_ptr<MessengerSessionManager> sessionManager() const;
  MessengerEventBus& eventBus() const;
  KivMessengerRooms& rooms() const;
  KivMessengerSettings& notificationSettings() const;
  KivMessengerContacts& contacts() const;
  KivMessengerTeams& teams() const;
  KivMessengerContactCards& contactCards() const;
  // The session's monitoring facade, shared with the screens that keep it.
  std::shared_ptr<KivMessengerPulse> pulse() const;
  // The session's bot facades, shared with the screens that keep them.
  std::shared_ptr<KivMessengerBotsAdmin> botsAdmin() const;
  std::shared_ptr<KivMessengerPlatformAdmin> platformAdmin() const;
  std::shared_ptr<KivMessengerMyBots> myBots() const;
  std::shared_ptr<KivMessengerBotCatalog> botCatalog() const;
  // The session's sticker packs facade, shared with the screens that keep it.
  std::shared_ptr<KivMessengerStickers> stickers() const;
  // The session's webhooks and webhook bots, shared with the integrations page.
  std::shared_ptr<KivMessengerIntegrations> integrations() const;
  KivMessengerSettings* notificationSettingsOrNull() const { return settings_.get(); }
  KivMessengerContacts* contactsOrNull() const { return contacts_.get(); }
  // Handles for screens that may outlive this session (session_bound.h): they end with the
  // session instead of dangling. Each throws the facade's state error without a session.
  SessionBound<KivMessengerRooms> boundRooms() const;
  SessionBound<KivMessengerContacts> boundContacts() const;
  SessionBound<MessengerEventBus> boundEventBus() const;
  // The session's outbox sender; an ended handle when the session has none (no offline cache).
  SessionBound<OutboxSender> boundOutbox() const;
  // The session's offline cache; an ended handle when the session has none.
  SessionBound<MessengerCacheStore> boundCacheStore() const;
  // Whether a handle of this session would still be alive; false before init and once
  // dispose has begun.
  bool hasLiveSession() const { return liveness_ != nullptr; }
  proto::MessengerSession session() const;
  std::int64_t currentMessengerUserId() const;

  // --- unguarded access ---
  std::optional<proto::MessengerSession> sessionOrNull() const;
  const std::shared_ptr<MessengerCallsFeature>& callsFeature() const { return callsFeature_; }
  const KivMessengerThemePtr& theme() const { return theme_; }
  const KivMessengerLocale& locale() const { return locale_; }
  const QString& hooksBaseUrl() const { return hooksBaseUrl_; }
  MessengerCacheStore* cacheStore() const { return cacheStore_.get(); }
  OutboxSender* outbox() const { return outbox_.get(); }
  // The session's link preview store; null without a session.
  const std::shared_ptr<LinkPreviewStore>& linkPreviews() const { return linkPreviews_; }
  std::int64_t attachmentCacheLimitBytes() const { return attachmentCacheLimitBytes_; }
  bool isAttachmentCacheAvailable() const { return cacheStore_ != nullptr; }
  bool isInitialized() const { return client_ != nullptr; }
  bool isForeground() const { return isForeground_; }
  bool isObservingLifecycle() const { return isObservingLifecycle_; }
  bool hasPresenceTimer() const { return presenceTimer_ != nullptr; }
  // A stream that lost its authentication waits for its reconnect.
  bool isStreamReconnectPending() const { return streamReconnectTimer_.isPending(); }
  PushTokenStatus pushStatus() const { return pushStatus_; }
  SharePendingSlot& shareSlot() { return shareSlot_; }
  const std::shared_ptr<ErrorReporter>& errorReporter() const { return errorReporter_; }

  // --- streams (their listeners survive dispose) ---
  async::Broadcast<MessengerSessionState>& stateStream() { return sessionStateController_; }
  async::Broadcast<PushTokenStatus>& pushStatusStream() { return pushStatusController_; }
  // The event bus's connection states, or a stream that never sends without a bus.
  async::Broadcast<MessengerConnectionState>& connectionStateStream();
  MessengerConnectionState connectionState() const;

  // --- the rules behind the derived values ---
  // Where incoming-webhook addresses point for the given server address.
  static QString hooksBaseUrlFor(const QString& serverBaseUrl);
  // The offline cache's namespace: the first 16 hex digits of SHA-256 over the address.
  static QString cacheNamespaceFor(const QString& serverBaseUrl);
  // The server address in use (the build's unless the options give another).
  QString serverBaseUrl() const;
  // The directory of the outbox's attachment files under the application-support directory.
  static QString outboxAttachmentDirectory(const QString& appSupportDirectory);

 private:
  struct Shared;

  static QCoro::Task<> runInit(MessengerRuntime* self, async::Alive alive,
                               std::shared_ptr<AuthTokenProvider> authProvider,
                               std::shared_ptr<MessengerCallsFeature> callsFeature,
                               KivMessengerLocale locale, KivMessengerThemePtr theme);
  static QCoro::Task<> runDispose(MessengerRuntime* self, async::Alive alive);
  static QCoro::Task<> openOfflineCache(MessengerRuntime* self, async::Alive alive,
                                        std::uint64_t epoch);
  static QCoro::Task<> healStream(MessengerRuntime* self, async::Alive alive, std::uint64_t epoch);
  static QCoro::Task<> heartbeat(std::shared_ptr<rpc::Client> client,
                                 std::shared_ptr<MessengerSessionManager> manager);
  static QCoro::Task<> sendUiLocale(std::shared_ptr<rpc::Client> client, std::string code);
  static QCoro::Task<> evictTo(MessengerCacheStore* store, std::int64_t bytes);

  void sendHeartbeat();
  void onStreamAuthError();
  void publishState(MessengerSessionState state);

  MessengerRuntimeOptions options_;
  async::Scheduler* scheduler_;
  std::shared_ptr<Shared> shared_;  // what callbacks handed out may reach after dispose

  bool isObservingLifecycle_ = false;
  std::shared_ptr<rpc::Client> client_;
  // Dropped first by dispose: every SessionBound of this session ends before a facade goes.
  std::shared_ptr<const SessionLiveness> liveness_;
  std::shared_ptr<MessengerSessionManager> sessionManager_;
  std::unique_ptr<MessengerEventBus> eventBus_;
  std::unique_ptr<KivMessengerRooms> rooms_;
  std::unique_ptr<KivMessengerSettings> settings_;
  std::shared_ptr<KivMessengerStickers> stickers_;
  std::shared_ptr<KivMessengerIntegrations> integrations_;
  std::unique_ptr<KivMessengerContacts> contacts_;
  std::shared_ptr<KivMessengerBotsAdmin> botsAdmin_;
  std::shared_ptr<KivMessengerPlatformAdmin> platformAdmin_;
  std::shared_ptr<KivMessengerMyBots> myBots_;
  std::shared_ptr<KivMessengerBotCatalog> botCatalog_;
  std::unique_ptr<KivMessengerTeams> teams_;
  std::unique_ptr<KivMessengerContactCards> contactCards_;
  std::shared_ptr<KivMessengerPulse> pulse_;
  std::shared_ptr<LinkPreviewStore> linkPreviews_;
  QString hooksBaseUrl_;
  std::unique_ptr<MessengerCacheStore> cacheStore_;
  std::int64_t attachmentCacheLimitBytes_ = kDefaultAttachmentCacheLimitBytes;
  std::unique_ptr<OutboxSender> outbox_;
  async::Subscription connectionSubscription_;
  bool lastConnectionHealthy_ = true;
  std::unique_ptr<async::Timer> presenceTimer_;
  bool isForeground_ = true;
  async::Subscription eventSubscription_;
  std::shared_ptr<MessengerCallsFeature> callsFeature_;
  PushTokenStatus pushStatus_ = PushTokenStatus::unsupported;
  async::Broadcast<PushTokenStatus> pushStatusController_;
  KivMessengerThemePtr theme_ = KivMessengerTheme::empty();
  std::shared_ptr<ErrorReporter> errorReporter_;
  KivMessengerLocale locale_;
  async::Broadcast<MessengerSessionState> sessionStateController_;
  SharePendingSlot shareSlot_;

  async::Subscription lifecycleRegistration_;
  async::TimerHandle streamReconnectTimer_;
  async::Broadcast<MessengerConnectionState> noBusStates_;
  // Advanced by every dispose: work started for one session never touches the next.
  std::uint64_t epoch_ = 0;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
