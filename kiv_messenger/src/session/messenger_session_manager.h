#pragma once
// The messenger session of one signed-in runtime: obtained from the server in exchange for
// the application's auth context, kept in the protected store across restarts, refreshed
// 300 s before it expires, healed when the server rejects its token, cleared when the server
// rejects the identity. Each change is published as a MessengerSessionState.
//
//   auto manager = MessengerSessionManager::attach(authProvider, client.messenger, rpcClient,
//                                                  onState, tokenStore, reporter);
//   co_await manager->init();            // once; fails when no session can be had
//   ... withAuthRetry(call, manager) ...
//   co_await manager->dispose();         // the stored session stays for the next start
//
// Everything runs on the one event loop. Coroutines of the manager hold it alive and check
// `disposed` after every wait; a disposed manager never publishes or adopts a session.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/scheduler.h"
#include "client/auth_key_provider.h"
#include "errors/error_reporter.h"
#include "protocol/messenger_auth_context.h"
#include "protocol/messenger_session.h"
#include "session/auth_token_provider.h"
#include "session/auth_token_store.h"
#include "session/messenger_auth_key_provider.h"
#include "session/messenger_session_state.h"

namespace kiv::rpc {
class Client;
class EndpointMessenger;
class RpcClient;
}  // namespace kiv::rpc

namespace kiv::messenger {

class MessengerSessionManager final : public std::enable_shared_from_this<MessengerSessionManager> {
 public:
  using SessionRpc =
      std::function<QCoro::Task<proto::MessengerSession>(proto::MessengerAuthContext)>;
  using RefreshRpc = std::function<QCoro::Task<proto::MessengerSession>(
      proto::MessengerAuthContext, std::optional<std::string> previousToken)>;
  using StateCallback = std::function<void(MessengerSessionState)>;
  // Puts the key provider into the client's provider slot.
  using KeyProviderInstaller = std::function<void(std::shared_ptr<MessengerAuthKeyProvider>)>;
  // The client's provider slot.
  using ProviderSlot = std::function<void(std::shared_ptr<rpc::AuthKeyProvider>)>;

  // A session is refreshed this long before it expires, and only adopted from the store
  // when more than this is left.
  static constexpr std::chrono::seconds kRefreshLead{300};
  // Delay of a refresh whose moment has already passed.
  static constexpr std::chrono::milliseconds kOverdueRefreshDelay{100};
  // Limits of the session call in init: without, and with, a stored session to fall back on.
  static constexpr std::chrono::seconds kCreateTimeout{15};
  static constexpr std::chrono::seconds kCreateTimeoutWithFallback{6};

  // Binds the session and refresh calls to the client's messenger endpoint and puts a
  // single-flight wrapper around the key provider into `slot`.
  static std::shared_ptr<MessengerSessionManager> attach(
      std::shared_ptr<AuthTokenProvider> authProvider, rpc::EndpointMessenger& messenger,
      ProviderSlot slot, StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
      std::shared_ptr<ErrorReporter> reporter = nullptr, async::Scheduler* scheduler = nullptr);
  // The same with the provider slot of `client`.
  static std::shared_ptr<MessengerSessionManager> attach(
      std::shared_ptr<AuthTokenProvider> authProvider, rpc::EndpointMessenger& messenger,
      rpc::RpcClient& client, StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
      std::shared_ptr<ErrorReporter> reporter = nullptr, async::Scheduler* scheduler = nullptr);
  // The same over a client the manager does not own: every call reaches the client through
  // the weak reference and fails with a state error once the client is gone.
  static std::shared_ptr<MessengerSessionManager> attach(
      std::shared_ptr<AuthTokenProvider> authProvider, std::weak_ptr<rpc::Client> client,
      StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
      std::shared_ptr<ErrorReporter> reporter = nullptr, async::Scheduler* scheduler = nullptr);
  // Creates the key provider, hands it to `installer`, then creates the manager.
  static std::shared_ptr<MessengerSessionManager> attachWithRpcs(
      std::shared_ptr<AuthTokenProvider> authProvider, StateCallback onState,
      KeyProviderInstaller installer, RefreshRpc refreshRpc, SessionRpc sessionRpc,
      std::shared_ptr<AuthTokenStore> tokenStore, std::shared_ptr<ErrorReporter> reporter = nullptr,
      async::Scheduler* scheduler = nullptr);

  MessengerSessionManager(const MessengerSessionManager&) = delete;
  MessengerSessionManager& operator=(const MessengerSessionManager&) = delete;
  ~MessengerSessionManager();

  // Opens the session: adopts a usable stored one, else asks the server (falling back on a
  // stored session of the same identity when the server cannot be reached).
  QCoro::Task<void> init();
  // Forces a refresh after the server rejected the token; gives the new token. Concurrent
  // callers share one refresh. Fails with a state error when the refresh fails.
  QCoro::Task<std::optional<std::string>> selfHealStaleToken();
  // Ends the manager; the stored session stays. Publishes nothing.
  QCoro::Task<void> dispose();

  std::optional<proto::MessengerSession> session() const { return session_; }
  bool isDisposed() const { return disposed_; }
  const std::shared_ptr<MessengerAuthKeyProvider>& keyProvider() const { return keyProvider_; }
  async::Scheduler& scheduler() const { return *scheduler_; }

 private:
  using Self = std::shared_ptr<MessengerSessionManager>;

  MessengerSessionManager(SessionRpc sessionRpc, RefreshRpc refreshRpc,
                          std::shared_ptr<AuthTokenProvider> authProvider,
                          std::shared_ptr<AuthTokenStore> tokenStore,
                          std::shared_ptr<ErrorReporter> reporter, StateCallback onState,
                          std::shared_ptr<MessengerAuthKeyProvider> keyProvider,
                          async::Scheduler* scheduler);

  static QCoro::Task<void> runInit(Self self);
  static QCoro::Task<void> initSteps(Self self);
  static QCoro::Task<void> createNewSession(Self self, proto::MessengerAuthContext context,
                                            std::string fingerprint,
                                            std::chrono::milliseconds timeout);
  static QCoro::Task<rpc::AuthKeyRefreshResult> refreshAuthKey(Self self, bool force);
  static QCoro::Task<rpc::AuthKeyRefreshResult> refreshSteps(Self self);
  static QCoro::Task<std::optional<std::string>> runSelfHeal(Self self);
  static QCoro::Task<std::optional<std::string>> doSelfHeal(Self self);
  static QCoro::Task<void> clearSessionOnUnauthorized(Self self);
  static QCoro::Task<std::optional<StoredMessengerSession>> readStore(Self self);
  static QCoro::Task<void> writeStore(Self self, StoredMessengerSession stored);
  static QCoro::Task<void> clearStore(Self self);

  void adopt(const proto::MessengerSession& session);
  void scheduleRefresh(const proto::Timestamp& expiresAt);
  bool usable(const proto::MessengerSession& session) const;  // more than kRefreshLead left
  proto::Timestamp nowUtc() const;
  void publish(MessengerSessionState state);
  void report(std::exception_ptr error, ErrorTags tags);
  std::optional<std::string> currentToken() const;

  SessionRpc sessionRpc_;
  RefreshRpc refreshRpc_;
  std::shared_ptr<AuthTokenProvider> authProvider_;
  std::shared_ptr<AuthTokenStore> tokenStore_;
  std::shared_ptr<ErrorReporter> reporter_;
  StateCallback onState_;
  std::shared_ptr<MessengerAuthKeyProvider> keyProvider_;
  std::optional<proto::MessengerSession> session_;
  async::TimerHandle refreshTimer_;
  bool disposed_ = false;
  std::optional<std::string> lastFingerprint_;
  std::optional<async::Completion<void>> pendingInit_;
  std::optional<async::Completion<std::optional<std::string>>> pendingSelfHeal_;
  async::Scheduler* scheduler_;
};

// The type name of a failure as error reports tag it: the record's class name for typed
// server failures, else the unqualified C++ type name.
std::string failureTypeName(std::exception_ptr error);

}  // namespace kiv::messenger
