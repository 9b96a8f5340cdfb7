/*
 * Obtains a messenger session for the signed-in identity, keeps its token in the client's key
 * provider and renews it ahead of expiry. A start adopts a stored session or creates a new one;
 * later refreshes come from a timer, from the client through the key provider, or from a self-heal
 * after a rejected token. The work runs in static coroutines that hold the manager by shared
 * pointer and test `disposed_` after awaits, since disposal can happen while they are suspended.
 * `pendingInit_` and `pendingSelfHeal_` let later callers join work under way instead of starting
 * their own.
 */
#include "session/messenger_session_manager.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#endif

#include "async/errors.h"
#include "async/timeout.h"
#include "errors/timeout_error.h"
#include "client/client.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/rpc_client.h"
#include "protocol/errors/invalid_token_exception.h"
#include "protocol/errors/messenger_not_authenticated_exception.h"
#include "protocol/protocol_exception.h"
#include "session/session_log.h"
#include "util/redact.h"

namespace kiv::messenger {

// The default threshold is info, so the state changes that publish() logs at debug level stay
// hidden until the category is enabled for them.
Q_LOGGING_CATEGORY(lcSession, "kiv.messenger.session", QtInfoMsg)

using rpc::AuthKeyRefreshResult;
using namespace std::chrono_literals;

namespace {

// The longest single wait of the refresh timer; a longer one is re-armed in steps, so a
// platform timer that cannot hold weeks never fires early.
constexpr std::chrono::milliseconds kMaxTimerStep = 24h;

const char* stateName(MessengerSessionState s) {
  switch (s) {
    case MessengerSessionState::uninitialised:
      return "uninitialised";
    case MessengerSessionState::active:
      return "active";
    case MessengerSessionState::refreshing:
      return "refreshing";
    case MessengerSessionState::expired:
      return "expired";
    case MessengerSessionState::error:
      return "error";
  }
  return "?";
}

// Which rejection of the identity a failure is, if any: the class tag of its report.
const char* identityRejection(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const proto::InvalidTokenException&) {
    return "InvalidTokenException";
  } catch (const proto::MessengerNotAuthenticatedException&) {
    return "MessengerNotAuth";
  } catch (...) {
  }
  // Any other failure gives null. That lets initSteps continue on a stored session and makes
  // refreshSteps keep the current one.
  return nullptr;
}

std::string safeText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return redactSecrets(e.what());
  } catch (...) {
  }
  return "unknown failure";
}

// `endpoint` is a bare pointer, so the endpoint must outlive the calls made through it. `context`
// is a copy in this coroutine's frame and stays valid while the call is suspended.
QCoro::Task<proto::MessengerSession> callSession(rpc::EndpointMessenger* endpoint,
                                                 proto::MessengerAuthContext context) {
  auto call = endpoint->session(context);
  proto::MessengerSession session = co_await call;
  co_return session;
}

QCoro::Task<proto::MessengerSession> callRefresh(rpc::EndpointMessenger* endpoint,
                                                 proto::MessengerAuthContext context,
                                                 std::optional<std::string> previousToken) {
  auto call = endpoint->refresh(context, previousToken);
  proto::MessengerSession session = co_await call;
  co_return session;
}

// The client an owner handed over weakly, or the state error of one that is gone.
std::shared_ptr<rpc::Client> clientOrThrow(const std::weak_ptr<rpc::Client>& weak) {
  auto client = weak.lock();
  if (!client) throw async::StateError("Client is closed");
  return client;
}

QCoro::Task<proto::MessengerSession> callSessionOn(std::weak_ptr<rpc::Client> weak,
                                                   proto::MessengerAuthContext context) {
  // The strong reference is held in the frame until the reply arrives, so the client cannot be
  // destroyed in the middle of the call. If it is already gone, the task fails with the state
  // error.
  std::shared_ptr<rpc::Client> client = clientOrThrow(weak);
  auto call = client->messenger.session(context);
  proto::MessengerSession session = co_await call;
  co_return session;
}

QCoro::Task<proto::MessengerSession> callRefreshOn(std::weak_ptr<rpc::Client> weak,
                                                   proto::MessengerAuthContext context,
                                                   std::optional<std::string> previousToken) {
  std::shared_ptr<rpc::Client> client = clientOrThrow(weak);
  auto call = client->messenger.refresh(context, previousToken);
  proto::MessengerSession session = co_await call;
  co_return session;
}

// Waits for a start under way; true when it failed.
QCoro::Task<bool> startFailed(async::Completion<void> init) {
  bool failed = false;
  try {
    co_await init;
  } catch (...) {
    // The cause is dropped here because runInit reports it and rethrows it to the caller of
    // init().
    failed = true;
  }
  co_return failed;
}

}  // namespace

// Gives the short class name used in report tags and log lines. Protocol exceptions supply their
// own name; for others the namespace is cut off after the last colon pair, so std::runtime_error
// becomes runtime_error.
std::string failureTypeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const proto::ProtocolException& e) {
    return std::string(e.protocolClassName());
  } catch (const async::TimeoutException&) {
    // Whatever text it carries, a passed time limit is tagged as the one kind.
    return "TimeoutException";
  } catch (const std::exception& e) {
    std::string name = typeid(e).name();
#if __has_include(<cxxabi.h>)
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free; a null result
    // is fine to pass.
    std::free(demangled);
#endif
    const auto colon = name.rfind("::");
    if (colon != std::string::npos) name.erase(0, colon + 2);
    return name;
  } catch (...) {
  }
  return "unknown";
}

// ---- attach

std::shared_ptr<MessengerSessionManager> MessengerSessionManager::attach(
    std::shared_ptr<AuthTokenProvider> authProvider, rpc::EndpointMessenger& messenger,
    ProviderSlot slot, StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
    std::shared_ptr<ErrorReporter> reporter, async::Scheduler* scheduler) {
  // The address is kept in both RPC callbacks, so with this form of attach the endpoint has to
  // outlive the manager's calls.
  rpc::EndpointMessenger* endpoint = &messenger;
  SessionRpc session = [endpoint](proto::MessengerAuthContext context) {
    return callSession(endpoint, std::move(context));
  };
  RefreshRpc refresh = [endpoint](proto::MessengerAuthContext context,
                                  std::optional<std::string> previousToken) {
    return callRefresh(endpoint, std::move(context), std::move(previousToken));
  };
  KeyProviderInstaller installer =
      [slot = std::move(slot)](std::shared_ptr<MessengerAuthKeyProvider> provider) {
        // The client gets the wrapped provider, while the manager keeps the inner one and sets its
        // token directly.
        if (slot) slot(rpc::SingleFlightKeyProvider::create(std::move(provider)));
      };
  return attachWithRpcs(std::move(authProvider), std::move(onState), std::move(installer),
                        std::move(refresh), std::move(session), std::move(tokenStore),
                        std::move(reporter), scheduler);
}

std::shared_ptr<MessengerSessionManager> MessengerSessionManager::attach(
    std::shared_ptr<AuthTokenProvider> authProvider, rpc::EndpointMessenger& messenger,
    rpc::RpcClient& client, StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
    std::shared_ptr<ErrorReporter> reporter, async::Scheduler* scheduler) {
  // The slot is filled during attach; the reference is not kept.
  ProviderSlot slot = [&client](std::shared_ptr<rpc::AuthKeyProvider> provider) {
    client.setAuthKeyProvider(std::move(provider));
  };
  return attach(std::move(authProvider), messenger, std::move(slot), std::move(onState),
                std::move(tokenStore), std::move(reporter), scheduler);
}

std::shared_ptr<MessengerSessionManager> MessengerSessionManager::attach(
    std::shared_ptr<AuthTokenProvider> authProvider, std::weak_ptr<rpc::Client> client,
    StateCallback onState, std::shared_ptr<AuthTokenStore> tokenStore,
    std::shared_ptr<ErrorReporter> reporter, async::Scheduler* scheduler) {
  // The callbacks hold the client weakly, so the manager does not keep it alive. Once the client
  // is gone, a call fails with a state error, which a refresh turns into `failedOther`.
  SessionRpc session = [client](proto::MessengerAuthContext context) {
    return callSessionOn(client, std::move(context));
  };
  RefreshRpc refresh = [client](proto::MessengerAuthContext context,
                                std::optional<std::string> previousToken) {
    return callRefreshOn(client, std::move(context), std::move(previousToken));
  };
  // The bearer provider goes into this client's slot only.
  KeyProviderInstaller installer = [client](std::shared_ptr<MessengerAuthKeyProvider> provider) {
    if (auto c = client.lock()) {
      c->setAuthKeyProvider(rpc::SingleFlightKeyProvider::create(std::move(provider)));
    }
  };
  return attachWithRpcs(std::move(authProvider), std::move(onState), std::move(installer),
                        std::move(refresh), std::move(session), std::move(tokenStore),
                        std::move(reporter), scheduler);
}

std::shared_ptr<MessengerSessionManager> MessengerSessionManager::attachWithRpcs(
    std::shared_ptr<AuthTokenProvider> authProvider, StateCallback onState,
    KeyProviderInstaller installer, RefreshRpc refreshRpc, SessionRpc sessionRpc,
    std::shared_ptr<AuthTokenStore> tokenStore, std::shared_ptr<ErrorReporter> reporter,
    async::Scheduler* scheduler) {
  // The provider reaches the manager weakly: the client may outlive it.
  auto owner = std::make_shared<std::weak_ptr<MessengerSessionManager>>();
  // Provider and manager need each other, so the provider captures a box that is filled once the
  // manager exists. A refresh requested before then locks an empty pointer and gets `failedOther`.
  auto keyProvider = std::make_shared<MessengerAuthKeyProvider>(
      [owner](bool force) { return refreshAuthKey(owner->lock(), force); });
  if (installer) installer(keyProvider);
  Self manager(new MessengerSessionManager(
      std::move(sessionRpc), std::move(refreshRpc), std::move(authProvider), std::move(tokenStore),
      std::move(reporter), std::move(onState), std::move(keyProvider),
      scheduler ? scheduler : &async::Scheduler::real()));
  *owner = manager;
  return manager;
}

MessengerSessionManager::MessengerSessionManager(
    SessionRpc sessionRpc, RefreshRpc refreshRpc, std::shared_ptr<AuthTokenProvider> authProvider,
    std::shared_ptr<AuthTokenStore> tokenStore, std::shared_ptr<ErrorReporter> reporter,
    StateCallback onState, std::shared_ptr<MessengerAuthKeyProvider> keyProvider,
    async::Scheduler* scheduler)
    : sessionRpc_(std::move(sessionRpc)),
      refreshRpc_(std::move(refreshRpc)),
      authProvider_(std::move(authProvider)),
      tokenStore_(std::move(tokenStore)),
      reporter_(std::move(reporter)),
      onState_(std::move(onState)),
      keyProvider_(std::move(keyProvider)),
      scheduler_(scheduler) {}

MessengerSessionManager::~MessengerSessionManager() = default;

// ---- init

QCoro::Task<void> MessengerSessionManager::init() {
  // The coroutine receives a strong reference, so the manager survives its awaits even if the
  // owner lets go. This requires the manager to be owned by a shared_ptr, as attach arranges.
  return runInit(shared_from_this());
}

QCoro::Task<void> MessengerSessionManager::runInit(Self self) {
  async::Completion<void> pending;
  // A QCoro task runs at once up to its first suspension, so this is set before init() returns,
  // and a refresh or self-heal requested from then on waits for the start.
  self->pendingInit_ = pending;
  self->publish(MessengerSessionState::refreshing);
  std::exception_ptr failure;
  try {
    auto steps = initSteps(self);
    co_await steps;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->report(failure, {{"phase", "session.init"}});
    self->publish(MessengerSessionState::error);
    pending.fail(failure);
  } else {
    // A start cut short by disposal can end here too, because initSteps then returns without an
    // error.
    pending.complete();
  }
  // Another init() may have put its own completion here in the meantime; that one must stay for
  // its waiters.
  if (self->pendingInit_ && *self->pendingInit_ == pending) self->pendingInit_.reset();
  if (failure) std::rethrow_exception(failure);
}

// Takes one of three ways. A stored session of this identity that is not yet due for refresh is
// adopted without a server call; one that is due becomes the fallback while a new session is
// requested; one of another identity is removed before the request.
QCoro::Task<void> MessengerSessionManager::initSteps(Self self) {
  auto asking = self->authProvider_->getAuthContext();
  proto::MessengerAuthContext context = co_await asking;
  if (self->disposed_) co_return;
  const std::string fingerprint = authContextFingerprint(context);
  // Remembered even if the start fails later, so that refreshSteps can notice a change of account.
  self->lastFingerprint_ = fingerprint;

  auto reading = readStore(self);
  std::optional<StoredMessengerSession> stored = co_await reading;
  if (self->disposed_) co_return;
  std::optional<StoredMessengerSession> fallback;
  if (stored) {
    if (stored->fingerprint == fingerprint) {
      if (self->usable(stored->session)) {
        qCInfo(lcSession) << "stored session adopted";
        self->adopt(stored->session);
        co_return;
      }
      fallback = std::move(stored);
    } else {
      qCInfo(lcSession) << "stored session belongs to another identity; removed";
      auto clearing = clearStore(self);
      co_await clearing;
      if (self->disposed_) co_return;
    }
  }

  std::exception_ptr failure;
  try {
    auto creating = createNewSession(self, context, fingerprint,
                                     fallback ? kCreateTimeoutWithFallback : kCreateTimeout);
    co_await creating;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A rejected identity must not continue on the stored session, so the fallback serves other
  // failures, such as a timeout or a lost connection.
  if (!fallback || identityRejection(failure)) std::rethrow_exception(failure);
  if (self->disposed_) co_return;
  qCWarning(lcSession).noquote()
      << QStringLiteral("session call failed (%1); continuing on the stored session")
             .arg(QString::fromStdString(failureTypeName(failure)));
  // This session did not pass usable(), so its refresh time has already come and adopt() arms the
  // timer with kOverdueRefreshDelay. The next attempt to renew it follows from there.
  self->adopt(fallback->session);
}

// Races the session call against a time limit and installs the result. The caller sees a failure
// as an exception, but a disposal as a normal return, so it has to test `disposed_` itself before
// it counts on a session.
QCoro::Task<void> MessengerSessionManager::createNewSession(Self self,
                                                            proto::MessengerAuthContext context,
                                                            std::string fingerprint,
                                                            std::chrono::milliseconds timeout) {
  // A reply after the limit is dropped: the race is already settled.
  async::Completion<proto::MessengerSession> race;
  auto call = self->sessionRpc_(context);
  async::detail::settleInto(std::move(call), race);
  // Whole seconds for the message only; the cast cuts off fractions, so 1500 ms would read as 1s
  // while the timer still waits the full time.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string message = "messenger.session RPC timeout (" + std::to_string(seconds) + "s)";
  async::TimerHandle limit = self->scheduler_->callAfter(
      timeout,
      [race, timeout, message]() mutable { race.fail(TimeoutError(timeout, message)); });
  proto::MessengerSession session = co_await race;
  limit.cancel();
  if (self->disposed_) co_return;
  // Session and token are set before the store write is awaited, so requests sent during the write
  // already carry the new token. The active state is published last, once the timer is armed.
  self->session_ = session;
  self->keyProvider_->token = session.sessionToken;
  auto writing = writeStore(self, StoredMessengerSession{fingerprint, session, self->nowUtc()});
  co_await writing;
  if (self->disposed_) co_return;
  qCInfo(lcSession) << "new session created";
  self->scheduleRefresh(session.expiresAt);
  self->publish(MessengerSessionState::active);
}

// ---- refresh

QCoro::Task<AuthKeyRefreshResult> MessengerSessionManager::refreshAuthKey(Self self, bool force) {
  // The key provider passes a null `self` when the manager is gone.
  if (!self || self->disposed_) co_return AuthKeyRefreshResult::failedOther;
  // A start under way brings a session of its own, so even a forced refresh waits for it instead
  // of sending a second request. A successful start counts as `skipped`.
  if (self->pendingInit_) {
    auto waiting = startFailed(*self->pendingInit_);
    const bool initFailed = co_await waiting;
    co_return initFailed ? AuthKeyRefreshResult::failedOther : AuthKeyRefreshResult::skipped;
  }
  // Without `force` a session that is not yet due is left alone, and no state is published.
  if (!force && self->session_ && self->usable(*self->session_)) {
    co_return AuthKeyRefreshResult::skipped;
  }
  self->publish(MessengerSessionState::refreshing);
  auto steps = refreshSteps(self);
  AuthKeyRefreshResult result = co_await steps;
  co_return result;
}

QCoro::Task<AuthKeyRefreshResult> MessengerSessionManager::refreshSteps(Self self) {
  // The failure is carried out of the handler because the clean-up below awaits, and C++ does not
  // allow co_await inside a catch handler.
  std::exception_ptr failure;
  try {
    auto asking = self->authProvider_->getAuthContext();
    proto::MessengerAuthContext context = co_await asking;
    if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;
    const std::string fingerprint = authContextFingerprint(context);

    // With no earlier fingerprint, as when no start got that far, there is nothing to compare and
    // the normal refresh is tried.
    if (self->lastFingerprint_ && *self->lastFingerprint_ != fingerprint) {
      // Another account or identity: its session must not be refreshed from ours.
      qCInfo(lcSession) << "identity changed; creating a new session";
      auto clearing = clearStore(self);
      co_await clearing;
      if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;
      self->lastFingerprint_ = fingerprint;
      auto creating = createNewSession(self, context, fingerprint, kCreateTimeout);
      co_await creating;
      // createNewSession returns quietly when disposed, so without this test a dropped session
      // would be passed off as `success`.
      if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;
      co_return AuthKeyRefreshResult::success;
    }

    self->lastFingerprint_ = fingerprint;
    // The previous token is empty if no session is held.
    auto refreshing = self->refreshRpc_(context, self->currentToken());
    proto::MessengerSession fresh = co_await refreshing;
    if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;
    self->session_ = fresh;
    self->keyProvider_->token = fresh.sessionToken;
    auto writing = writeStore(self, StoredMessengerSession{fingerprint, fresh, self->nowUtc()});
    co_await writing;
    if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;
    qCInfo(lcSession) << "session refreshed";
    self->scheduleRefresh(fresh.expiresAt);
    self->publish(MessengerSessionState::active);
    co_return AuthKeyRefreshResult::success;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->disposed_) co_return AuthKeyRefreshResult::failedOther;

  // A rejected identity ends the session: it is cleared from memory and from the store before
  // `expired` is published, so a listener that reacts to that state finds no old token.
  if (const char* rejected = identityRejection(failure)) {
    auto clearing = clearSessionOnUnauthorized(self);
    co_await clearing;
    self->report(failure, {{"phase", "session.refresh"}, {"class", rejected}});
    self->publish(MessengerSessionState::expired);
    co_return AuthKeyRefreshResult::failedUnauthorized;
  }
  // Other failures, such as a lost connection, leave the session, its token and the timer as they
  // are, so a token that is still valid goes on being sent.
  self->report(failure, {{"phase", "session.refresh"}, {"class", failureTypeName(failure)}});
  self->publish(MessengerSessionState::error);
  co_return AuthKeyRefreshResult::failedOther;
}

QCoro::Task<void> MessengerSessionManager::clearSessionOnUnauthorized(Self self) {
  // Timer, session and token go before the store is awaited, so no request sent during the removal
  // carries the rejected token. Unlike clearStore, a failure here also reaches the reporter.
  self->refreshTimer_.cancel();
  self->session_.reset();
  self->keyProvider_->token.reset();
  std::exception_ptr failure;
  try {
    auto clearing = self->tokenStore_->clear();
    co_await clearing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->report(failure,
                 {{"phase", "session.clearOnUnauthorized"}, {"class", failureTypeName(failure)}});
  }
}

// Arms the timer for kRefreshLead before expiry, replacing an earlier one so that a single timer
// is pending. Long waits are split: 50 hours become steps of 24, 24 and 2 hours, with the
// remainder worked out anew from the clock at each step, and the last one starts the refresh.
void MessengerSessionManager::scheduleRefresh(const proto::Timestamp& expiresAt) {
  refreshTimer_.cancel();
  if (disposed_) return;
  const std::int64_t leadUs = std::chrono::microseconds(kRefreshLead).count();
  const std::int64_t refreshAtUs = expiresAt.micros - leadUs;
  const std::int64_t nowUs = scheduler_->systemMillis() * 1000;
  std::chrono::milliseconds delay = kOverdueRefreshDelay;
  // Rounds up to whole milliseconds so the timer does not fire ahead of time: 2500 microseconds
  // become (2500 + 999) / 1000 = 3 ms. When the refresh time is now or past, kOverdueRefreshDelay
  // stands.
  if (refreshAtUs > nowUs) delay = std::chrono::milliseconds((refreshAtUs - nowUs + 999) / 1000);
  const bool finalStep = delay <= kMaxTimerStep;
  const proto::Timestamp expiry = expiresAt;
  // A weak reference, so a pending timer does not keep the manager alive for days.
  std::weak_ptr<MessengerSessionManager> weak = weak_from_this();
  refreshTimer_ = scheduler_->callAfter(std::min(delay, kMaxTimerStep), [weak, finalStep, expiry] {
    Self self = weak.lock();
    if (!self || self->disposed_) return;
    if (!finalStep) {
      self->scheduleRefresh(expiry);
      return;
    }
    // Runs on its own; every failure ends inside the refresh.
    auto refreshing = refreshAuthKey(self, true);
    (void)refreshing;
  });
}

// ---- self-heal

QCoro::Task<std::optional<std::string>> MessengerSessionManager::selfHealStaleToken() {
  return runSelfHeal(shared_from_this());
}

// Lets callers that hit a stale token together share one refresh. The first one runs it and the
// others await its completion, receiving the same token or the same failure.
QCoro::Task<std::optional<std::string>> MessengerSessionManager::runSelfHeal(Self self) {
  if (self->disposed_) {
    throw async::StateError("selfHealStaleToken() called on disposed MessengerSessionManager.");
  }
  if (self->pendingSelfHeal_) {
    // A copy, because the member is reset when the running heal ends.
    async::Completion<std::optional<std::string>> running = *self->pendingSelfHeal_;
    std::optional<std::string> token = co_await running;
    co_return token;
  }
  if (self->pendingInit_) {
    auto waiting = startFailed(*self->pendingInit_);
    const bool initFailed = co_await waiting;
    if (initFailed) {
      throw async::StateError("selfHealStaleToken: init() failed, cannot refresh stale token.");
    }
    // The start has just set the session, so its token is returned without a further refresh.
    co_return self->currentToken();
  }

  async::Completion<std::optional<std::string>> mine;
  // Set before the first await; a caller arriving while the refresh is suspended finds it and
  // joins.
  self->pendingSelfHeal_ = mine;
  std::exception_ptr failure;
  std::optional<std::string> token;
  try {
    auto healing = doSelfHeal(self);
    auto awaited = co_await healing;
    token = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  // The waiters are settled on failure as well, otherwise they would stay suspended.
  if (failure) {
    mine.fail(failure);
  } else {
    mine.complete(token);
  }
  // Cleared so that the next stale token starts a new heal.
  if (self->pendingSelfHeal_ && *self->pendingSelfHeal_ == mine) self->pendingSelfHeal_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return token;
}

QCoro::Task<std::optional<std::string>> MessengerSessionManager::doSelfHeal(Self self) {
  // Forced, because the server has refused a token that may still look usable by its expiry time.
  auto refreshing = refreshAuthKey(self, true);
  AuthKeyRefreshResult result = co_await refreshing;
  switch (result) {
    case AuthKeyRefreshResult::success:
    // Under `force` this result means that a start was under way and succeeded, so the token is
    // new.
    case AuthKeyRefreshResult::skipped:
      co_return self->currentToken();
    case AuthKeyRefreshResult::failedUnauthorized:
      throw async::StateError(
          "selfHealStaleToken: refresh failed unauthorized — session cleared, host-app should "
          "show login.");
    // Also the result when the manager is disposed during the refresh.
    case AuthKeyRefreshResult::failedOther:
      break;
  }
  throw async::StateError(
      "selfHealStaleToken: refresh failed (network/5xx) — token cache preserved.");
}

// ---- dispose

QCoro::Task<void> MessengerSessionManager::dispose() {
  // Set first, so suspended coroutines stop at their next test and publish() falls silent. Nothing
  // is awaited, and the store is left alone, so the next start can still adopt the stored session.
  disposed_ = true;
  refreshTimer_.cancel();
  session_.reset();
  keyProvider_->token.reset();
  co_return;
}

// ---- helpers

QCoro::Task<std::optional<StoredMessengerSession>> MessengerSessionManager::readStore(Self self) {
  std::optional<StoredMessengerSession> stored;
  try {
    auto reading = self->tokenStore_->read();
    auto awaited = co_await reading;
    stored = std::move(awaited);
  } catch (...) {
    // A failed read counts as no stored session, and the start goes on to create one. The log gets
    // the type name rather than the message.
    qCWarning(lcSession) << "stored session unreadable:"
                         << failureTypeName(std::current_exception()).c_str();
  }
  co_return stored;
}

QCoro::Task<void> MessengerSessionManager::writeStore(Self self, StoredMessengerSession stored) {
  try {
    auto writing = self->tokenStore_->write(std::move(stored));
    co_await writing;
  } catch (...) {
    // The session stays in use from memory; what is lost is its survival over a restart.
    qCWarning(lcSession) << "session not stored:"
                         << failureTypeName(std::current_exception()).c_str();
  }
}

QCoro::Task<void> MessengerSessionManager::clearStore(Self self) {
  try {
    auto clearing = self->tokenStore_->clear();
    co_await clearing;
  } catch (...) {
    // The caller carries on as if the removal had worked, since a new session's write replaces the
    // old value.
    qCWarning(lcSession) << "stored session not removed:"
                         << failureTypeName(std::current_exception()).c_str();
  }
}

// Puts a session read from the store into use, so it is not written back. The token is in place
// before `active` is published, and a listener can send requests straight away.
void MessengerSessionManager::adopt(const proto::MessengerSession& session) {
  session_ = session;
  keyProvider_->token = session.sessionToken;
  scheduleRefresh(session.expiresAt);
  publish(MessengerSessionState::active);
}

bool MessengerSessionManager::usable(const proto::MessengerSession& session) const {
  const std::int64_t nowUs = scheduler_->systemMillis() * 1000;
  // Uses the same boundary as scheduleRefresh: a session expiring exactly kRefreshLead from now is
  // no longer usable and is due for refresh.
  return session.expiresAt.micros - std::chrono::microseconds(kRefreshLead).count() > nowUs;
}

proto::Timestamp MessengerSessionManager::nowUtc() const {
  return proto::Timestamp::fromMillisUtc(scheduler_->systemMillis());
}

void MessengerSessionManager::publish(MessengerSessionState state) {
  if (disposed_) return;
  qCDebug(lcSession) << "state" << stateName(state);
  // The callback runs inline, in the middle of the step that publishes, so an exception from it
  // would land in that step.
  if (onState_) onState_(state);
}

void MessengerSessionManager::report(std::exception_ptr error, ErrorTags tags) {
  // The log line carries redacted text, while the reporter below receives the exception itself
  // with its tags.
  qCWarning(lcSession).noquote() << QString::fromStdString(tags["phase"])
                                 << "failed:" << QString::fromStdString(safeText(error));
  if (!reporter_) return;
  try {
    reporter_->report(error, tags);
  } catch (...) {
    // A failing reporter must not fail the session.
  }
}

std::optional<std::string> MessengerSessionManager::currentToken() const {
  if (!session_) return std::nullopt;
  return session_->sessionToken;
}

}  // namespace kiv::messenger
