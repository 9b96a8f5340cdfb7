// The auth-retry wrapper and the failure tests, on virtual time.
#include <gtest/gtest.h>

#include <deque>

#include "async/errors.h"
#include "async/timeout.h"
#include "client/rpc_errors.h"
#include "protocol/errors/invalid_token_exception.h"
#include "protocol/errors/messenger_not_authenticated_exception.h"
#include "protocol/errors/rate_limit_exceeded_exception.h"
#include "session/auth_retry.h"
#include "session_test_support.h"

namespace kiv::messenger::testing {
namespace {

// Builds the failure without throwing it. Each call makes its own exception object, and two
// exception_ptr values compare equal only when they refer to the same object, so a test can tell
// one socket failure from the next.
template <class E, class... A>
std::exception_ptr err(A&&... a) {
  return std::make_exception_ptr(E(std::forward<A>(a)...));
}

std::exception_ptr socketDown() {
  return err<rpc::RpcClientException>("Connection reset by peer", -1);
}

TEST(FailureTests, ClassifyEveryFailureKind) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retry, unreachable, unavailable;
  };
  // Read the columns as nested, not as synonyms: the rows that may be repeated are all unreachable
  // too, but timeouts and 502 to 504 are unreachable without being repeated. Only 502, 503 and 504
  // count as unavailable; 500 and 501 set none of the three.
  const std::vector<Case> cases = {
      {"reply timeout", err<async::TimeoutException>(8s), false, true, false},
      {"caller's own timeout",
       err<async::TimeoutException>(15s, "messenger.session RPC timeout (15s)"), false, true,
       false},
      {"socket (-1)", socketDown(), true, true, false},
      {"TLS handshake", err<rpc::TlsHandshakeException>("certificate untrusted"), true, true,
       false},
      {"HTTP layer", err<rpc::HttpException>("connection closed"), true, true, false},
      {"502", err<rpc::RpcClientException>("Unknown error, data: <html>", 502), false, true, true},
      {"503", err<rpc::RpcClientException>("Unknown error, data: ", 503), false, true, true},
      {"504", err<rpc::RpcClientException>("Unknown error, data: ", 504), false, true, true},
      {"500", err<rpc::RpcInternalServerErrorException>(), false, false, false},
      {"501", err<rpc::RpcClientException>("Unknown error, data: ", 501), false, false, false},
      {"401", err<rpc::RpcUnauthorizedException>(), false, false, false},
      {"404", err<rpc::RpcNotFoundException>(), false, false, false},
      {"400", err<rpc::RpcBadRequestException>("bad"), false, false, false},
      {"typed record", err<proto::RateLimitExceededException>(3, "send"), false, false, false},
      {"invalid token", err<proto::InvalidTokenException>("x"), false, false, false},
      {"state error", err<async::StateError>("Client is closed"), false, false, false},
      {"anything else", err<std::runtime_error>("boom"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRetryTransport(c.error), c.retry);
    EXPECT_EQ(isUnreachable(c.error), c.unreachable);
    EXPECT_EQ(isServerUnavailable(c.error), c.unavailable);
  }
}

// A call that fails with the scripted failures in turn, then gives its count. It notes the
// cancellation current as each attempt starts.
struct ScriptedCall {
  // Consumed from the front, one entry per attempt. A null entry uses up its turn and lets that
  // attempt succeed.
  std::deque<std::exception_ptr> failures;
  int runs = 0;
  std::vector<std::shared_ptr<async::Cancellation>> cancellations;
  // The returned function holds a bare pointer to this object, so the ScriptedCall must outlive
  // every attempt and must not move while a wrapper may still call it.
  CallFn<int> fn() {
    return [this] {
      // Noted in the plain lambda, before the coroutine is created, so it is what the wrapper has
      // current at the moment it makes the call.
      cancellations.push_back(async::Cancellation::current());
      return run(this);
    };
  }
  // Static with an explicit pointer, so the coroutine frame holds its own copy of the pointer and
  // does not depend on the lambda that started it.
  static QCoro::Task<int> run(ScriptedCall* self) {
    // Counted before the failure is thrown, so failed attempts count as well: after one failure
    // the successful attempt returns 2.
    int n = ++self->runs;
    if (!self->failures.empty()) {
      std::exception_ptr next = self->failures.front();
      // Removed before the rethrow; otherwise every repeat would meet the same failure again.
      self->failures.pop_front();
      if (next) std::rethrow_exception(next);
    }
    co_return n;
  }
};

TEST(TransportRetry, RepeatsOnlyTransportFailuresOnceAfter300ms) {
  struct Case {
    const char* name;
    std::deque<std::exception_ptr> failures;
    int runs;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"socket, then ok", {socketDown()}, 2, true},
      {"TLS, then ok", {err<rpc::TlsHandshakeException>("hs")}, 2, true},
      {"HTTP layer, then ok", {err<rpc::HttpException>("closed")}, 2, true},
      {"socket twice", {socketDown(), socketDown()}, 2, false},
      {"timeout", {err<async::TimeoutException>(8s)}, 1, false},
      {"503", {err<rpc::RpcClientException>("Unknown error, data: ", 503)}, 1, false},
      {"500", {err<rpc::RpcInternalServerErrorException>()}, 1, false},
      {"typed record", {err<proto::RateLimitExceededException>(3, "send")}, 1, false},
      {"401", {err<rpc::RpcUnauthorizedException>()}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::VirtualScheduler sched;
    // Works on a copy of the row's failures, because the call empties its deque and the row's last
    // entry is still needed for the comparison below.
    ScriptedCall call{c.failures};
    auto out = async::testing::capture(withTransportRetry(call.fn(), sched));
    sched.flush();
    // Keyed on the number of runs, not on success, since "socket twice" also waits before it
    // fails. The second run must start at 300ms, not at 299ms. Rows with one run skip this and
    // must be done with no virtual time passed.
    if (c.runs == 2) {
      EXPECT_FALSE(out->done);
      sched.advance(299ms);
      EXPECT_EQ(call.runs, 1);
      sched.advance(1ms);
    }
    ASSERT_TRUE(out->done);
    EXPECT_EQ(call.runs, c.runs);
    EXPECT_EQ(out->value.has_value(), c.succeeds);
    if (!c.succeeds) {
      // Compares identity: in "socket twice" both failures look alike but are separate objects, so
      // passing on the first one would fail here.
      EXPECT_EQ(out->error, c.failures.back()) << "the last failure is passed on";
    }
  }
}

TEST(TransportRetry, AFailureAfterTheSchedulerIsGoneIsPassedOnWithoutARepeat) {
  // A reply can outlive the runtime that asked: its transport failure then arrives when the
  // scheduler a repeat would wait on is gone.
  async::Completion<int> reply;
  int runs = 0;
  CallFn<int> call = [&]() -> QCoro::Task<int> {
    ++runs;
    // The completion is passed as a parameter, not captured, so the coroutine frame keeps it after
    // this temporary lambda is gone.
    return [](async::Completion<int> r) -> QCoro::Task<int> {
      int value = co_await r;
      co_return value;
    }(reply);
  };
  // Declared outside the block so that the outcome survives the scheduler.
  std::shared_ptr<async::testing::Outcome<int>> out;
  {
    async::VirtualScheduler sched;
    out = async::testing::capture(withTransportRetry(call, sched));
    sched.flush();
  }
  // No scheduler is left to run anything, so the failure has to travel through the wrapper to the
  // outcome within this call. It is a kind that would normally be repeated, which makes the single
  // run below meaningful.
  reply.failNow(socketDown());
  ASSERT_TRUE(out->done);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(out->errorAs<rpc::RpcClientException>()->statusCode(), -1);
}

class AuthRetry : public SessionFixture {
 protected:
  // The two tokens differ so that a test can see from the header whether a refresh has replaced
  // the one from init.
  void SetUp() override {
    sessionRpc.answer = gives("first");
    refresh.answer = gives("healed");
    attach();
    ASSERT_TRUE(start(manager->init())->done);
  }
  std::shared_ptr<async::testing::Outcome<int>> runWrapped(ScriptedCall& call) {
    auto out = async::testing::capture(withAuthRetry(call.fn(), manager));
    // One virtual second covers the longest path, which has two 300ms waits, one on each side of a
    // self-heal.
    sched.advance(1s);
    return out;
  }
};

TEST_F(AuthRetry, SelfHealsOnceOnEachAuthenticationFailure) {
  for (std::exception_ptr authFailure :
       {err<rpc::RpcUnauthorizedException>(), err<proto::InvalidTokenException>("stale"),
        err<proto::MessengerNotAuthenticatedException>(std::nullopt)}) {
    ScriptedCall call{{authFailure}};
    // The manager and its refresh log carry over between rounds, so the count is compared with its
    // value before the round.
    const auto refreshesBefore = refresh.calls.size();
    auto out = runWrapped(call);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, 2);
    EXPECT_EQ(refresh.calls.size(), refreshesBefore + 1);
  }
  EXPECT_EQ(header(), "Bearer healed");
}

TEST_F(AuthRetry, RunsAtMostFourTimes) {
  // Run 1 fails on the socket and is repeated after 300ms; run 2 is rejected and triggers the
  // self-heal; run 3 fails on the socket and gets a fresh repeat; run 4 returns 4. Two runs on
  // each side of one self-heal give the limit.
  ScriptedCall call{{socketDown(), err<rpc::RpcUnauthorizedException>(), socketDown()}};
  auto out = runWrapped(call);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, 4);
  EXPECT_EQ(refresh.calls.size(), 1u);

  // A second authentication failure after the self-heal is passed on; no second self-heal.
  ScriptedCall stubborn{
      {err<rpc::RpcUnauthorizedException>(), err<rpc::RpcUnauthorizedException>()}};
  auto rejected = runWrapped(stubborn);
  EXPECT_TRUE(rejected->errorAs<rpc::RpcUnauthorizedException>());
  EXPECT_EQ(stubborn.runs, 2);
  // The total includes the refresh from the first part, so this call added just one.
  EXPECT_EQ(refresh.calls.size(), 2u);

  // Two transport failures in a row are passed on without a self-heal.
  ScriptedCall offline{{socketDown(), socketDown()}};
  auto failed = runWrapped(offline);
  EXPECT_EQ(failed->errorAs<rpc::RpcClientException>()->statusCode(), -1);
  EXPECT_EQ(offline.runs, 2);
  EXPECT_EQ(refresh.calls.size(), 2u);
}

TEST_F(AuthRetry, EveryAttemptRunsUnderTheCallersCancellation) {
  // A caller that gives up cancels what it started: the repeats, too, must let go of their
  // connections then.
  ScriptedCall call{{socketDown(), err<rpc::RpcUnauthorizedException>(), socketDown()}};
  // The timeout is there to provide a cancellation scope; at one hour it cannot fire within the
  // second that is advanced.
  auto out = async::testing::capture(
      async::withTimeout(sched, 1h, [&] { return withAuthRetry(call.fn(), manager); }));
  sched.advance(1s);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, 4);
  ASSERT_EQ(call.cancellations.size(), 4u);
  // Checked first, because four null pointers would also pass the equality loop.
  ASSERT_TRUE(call.cancellations[0]);
  for (std::size_t i = 1; i < call.cancellations.size(); ++i) {
    EXPECT_EQ(call.cancellations[i], call.cancellations[0]) << "attempt " << i + 1;
  }
  EXPECT_FALSE(async::Cancellation::current()) << "no scope is left behind";
}

TEST_F(AuthRetry, AFailedSelfHealReplacesTheAuthenticationFailure) {
  refresh.answer = fails(socketDown());
  ScriptedCall call{{err<rpc::RpcUnauthorizedException>()}};
  auto out = runWrapped(call);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(errorText(*out),
            "selfHealStaleToken: refresh failed (network/5xx) — token cache preserved.");
  // The call is not repeated when the self-heal fails, and the caller sees the refresh error
  // instead of the 401.
  EXPECT_EQ(call.runs, 1);

  start(manager->dispose());
  ScriptedCall afterDispose{{err<rpc::RpcUnauthorizedException>()}};
  auto disposed = runWrapped(afterDispose);
  EXPECT_EQ(errorText(*disposed),
            "selfHealStaleToken() called on disposed MessengerSessionManager.");
}

TEST_F(AuthRetry, ConcurrentFailuresShareOneSelfHeal) {
  // Held by pointer because each wrapper keeps the address of its ScriptedCall, which must stay
  // put as the vector grows.
  std::vector<std::unique_ptr<ScriptedCall>> calls;
  std::vector<std::shared_ptr<async::testing::Outcome<int>>> outs;
  refresh.answer = nullptr;  // held until all three wait for it
  for (int i = 0; i < 3; ++i) {
    calls.push_back(
        std::make_unique<ScriptedCall>(ScriptedCall{{err<rpc::RpcUnauthorizedException>()}}));
    outs.push_back(async::testing::capture(withAuthRetry(calls.back()->fn(), manager)));
  }
  sched.flush();
  ASSERT_EQ(refresh.calls.size(), 1u);
  // One reply releases all three waiting calls. Each has its own run count, so each returns 2.
  refresh.calls[0].reply.complete(sessionFor("healed", 3600s));
  sched.flush();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(outs[i]->done);
    EXPECT_EQ(outs[i]->value, 2);
  }
}

TEST_F(AuthRetry, DeducesTheResultTypeAndHandlesVoid) {
  int runs = 0;
  // Passed as a bare lambda, not as a CallFn, so the wrapper has to work out the result type
  // itself.
  auto voidCall = [&runs]() -> QCoro::Task<void> {
    return [](int* r) -> QCoro::Task<void> {
      if (++*r == 1) throw rpc::RpcUnauthorizedException();
      // Makes the inner lambda a coroutine, so the exception is delivered through the task and not
      // thrown out of the call itself.
      co_return;
    }(&runs);
  };
  auto out = async::testing::capture(withAuthRetry(voidCall, manager));
  sched.advance(1s);
  ASSERT_TRUE(out->done);
  EXPECT_FALSE(out->error) << errorText(*out);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kiv::messenger::testing
