// The session manager on virtual time: adoption, creation limits, refresh, self-heal,
// clearing on a rejected identity, and dispose.
#include <gtest/gtest.h>

#include "async/errors.h"
#include "client/rpc_errors.h"
#include "protocol/errors/invalid_token_exception.h"
#include "protocol/errors/messenger_not_authenticated_exception.h"
#include "session_test_support.h"

namespace kiv::messenger::testing {
namespace {

using rpc::AuthKeyRefreshResult;
using S = MessengerSessionState;

// The kind of failure that leaves a session in place: the tests below expect init to fall back to
// the stored session on it, and a refresh to keep the current one.
std::exception_ptr socketFailure() {
  return std::make_exception_ptr(rpc::RpcClientException("Connection refused", -1));
}

class SessionManager : public SessionFixture {};

// The limit is strict and counted in milliseconds. Exactly 300 s left is refused, while 300 s +
// 999 ms is adopted; a remainder cut to whole seconds would read 300 there and refuse it too.
TEST_F(SessionManager, StoredSessionIsAdoptedOnlyWithMoreThan300sLeft) {
  struct Case {
    std::chrono::milliseconds left;
    bool adopted;
  };
  for (const Case& c : {Case{301s, true}, Case{300s, false}, Case{300s + 999ms, true},
                        Case{10s, false}, Case{-60s, false}}) {
    SCOPED_TRACE(c.left.count());
    // The cases share one fixture, so whatever the last one stored, called or published is emptied
    // first. The store is built anew over the same kv, and the case starts from nothing but the
    // session it seeds.
    kv->values.clear();
    sessionRpc.calls.clear();
    refresh.calls.clear();
    states.clear();
    store = std::make_shared<SecureAuthTokenStore>(kv);
    seedStored(sessionFor("stored-token", c.left));
    attach();
    auto init = start(manager->init());
    // No answer is set on sessionRpc, so a session call would stay open. An init that is done at
    // once must therefore have adopted the stored session, and one still waiting must have asked
    // the server.
    ASSERT_EQ(init->done, c.adopted);
    if (c.adopted) {
      EXPECT_TRUE(init->value);
      EXPECT_TRUE(sessionRpc.calls.empty());
      EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active}));
      EXPECT_EQ(header(), "Bearer stored-token");
      // The refresh falls due exactly 300 s before expiry.
      sched.advance(c.left - 300s - 1ms);
      EXPECT_TRUE(refresh.calls.empty());
      sched.advance(1ms);
      ASSERT_EQ(refresh.calls.size(), 1u);
      EXPECT_EQ(refresh.calls[0].previousToken, "stored-token");
    } else {
      EXPECT_EQ(sessionRpc.calls.size(), 1u);  // asks the server, with the stored one as fallback
    }
    // Disposed before the clock runs on, so this case's manager is out of play when the next one
    // is attached to the same fakes.
    start(manager->dispose());
    sched.advance(1h);  // the pending session call runs into its limit
  }
}

// With 200 s left the stored session is too short-lived to adopt outright, so the server is asked
// first. Holding a fallback shortens the wait for it to 6 s, against the 15 s of the next test.
TEST_F(SessionManager, CreationWaitsSixSecondsWithAFallbackThenAdoptsIt) {
  seedStored(sessionFor("old-token", 200s));
  attach();
  auto init = start(manager->init());
  ASSERT_EQ(sessionRpc.calls.size(), 1u);
  sched.advance(6s - 1ms);
  EXPECT_FALSE(init->done);
  sched.advance(1ms);
  ASSERT_TRUE(init->done);
  EXPECT_FALSE(init->error) << errorText(*init);
  EXPECT_EQ(manager->session()->sessionToken, "old-token");
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active}));
  // Its refresh moment has passed: the refresh follows 100 ms later.
  sched.advance(99ms);
  // After the 6 s wait the token has 194 s left, so the moment 300 s before its expiry lies 106 s
  // in the past. The overdue refresh still waits its 100 ms instead of running inside init.
  EXPECT_TRUE(refresh.calls.empty());
  sched.advance(1ms);
  EXPECT_EQ(refresh.calls.size(), 1u);
  // The late answer of the timed-out call changes nothing.
  sessionRpc.calls[0].reply.complete(sessionFor("late-token", 3600s));
  // Whatever the late reply would set going has to run before the check; without the flush the
  // token would look unchanged merely because nothing had run yet.
  sched.flush();
  EXPECT_EQ(manager->session()->sessionToken, "old-token");
}

TEST_F(SessionManager, CreationFailsAfterFifteenSecondsWithoutAFallback) {
  attach();
  auto init = start(manager->init());
  sched.advance(15s - 1ms);
  EXPECT_FALSE(init->done);
  sched.advance(1ms);
  ASSERT_TRUE(init->done);
  auto timeout = init->errorAs<async::TimeoutException>();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(errorText(*init), "messenger.session RPC timeout (15s)") << "no toolkit prefix";
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::error}));
  // One failed init makes exactly one report, under the init phase and without the class tag that
  // refresh failures carry.
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags, (ErrorTags{{"phase", "session.init"}}));

  // An answer after the limit must not bring the failed start back to life. It would show in one
  // of three places: the manager's session, the client's header or the stored value.
  sessionRpc.calls[0].reply.complete(sessionFor("late-token", 3600s));
  sched.flush();
  EXPECT_FALSE(manager->session());
  EXPECT_EQ(header(), std::nullopt);
  EXPECT_FALSE(kv->values.contains(kKey));
}

// A failure that says nothing about the identity lets the stored session carry the start. A
// rejected identity must not be papered over with an old token, so there init fails although a
// fallback is at hand.
TEST_F(SessionManager, FallbackCoversOnlyFailuresOtherThanARejectedIdentity) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool initSucceeds;
  };
  const std::vector<Case> cases = {
      {"socket", socketFailure(), true},
      {"503", std::make_exception_ptr(rpc::RpcClientException("Unknown error, data: ", 503)), true},
      {"invalid token", std::make_exception_ptr(proto::InvalidTokenException("revoked")), false},
      {"not authenticated",
       std::make_exception_ptr(proto::MessengerNotAuthenticatedException(std::nullopt)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv->values.clear();
    store = std::make_shared<SecureAuthTokenStore>(kv);
    seedStored(sessionFor("old-token", 100s));
    // The answer is set before init starts, so init ends at once and the 6 s limit plays no part.
    // The 100 s left on the stored token keep it from being adopted without a call.
    sessionRpc.answer = fails(c.failure);
    attach();
    auto init = start(manager->init());
    ASSERT_TRUE(init->done);
    EXPECT_EQ(!init->error, c.initSucceeds) << errorText(*init);
    EXPECT_EQ(manager->session().has_value(), c.initSucceeds);
    // Init never deletes a stored session of the same identity.
    ASSERT_TRUE(storedNow());
    EXPECT_EQ(storedNow()->session.sessionToken, "old-token");
    start(manager->dispose());
  }
}

// A stored session belongs to the identity whose fingerprint was saved with it. This one was saved
// for user 99 while the fixture signs in as 42, so even a full hour of remaining life must not get
// it adopted.
TEST_F(SessionManager, StoredSessionOfAnotherIdentityIsDeletedBeforeTheFifteenSecondCall) {
  seedStored(sessionFor("someone-elses-token", 3600s), authContext("99"));
  bool storeEmptyAtCall = false;
  attach();
  auto init = start(manager->init());
  ASSERT_EQ(sessionRpc.calls.size(), 1u);
  // Read while the session call is still unanswered: the foreign session is gone without waiting
  // for the reply, so a failing call could not leave it behind.
  storeEmptyAtCall = !kv->values.contains(kKey);
  EXPECT_TRUE(storeEmptyAtCall);
  sched.advance(14s);  // no fallback: the 15 s limit applies
  EXPECT_FALSE(init->done);
  sessionRpc.calls[0].reply.complete(sessionFor("mine", 3600s));
  sched.flush();
  ASSERT_TRUE(init->done);
  EXPECT_FALSE(init->error) << errorText(*init);
  EXPECT_EQ(header(), "Bearer mine");
  auto stored = storedNow();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fingerprint, authContextFingerprint(authContext()));
  EXPECT_EQ(stored->session.sessionToken, "mine");
  // Virtual time stands still between the reply and this check, so the saved moment can be
  // compared exactly.
  EXPECT_EQ(stored->storedAt.millis(), sched.systemMillis());
}

TEST_F(SessionManager, UnreadableStoredValueCountsAsNone) {
  // Both values are written past the store, straight under its key. The first is not JSON at all;
  // the second parses, but its session is empty and it has no fingerprint.
  for (const char* raw : {"{not json", R"({"storedAt":"2024-01-01T00:00:00Z","session":{}})"}) {
    SCOPED_TRACE(raw);
    kv->values.insert(kKey, QString::fromUtf8(raw));
    store = std::make_shared<SecureAuthTokenStore>(kv);
    sessionRpc.calls.clear();
    sessionRpc.answer = gives("fresh");
    attach();
    auto init = start(manager->init());
    ASSERT_TRUE(init->done);
    EXPECT_FALSE(init->error) << errorText(*init);
    // A damaged value must neither fail the start nor be offered as a fallback: the server is
    // asked once, and its session overwrites what was there.
    EXPECT_EQ(sessionRpc.calls.size(), 1u);
    EXPECT_EQ(storedNow()->session.sessionToken, "fresh");
    start(manager->dispose());
  }
}

// A session of 3600 s is due for refresh at 3600 - 300 = 3300 s. The test stops 1 ms short of
// that, then steps onto it, so a timer off by a millisecond either way is caught.
TEST_F(SessionManager, TimerRefreshReplacesSessionTokenAndStoredCopy) {
  sessionRpc.answer = gives("first", 3600s);
  refresh.answer = gives("second", 7200s);
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  sched.advance(3300s - 1ms);
  EXPECT_TRUE(refresh.calls.empty());
  // Drops the states published by init, so that the list below holds the refresh's own.
  states.clear();
  sched.advance(1ms);
  ASSERT_EQ(refresh.calls.size(), 1u);
  EXPECT_EQ(refresh.calls[0].previousToken, "first");
  EXPECT_EQ(refresh.calls[0].context.externalUserId, "42");
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active}));
  EXPECT_EQ(header(), "Bearer second");
  EXPECT_EQ(storedNow()->session.sessionToken, "second");
  // The next one is due 300 s before the new expiry.
  sched.advance(6900s - 1ms);
  // The count still stands at one 1 ms before 7200 - 300 = 6900 s, so the timer was set from the
  // new session's expiry and nothing of the first session's schedule remains.
  EXPECT_EQ(refresh.calls.size(), 1u);
  sched.advance(1ms);
  EXPECT_EQ(refresh.calls.size(), 2u);
}

// 40 days are 3,456,000,000 ms, more than the 2,147,483,647 a signed 32-bit count of milliseconds
// can hold (about 24.8 days). A wait that wrapped or was cut off at that bound would refresh far
// too early.
TEST_F(SessionManager, LongSessionIsRefreshedNeitherEarlyNorLate) {
  // Longer than one platform timer can wait.
  sessionRpc.answer = gives("long", 40 * 24h);
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  sched.advance(40 * 24h - 300s - 1ms);
  EXPECT_TRUE(refresh.calls.empty());
  sched.advance(1ms);
  EXPECT_EQ(refresh.calls.size(), 1u);
}

// Both ways the server can reject an identity end alike: session, header and stored copy all go,
// and the state is expired rather than error, since trying again with the same token cannot help.
TEST_F(SessionManager, RejectedIdentityOnRefreshClearsEverythingAndPublishesExpired) {
  struct Case {
    std::exception_ptr failure;
    const char* classTag;
  };
  for (const Case& c :
       {Case{std::make_exception_ptr(proto::InvalidTokenException("revoked")),
             "InvalidTokenException"},
        Case{std::make_exception_ptr(proto::MessengerNotAuthenticatedException("sign in")),
             "MessengerNotAuth"}}) {
    SCOPED_TRACE(c.classTag);
    kv->values.clear();
    states.clear();
    // Emptied for each case, as exactly one report is expected from the failed refresh.
    reporter->entries.clear();
    store = std::make_shared<SecureAuthTokenStore>(kv);
    sessionRpc.answer = gives("first");
    refresh.answer = fails(c.failure);
    attach();
    ASSERT_TRUE(start(manager->init())->done);
    states.clear();

    auto heal = start(manager->selfHealStaleToken());
    ASSERT_TRUE(heal->done);
    EXPECT_EQ(errorText(*heal),
              "selfHealStaleToken: refresh failed unauthorized — session cleared, host-app "
              "should show login.");
    EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::expired}));
    EXPECT_FALSE(manager->session());
    EXPECT_EQ(header(), std::nullopt);
    EXPECT_FALSE(kv->values.contains(kKey));
    ASSERT_EQ(reporter->entries.size(), 1u);
    // The class tag is not always the exception's full type name:
    // MessengerNotAuthenticatedException is reported as MessengerNotAuth.
    EXPECT_EQ(reporter->entries[0].tags,
              (ErrorTags{{"phase", "session.refresh"}, {"class", c.classTag}}));
    // No refresh stays scheduled for the cleared session.
    const auto callsBefore = refresh.calls.size();
    sched.advance(2h);
    EXPECT_EQ(refresh.calls.size(), callsBefore);
    start(manager->dispose());
  }
}

// The counterpart of the rejected identity: a server that is down or slow says nothing about the
// token, so session, header and stored copy all stay usable. Only the state turns to error, and
// the self-heal still fails for its caller.
TEST_F(SessionManager, UnreachableServerOnRefreshKeepsTheSessionAndPublishesError) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* classTag;
  };
  const std::vector<Case> cases = {
      {"503", std::make_exception_ptr(rpc::RpcClientException("Unknown error, data: ", 503)),
       "RpcClientException"},
      {"timeout", std::make_exception_ptr(async::TimeoutException(8s)), "TimeoutException"},
      {"socket", socketFailure(), "RpcClientException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv->values.clear();
    reporter->entries.clear();
    store = std::make_shared<SecureAuthTokenStore>(kv);
    sessionRpc.answer = gives("kept");
    refresh.answer = fails(c.failure);
    attach();
    ASSERT_TRUE(start(manager->init())->done);
    states.clear();

    auto heal = start(manager->selfHealStaleToken());
    ASSERT_TRUE(heal->done);
    EXPECT_EQ(errorText(*heal),
              "selfHealStaleToken: refresh failed (network/5xx) — token cache preserved.");
    EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::error}));
    EXPECT_EQ(manager->session()->sessionToken, "kept");
    EXPECT_EQ(header(), "Bearer kept");
    EXPECT_EQ(storedNow()->session.sessionToken, "kept");
    ASSERT_EQ(reporter->entries.size(), 1u);
    EXPECT_EQ(reporter->entries[0].tags,
              (ErrorTags{{"phase", "session.refresh"}, {"class", c.classTag}}));
    start(manager->dispose());
  }
}

// Several calls can meet a stale token at the same moment. They must join the refresh already
// under way, or each would send one of its own for the same previous token.
TEST_F(SessionManager, ConcurrentSelfHealsShareOneRefresh) {
  sessionRpc.answer = gives("first");
  attach();
  ASSERT_TRUE(start(manager->init())->done);

  // Success: every caller gets the one new token.
  auto a = start(manager->selfHealStaleToken());
  auto b = start(manager->selfHealStaleToken());
  auto c = start(manager->selfHealStaleToken());
  ASSERT_EQ(refresh.calls.size(), 1u);
  EXPECT_FALSE(a->done || b->done || c->done);
  refresh.calls[0].reply.complete(sessionFor("healed", 3600s));
  sched.flush();
  for (const auto& o : {a, b, c}) {
    ASSERT_TRUE(o->done);
    // The outer optional says that the task ended with a value, the inner one is the token that
    // the self-heal itself may or may not return.
    EXPECT_EQ(o->value, std::optional<std::optional<std::string>>("healed"));
  }

  // Failure: every caller gets the same failure; the next self-heal starts afresh.
  auto d = start(manager->selfHealStaleToken());
  auto e = start(manager->selfHealStaleToken());
  // The count is a running total: call 0 served a, b and c, and call 1 is the one that d and e
  // share.
  ASSERT_EQ(refresh.calls.size(), 2u);
  refresh.calls[1].reply.fail(socketFailure());
  sched.flush();
  EXPECT_EQ(errorText(*d), errorText(*e));
  EXPECT_NE(errorText(*d).find("network/5xx"), std::string::npos);
  // The failed refresh must not be kept as the shared one, or every later self-heal would get the
  // old failure back without asking the server.
  start(manager->selfHealStaleToken());
  EXPECT_EQ(refresh.calls.size(), 3u);
}

// During init there is no session to refresh yet, so both callers wait for its outcome instead of
// calling the server. The self-heal then hands out the token just created, and the client's
// refresh is skipped because that token has 3600 s left.
TEST_F(SessionManager, RefreshesStartedDuringInitWaitForIt) {
  attach();
  auto init = start(manager->init());
  auto heal = start(manager->selfHealStaleToken());
  auto clientRefresh = start(installed->refreshAuthKey(false));
  ASSERT_EQ(sessionRpc.calls.size(), 1u);
  EXPECT_FALSE(heal->done || clientRefresh->done);
  sessionRpc.calls[0].reply.complete(sessionFor("created", 3600s));
  sched.flush();
  EXPECT_EQ(heal->value, std::optional<std::optional<std::string>>("created"));
  EXPECT_EQ(clientRefresh->value, AuthKeyRefreshResult::skipped);
  EXPECT_TRUE(refresh.calls.empty());
}

TEST_F(SessionManager, SelfHealAfterAFailedInitFails) {
  attach();
  auto init = start(manager->init());
  auto heal = start(manager->selfHealStaleToken());
  auto clientRefresh = start(installed->refreshAuthKey(false));
  ASSERT_EQ(sessionRpc.calls.size(), 1u);
  sessionRpc.calls[0].reply.fail(proto::InvalidTokenException("bad"));
  sched.flush();
  EXPECT_TRUE(refresh.calls.empty());
  EXPECT_TRUE(init->errorAs<proto::InvalidTokenException>());
  EXPECT_EQ(errorText(*heal), "selfHealStaleToken: init() failed, cannot refresh stale token.");
  // The same failed init reaches the two callers differently: the self-heal fails with an error,
  // while the client's refresh ends normally and tells of the failure in its result.
  EXPECT_EQ(clientRefresh->value, AuthKeyRefreshResult::failedOther);
}

TEST_F(SessionManager, ClientRefreshGoesToTheServerOnlyInTheLast300s) {
  sessionRpc.answer = gives("first", 3600s);
  refresh.answer = fails(socketFailure());
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  EXPECT_EQ(start(installed->refreshAuthKey(false))->value, AuthKeyRefreshResult::skipped);
  EXPECT_TRUE(refresh.calls.empty());
  sched.advance(3300s);  // the timer's refresh fails; the session stays with 300 s left
  // At 3300 s the session has exactly 300 s left, which already counts as the last stretch,
  // matching the strict limit for adoption. The client's next refresh therefore goes out instead
  // of being skipped.
  ASSERT_EQ(refresh.calls.size(), 1u);
  refresh.answer = gives("second", 3600s);
  EXPECT_EQ(start(installed->refreshAuthKey(false))->value, AuthKeyRefreshResult::success);
  EXPECT_EQ(refresh.calls.size(), 2u);
  EXPECT_EQ(header(), "Bearer second");
}

TEST_F(SessionManager, ChangedIdentityOnRefreshCreatesANewSession) {
  sessionRpc.answer = gives("alice");
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  // The provider now names another user, so the old token must not be exchanged for a new one. The
  // self-heal turns to the session call instead, and the result is stored under the new user's
  // fingerprint.
  auth->context = authContext("77");
  sessionRpc.answer = gives("bob");
  auto heal = start(manager->selfHealStaleToken());
  EXPECT_EQ(heal->value, std::optional<std::optional<std::string>>("bob"));
  EXPECT_TRUE(refresh.calls.empty());
  EXPECT_EQ(sessionRpc.calls.size(), 2u);
  EXPECT_EQ(storedNow()->fingerprint, authContextFingerprint(authContext("77")));
}

TEST_F(SessionManager, AuthProviderFailureFailsInitAndRefresh) {
  auth->failure = std::make_exception_ptr(async::StateError("signed out"));
  attach();
  auto init = start(manager->init());
  EXPECT_TRUE(init->errorAs<async::StateError>());
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::error}));
  // A failing provider does not escape through the client's refresh either; it comes back as a
  // result, and the newest report names the provider's exception.
  EXPECT_EQ(start(installed->refreshAuthKey(true))->value, AuthKeyRefreshResult::failedOther);
  EXPECT_EQ(reporter->entries.back().tags,
            (ErrorTags{{"phase", "session.refresh"}, {"class", "StateError"}}));
}

TEST_F(SessionManager, DisposeStopsTimersAndSelfHealButKeepsTheStoredSession) {
  sessionRpc.answer = gives("first", 3600s);
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  states.clear();
  start(manager->dispose());
  EXPECT_FALSE(manager->session());
  EXPECT_EQ(header(), std::nullopt);
  EXPECT_EQ(start(installed->refreshAuthKey(true))->value, AuthKeyRefreshResult::failedOther);
  auto heal = start(manager->selfHealStaleToken());
  ASSERT_TRUE(heal->done);
  EXPECT_EQ(errorText(*heal), "selfHealStaleToken() called on disposed MessengerSessionManager.");
  // Ten hours run far past the 3300 s at which the first session's refresh was due, so a timer
  // that outlived dispose would have fired. The stored copy stays, for a later start to adopt.
  sched.advance(10h);
  EXPECT_TRUE(refresh.calls.empty());
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(storedNow()->session.sessionToken, "first");
}

// The refresh is already on its way when the manager is disposed, so stopping timers is not
// enough: its reply must be dropped when it arrives, or a disposed manager would set a header and
// overwrite the stored session.
TEST_F(SessionManager, DisposeDuringARefreshAdoptsNothing) {
  sessionRpc.answer = gives("first", 3600s);
  attach();
  ASSERT_TRUE(start(manager->init())->done);
  auto heal = start(manager->selfHealStaleToken());
  ASSERT_EQ(refresh.calls.size(), 1u);
  start(manager->dispose());
  // Cleared after dispose, so that the list shows only what the late reply might publish.
  states.clear();
  refresh.calls[0].reply.complete(sessionFor("too-late", 3600s));
  sched.flush();
  EXPECT_TRUE(heal->error);
  EXPECT_FALSE(manager->session());
  EXPECT_EQ(header(), std::nullopt);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(storedNow()->session.sessionToken, "first");
}

}  // namespace
}  // namespace kiv::messenger::testing
