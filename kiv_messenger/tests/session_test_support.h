/*
 * Drives a real MessengerSessionManager whose auth provider, remote calls, storage and clock are
 * under the test's control. `attach()` gives the manager two FakeRpc objects; a call on one is
 * recorded, then settled from `answer` or left open through a reply whose copies share one state.
 * What the manager does comes back through `states`, `installed` and the key-value store. Tasks go
 * through `start()`, which also runs the work due at the current virtual time.
 */
#pragma once
// Fakes for the session layer on virtual time: an auth provider, the session and refresh
// calls answered at once or held until the test settles them, and a manager fixture.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "errors/error_reporter.h"
#include "protocol/messenger_auth_context.h"
#include "protocol/messenger_session.h"
#include "session/auth_token_store.h"
#include "session/messenger_session_manager.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger::testing {

using namespace std::chrono_literals;

inline proto::MessengerAuthContext authContext(std::string userId = "42") {
  return {.tenantExternalKey = "kiv",
          .productExternalKey = "quorvale",
          .identityProvider = proto::IdentityProvider::kiv,
          .externalUserId = std::move(userId),
          .accessToken = "access-secret-1",
          .deviceId = "device-1"};
}

class FakeAuthProvider : public AuthTokenProvider {
 public:
  QCoro::Task<proto::MessengerAuthContext> getAuthContext() override { return give(this); }

  proto::MessengerAuthContext context = authContext();
  std::exception_ptr failure;
  int calls = 0;

 private:
  // As a coroutine it turns `failure` into an error of the task, met on co_await and not at the
  // call itself. The count goes up before the throw, so failed calls are counted too.
  static QCoro::Task<proto::MessengerAuthContext> give(FakeAuthProvider* self) {
    ++self->calls;
    if (self->failure) std::rethrow_exception(self->failure);
    proto::MessengerAuthContext copy = self->context;
    co_return copy;
  }
};

struct RpcCall {
  proto::MessengerAuthContext context;
  std::optional<std::string> previousToken;
  async::Completion<proto::MessengerSession> reply;
};

// A session or refresh call: recorded, answered by `answer` when set (a throw fails the
// call), otherwise left pending for the test to settle through `reply`.
class FakeRpc {
 public:
  using Answer = std::function<proto::MessengerSession(const RpcCall&)>;

  std::vector<RpcCall> calls;
  Answer answer;

  // Fails every call still pending, so no coroutine outlives the test.
  void settleAll() {
    // Answered replies are in this list too, so the loop counts on a late fail being harmless. The
    // list is separate from `calls`, so a test may clear `calls` without losing an open reply.
    for (auto& reply : everyReply_) reply.fail(async::StateError("test over"));
  }

  MessengerSessionManager::SessionRpc asSession() {
    return [this](proto::MessengerAuthContext c) { return start(std::move(c), std::nullopt); };
  }
  MessengerSessionManager::RefreshRpc asRefresh() {
    return [this](proto::MessengerAuthContext c, std::optional<std::string> previous) {
      return start(std::move(c), std::move(previous));
    };
  }

 private:
  QCoro::Task<proto::MessengerSession> start(proto::MessengerAuthContext c,
                                             std::optional<std::string> previous) {
    RpcCall call{std::move(c), std::move(previous), {}};
    // Recorded before `answer` runs, so an answer that looks at `calls` finds its own call there:
    // on the first call the size is already 1.
    calls.push_back(call);
    everyReply_.push_back(call.reply);
    if (answer) {
      try {
        call.reply.complete(answer(call));
      } catch (...) {
        call.reply.fail(std::current_exception());
      }
    }
    return awaitReply(call.reply);
  }
  static QCoro::Task<proto::MessengerSession> awaitReply(
      async::Completion<proto::MessengerSession> reply) {
    proto::MessengerSession session = co_await reply;
    co_return session;
  }

  std::vector<async::Completion<proto::MessengerSession>> everyReply_;
};

inline FakeRpc::Answer fails(std::exception_ptr error) {
  return [error](const RpcCall&) -> proto::MessengerSession { std::rethrow_exception(error); };
}

class SessionFixture : public ::testing::Test {
 protected:
  static inline const QString kKey = QString::fromLatin1(SecureAuthTokenStore::kKey);

  // A session expiring `left` after the virtual now.
  proto::MessengerSession sessionFor(std::string token, std::chrono::milliseconds left) const {
    proto::MessengerSession s;
    s.sessionToken = std::move(token);
    s.messengerUserId = 7;
    s.matrixUserId = "@u7:kiv";
    s.tenantId = 1;
    s.expiresAt = proto::Timestamp::fromMillisUtc(sched.systemMillis() + left.count());
    return s;
  }
  FakeRpc::Answer gives(std::string token, std::chrono::milliseconds left = 3600s) {
    // The expiry is worked out when the call is answered, not when the answer is set: with the
    // default hour, a call answered 10 virtual minutes later gets a session ending at minute 70.
    return [this, token, left](const RpcCall&) { return sessionFor(token, left); };
  }

  // Puts a stored session straight into the key-value store, as an earlier run left it.
  void seedStored(const proto::MessengerSession& session,
                  const proto::MessengerAuthContext& owner = authContext()) {
    // The fingerprint ties the entry to `owner`; pass another context to seed a session that
    // belongs to a different account.
    StoredMessengerSession stored{authContextFingerprint(owner), session,
                                  proto::Timestamp::fromMillisUtc(sched.systemMillis())};
    kv->values.insert(kKey, QString::fromStdString(proto::dumpJson(stored.toJson())));
  }
  std::optional<StoredMessengerSession> storedNow() const {
    if (!kv->values.contains(kKey)) return std::nullopt;
    return StoredMessengerSession::fromJson(proto::parseJson(kv->values.value(kKey).toStdString()));
  }

  std::shared_ptr<MessengerSessionManager> attach() {
    // The callbacks capture the fixture, so the manager must not call them once it is gone. A
    // second attach replaces `manager`, and TearDown disposes just the one held last.
    manager = MessengerSessionManager::attachWithRpcs(
        auth, [this](MessengerSessionState s) { states.push_back(s); },
        [this](std::shared_ptr<MessengerAuthKeyProvider> p) { installed = std::move(p); },
        refresh.asRefresh(), sessionRpc.asSession(), store, reporter, &sched);
    return manager;
  }

  // Starts a task and runs what is due now.
  template <class T>
  std::shared_ptr<async::testing::Outcome<T>> start(QCoro::Task<T> task) {
    auto out = async::testing::capture(std::move(task));
    sched.flush();
    return out;
  }

  std::optional<std::string> header() {
    auto out = start(installed->authHeaderValue());
    // Nullopt has three causes here: the task is still waiting, it failed, or it ended without a
    // header.
    return out->value ? *out->value : std::nullopt;
  }

  template <class T>
  static std::string errorText(const async::testing::Outcome<T>& o) {
    // A task still pending has no error either, so this text does not prove that it ended.
    if (!o.error) return "no error";
    try {
      std::rethrow_exception(o.error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "?";
  }

  void TearDown() override {
    // Dispose starts while replies may still be open; settling them afterwards ends what waits on
    // them, and the day of virtual time then fires the timers left behind.
    if (manager) start(manager->dispose());
    sessionRpc.settleAll();
    refresh.settleAll();
    sched.advance(24h);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the manager first and the
  // scheduler, which the manager points to, goes last.
  async::VirtualScheduler sched;
  std::shared_ptr<MemoryKeyValueStore> kv = std::make_shared<MemoryKeyValueStore>();
  std::shared_ptr<SecureAuthTokenStore> store = std::make_shared<SecureAuthTokenStore>(kv);
  std::shared_ptr<FakeAuthProvider> auth = std::make_shared<FakeAuthProvider>();
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  FakeRpc sessionRpc;
  FakeRpc refresh;
  std::vector<MessengerSessionState> states;
  std::shared_ptr<MessengerAuthKeyProvider> installed;
  std::shared_ptr<MessengerSessionManager> manager;
};

}  // namespace kiv::messenger::testing
