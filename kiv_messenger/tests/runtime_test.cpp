// The messenger runtime against a scripted loopback server, with every timer on virtual time:
// what init builds and in which order, the heartbeat, the lifecycle reactions, dispose (also
// when a step fails), a second init, a session without offline cache, and the healing of a
// stream that lost its authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/testing.h"
#include "client/client.h"
#include "outbox/outbox_sender.h"
#include "runtime/app_visibility.h"
#include "runtime/messenger_runtime.h"
#include "session_test_support.h"
#include "testserver/http_server.h"
#include "testserver/ws_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::Outcome;
using async::testing::runUntil;
using testserver::HttpTestServer;
using testserver::OpenAnswer;
using testserver::Reply;
using S = MessengerSessionState;
using namespace Qt::StringLiterals;

// A calls feature that records what the runtime does with it.
class FakeCallsFeature : public MessengerCallsFeature {
 public:
  // Throws the prepared error before it stores anything, so a refused attach leaves context empty
  // and attaches at 0. A test can therefore tell a refusal from an attach that went through.
  void attach(MessengerCallsContext c) override {
    if (attachError) std::rethrow_exception(attachError);
    context = std::move(c);
    ++attaches;
  }
  QCoro::Task<> dispose() override { return finish(this); }
  bool isBusy() const override { return false; }
  QCoro::Task<> startCall(std::optional<QString>, std::optional<std::int64_t>,
                          std::int64_t) override {
    co_return;
  }
  QCoro::Task<> joinConference(std::int64_t) override { co_return; }
  bool isInConference(std::int64_t) const override { return false; }
  std::optional<int> conferenceMemberCount(std::int64_t) const override { return std::nullopt; }
  QCoro::Task<> refreshRoomConference(std::int64_t) override { co_return; }

  std::exception_ptr attachError;
  std::exception_ptr disposeError;
  // Empty until attach() succeeds. It stays filled after dispose(), so a test can still call the
  // accessors handed to the feature and see what they answer once the session is gone.
  std::optional<MessengerCallsContext> context;
  int attaches = 0;
  int disposes = 0;

 private:
  // A static coroutine that gets the object as a plain pointer and does not own it, so the feature
  // must outlive the task. The tests hold theirs in a shared_ptr for the whole test body.
  static QCoro::Task<> finish(FakeCallsFeature* self) {
    // Counted before the throw, so a dispose that fails still shows up in disposes.
    ++self->disposes;
    if (self->disposeError) std::rethrow_exception(self->disposeError);
    co_return;
  }
};

// Turns a guarded accessor into a string that can be compared: the text of the StateError, or a
// fixed marker when nothing was thrown. An exception of another type is not caught here and fails
// the calling test.
template <class F>
std::string stateErrorOf(F&& f) {
  try {
    f();
  } catch (const async::StateError& e) {
    return e.what();
  }
  return "no state error";
}

class RuntimeTest : public SessionFixture {
 protected:
  // The server has to listen before baseUrl() is read into the options, and the reporter and the
  // state listener are in place before a test calls init, so they see a session from its start.
  // SetUp itself only constructs the runtime; opening a session is left to each test.
  void SetUp() override {
    ASSERT_TRUE(appSupport.isValid());
    ASSERT_TRUE(server.listen());
    server.on(u"messenger"_s, "session", [this](const testserver::RecordedRequest&) {
      // Each session request gets a token of its own, tok-1, tok-2 and so on, so the authorization
      // header of a later call shows which session it belongs to. The one-hour lifetime is on
      // virtual time's scale, far beyond what the tests here step through.
      return Reply::json(sessionFor("tok-" + std::to_string(++sessionsGiven), 3600s).toJson());
    });
    for (const char* method :
         {"presenceHeartbeat", "setUiLocale", "setPresence", "confirmDelivery"}) {
      server.on(u"messenger"_s, method, Reply::json(proto::Json()));
    }
    server.ws().onOpen("messenger", "userEventStream", OpenAnswer::success());
    options.scheduler = &sched;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = kv;
    options.appSupportDirectory = [this]() -> std::optional<QString> { return appSupport.path(); };
    // Stands in for the platform's lifecycle source. The runtime's callback is kept so that tests
    // can call it directly, and ending the subscription clears it, so an empty lifecycleListener
    // means that the runtime has unregistered.
    options.lifecycleObservers = [this](std::function<void(const AppLifecycleState&)> fn) {
      lifecycleListener = std::move(fn);
      return async::Subscription([this] { lifecycleListener = nullptr; });
    };
    // A constant in place of a random source, so whatever the event bus derives from it is the
    // same in each run.
    options.eventBus.random = [] { return 0.5; };
    options.eventBus.isAppActive = [] { return true; };
    runtime = std::make_unique<MessengerRuntime>(options);
    runtime->configureErrorReporter(reporter);
    stateSub = runtime->stateStream().listen([this](const S& s) { states.push_back(s); });
  }

  // The runtime is disposed while the server still answers and destroyed before connections are
  // refused, so the refusal meets only calls left over from ended sessions. A test that destroyed
  // the runtime itself leaves the pointer null, hence the check.
  void TearDown() override {
    if (runtime) finish(runtime->dispose());
    runtime.reset();
    // Calls still in flight (a heartbeat, an acknowledgement, an outbox send) fail now, some
    // after a transport retry on virtual time. Each holds its session's client until its frame
    // ends, so the test ends once every client is released and the resumptions they posted
    // have run, not after a guessed pause.
    server.refuseConnections();
    // Each round first runs the posted resumptions, then looks at the clients, and only then moves
    // the clock by one second. That order lets a client released by a resumption be noticed
    // without spending more virtual time.
    EXPECT_TRUE(runUntil([&] {
      async::drain();
      if (std::all_of(clients.begin(), clients.end(),
                      [](const std::weak_ptr<rpc::Client>& c) { return c.expired(); })) {
        return true;
      }
      sched.advance(1s);
      return false;
    })) << "a call of a disposed session never ended";
    SessionFixture::TearDown();
    async::drain();
  }

  // Keeps an eye on the client of the session `r` runs now (see TearDown).
  void watchClient(const MessengerRuntime& r) {
    // The list holds weak pointers, so watching a client does not keep it alive and expired() can
    // become true. A runtime created inside a test has to be passed here as well, or TearDown will
    // not wait for its calls.
    if (r.isInitialized()) clients.push_back(r.sharedClient());
  }

  // Runs the event loop with virtual time moving along at about the real pace, so a short
  // wait on the scheduler (a transport retry, a back-off) cannot stall a socket exchange.
  bool pump(const std::function<bool()>& done) {
    // The target is worked out from the starting point, not added up round by round, so slow
    // rounds do not build up an error. With the clock 25 ms past origin and 40 ms of real time
    // gone, it advances by 15 ms. If the clock is already ahead of real time, it is left alone.
    QElapsedTimer real;
    real.start();
    const auto origin = sched.now();
    return runUntil([&] {
      // Checked before the clock moves, so a condition that already holds costs no virtual time.
      if (done()) return true;
      const auto target = origin + std::chrono::milliseconds(real.elapsed());
      if (target > sched.now()) sched.advance(target - sched.now());
      return false;
    });
  }

  // Runs a task to its end with pump() and hands back its outcome, a failure included. The task's
  // own error does not fail the test here: callers look at error themselves. Only a task that
  // never ends is recorded as a failure.
  template <class T>
  std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(pump([&] { return out->done; }));
    return out;
  }

  // Opens a session on the fixture's runtime and adds its client to the watched ones, also after a
  // failed init if the runtime counts as initialized by then. A second call adds a second client,
  // so TearDown waits for both sessions.
  std::shared_ptr<Outcome<void>> init(std::shared_ptr<MessengerCallsFeature> calls = nullptr,
                                      QString locale = u"ru"_s) {
    auto out = finish(runtime->init(auth, std::move(calls), KivMessengerLocale(locale), {}));
    watchClient(*runtime);
    return out;
  }

  int count(const char* method) const {
    return static_cast<int>(server.requestsFor(u"messenger"_s, method).size());
  }
  // The server's list also keeps streams that have ended, so its size grows with each open while
  // this counts only the live ones. Reconnect tests need both: one open stream, and a longer list
  // than before.
  int openStreams() {
    int n = 0;
    for (const auto& s : server.ws().streams()) n += s->isOpen() ? 1 : 0;
    return n;
  }
  // Moves virtual time in one-second steps with the event loop running between them, so a
  // reply already on its way is read before the call's time limit passes. The network runs
  // on a thread of its own: callers pauseRealTime() first so nothing is in flight.
  void advance(std::chrono::milliseconds d) {
    // The last step is cut to what remains: 2500 ms runs as 1 s, 1 s and 500 ms. A zero or
    // negative duration does nothing.
    for (auto left = d; left > 0ms; left -= 1s) {
      sched.advance(std::min<std::chrono::milliseconds>(left, 1s));
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
      async::drain();
    }
  }

  // Gives queued network work a moment; for checks that something did NOT happen.
  static void pauseRealTime() {
    // The condition never holds, so the event loop runs for the full 150 ms of real time. Virtual
    // time stands still meanwhile, so no timer on the scheduler comes due because of this pause.
    runUntil([] { return false; }, std::chrono::milliseconds(150));
  }

  QTemporaryDir appSupport;
  HttpTestServer server;
  // Kept as a member so that a test can change a field, or a copy, and build another runtime on
  // the same server, scheduler and key store.
  MessengerRuntimeOptions options;
  std::unique_ptr<MessengerRuntime> runtime;
  std::function<void(const AppLifecycleState&)> lifecycleListener;
  async::Subscription stateSub;
  int sessionsGiven = 0;
  std::vector<std::weak_ptr<rpc::Client>> clients;
};

// An auth provider that answers only when the test says so.
class HeldAuthProvider : public AuthTokenProvider {
 public:
  QCoro::Task<proto::MessengerAuthContext> getAuthContext() override { return wait(answer); }
  async::Completion<proto::MessengerAuthContext> answer;

 private:
  // The completion is taken by value, so the coroutine frame has its own handle to it and does not
  // reach back into the provider while it waits. Completing answer from the test resumes this
  // wait.
  static QCoro::Task<proto::MessengerAuthContext> wait(
      async::Completion<proto::MessengerAuthContext> answer) {
    proto::MessengerAuthContext context = co_await answer;
    co_return context;
  }
};

// Counts before it throws, so a test can prove that the reporter was really reached and that the
// runtime carried on after the exception.
class ThrowingReporter : public ErrorReporter {
 public:
  void report(std::exception_ptr, const ErrorTags&) override {
    ++calls;
    throw std::runtime_error("reporter down");
  }
  void reportMessage(const std::string&, const ErrorTags&) override {
    ++calls;
    throw std::runtime_error("reporter down");
  }
  int calls = 0;
};

// Compared as whole strings, so a change of wording in the runtime has to be repeated here. The
// two texts tell apart a missing manager from a manager that has no session.
const std::string kSessionManagerMissing =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";
const std::string kSessionMissing =
    "MessengerSession отсутствует. Вероятно, init() ещё не завершился, token истёк, или session "
    "manager в expired-стейте. Подпишись на sessionStateStream() для UI.";

// The shared picture of a runtime without a session, used before init, after dispose and after a
// dispose with a failing step. Accessors that must return an object throw a StateError, those that
// can express absence return empty or null, and the connection reads healthy although there is no
// stream.
void expectEmpty(MessengerRuntime& r, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(stateErrorOf([&] { r.sessionManager(); }), kSessionManagerMissing);
  EXPECT_EQ(stateErrorOf([&] { r.session(); }), kSessionMissing);
  EXPECT_EQ(stateErrorOf([&] { r.currentMessengerUserId(); }), kSessionMissing);
  EXPECT_EQ(stateErrorOf([&] { r.eventBus(); }),
            "MessengerEventBus отсутствует. KivMessenger.init() не вызван или dispose() уже "
            "отработал.");
  // Only the beginning is compared, so the rest of this message may change freely.
  EXPECT_TRUE(stateErrorOf([&] { r.client(); }).starts_with("KivMessenger.init() не вызывался."));
  EXPECT_FALSE(r.sessionOrNull());
  EXPECT_EQ(r.outbox(), nullptr);
  EXPECT_EQ(r.cacheStore(), nullptr);
  EXPECT_FALSE(r.hasPresenceTimer());
  EXPECT_FALSE(r.isObservingLifecycle());
  EXPECT_EQ(r.connectionState(), MessengerConnectionState::healthy);
}

TEST_F(RuntimeTest, BeforeInitEverythingIsGuardedAndDisposeIsHarmless) {
  expectEmpty(*runtime, "before init");
  runtime->didChangeAppLifecycleState(AppLifecycleState::inactive);
  EXPECT_TRUE(runtime->isForeground()) << "a lifecycle change without a session changes nothing";
  auto disposed = finish(runtime->dispose());
  EXPECT_FALSE(disposed->error);
  // Exactly one state arrives in all, so disposing a runtime that never had a session does not
  // announce uninitialised a second time.
  EXPECT_EQ(states, std::vector<S>{S::uninitialised});
  EXPECT_EQ(runtime->pushStatus(), PushTokenStatus::unsupported);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RuntimeTest, InitBuildsTheSessionThenHeartbeatFollowsTheForeground) {
  auto done = init(nullptr, u"iw-IL"_s);
  ASSERT_FALSE(done->error) << errorText(*done);

  // The session request comes before any other: the calls that follow carry the token it returns.
  EXPECT_EQ(server.requests().front().rpcMethod(), "session");
  EXPECT_EQ(runtime->currentMessengerUserId(), 7);
  EXPECT_EQ(states.back(), S::active);
  ASSERT_TRUE(pump([&] { return count("setUiLocale") == 1 && count("presenceHeartbeat") == 1; }));
  // The locale given was iw-IL. The region is dropped and the old code iw is sent as he.
  EXPECT_EQ(server.requestsFor(u"messenger"_s, "setUiLocale")[0].json()["locale"], "he");
  EXPECT_EQ(server.requestsFor(u"messenger"_s, "presenceHeartbeat")[0].header("authorization"),
            QByteArray("Bearer tok-1"));
  ASSERT_TRUE(pump([&] { return openStreams() == 1; }))
      << "the runtime's listener opens the stream";
  EXPECT_EQ(runtime->hooksBaseUrl(), u"http://127.0.0.1:5570/hooks"_s);
  EXPECT_NE(runtime->outbox(), nullptr);
  EXPECT_TRUE(runtime->isAttachmentCacheAvailable());
  EXPECT_TRUE(runtime->isObservingLifecycle());
  ASSERT_TRUE(lifecycleListener);

  // An unfocused window counts as background: ticks send nothing until it is focused again.
  ASSERT_TRUE(runUntil([&] { return count("presenceHeartbeat") == 1; })) << "one at once";
  // From here the count is traced step by step: 1 after init, still 1 after a full period
  // unfocused, 2 right after focus returns, 3 after one more period.
  lifecycleListener(AppLifecycleState::inactive);
  EXPECT_FALSE(runtime->isForeground());
  advance(MessengerRuntime::kPresencePeriod);
  // Gives a heartbeat sent by mistake the time to reach the server; without the pause the count
  // could be read too early and pass for the wrong reason.
  pauseRealTime();
  EXPECT_EQ(count("presenceHeartbeat"), 1);
  lifecycleListener(AppLifecycleState::resumed);
  EXPECT_TRUE(runtime->isForeground());
  ASSERT_TRUE(pump([&] { return count("presenceHeartbeat") == 2; })) << "one at once on focus";
  advance(MessengerRuntime::kPresencePeriod);
  ASSERT_TRUE(pump([&] { return count("presenceHeartbeat") == 3; })) << "and every period";
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(reporter->entries.empty()) << reporter->entries.front().text;
}

TEST_F(RuntimeTest, DisposeReleasesTheSessionAndKeepsWhatOutlivesIt) {
  ASSERT_FALSE(init(nullptr, u"en"_s)->error);
  ASSERT_TRUE(pump([&] { return openStreams() == 1 && count("presenceHeartbeat") == 1; }));
  // The test's own reference keeps the client alive past dispose, so isClosed() can be read after
  // the runtime has let go of it.
  auto client = runtime->sharedClient();
  auto* stream = server.ws().streams().front().get();

  auto disposed = finish(runtime->dispose());
  ASSERT_FALSE(disposed->error) << errorText(*disposed);
  EXPECT_EQ(states.back(), S::uninitialised);
  expectEmpty(*runtime, "after dispose");
  EXPECT_TRUE(client->isClosed());
  EXPECT_FALSE(lifecycleListener) << "lifecycle observer unregistered";
  // The close travels over the socket, so the server may learn of it only after dispose has
  // finished; hence a wait instead of a direct check.
  ASSERT_TRUE(pump([&] { return stream->clientCloseReason().has_value(); }));
  EXPECT_EQ(runtime->locale().languageCode(), u"en"_s);
  EXPECT_EQ(runtime->hooksBaseUrl(), u"http://127.0.0.1:5570/hooks"_s);

  const int heartbeats = count("presenceHeartbeat");
  // Without a session a lifecycle change is ignored, so the runtime still counts as being in the
  // foreground and the missing heartbeats below cannot be explained by a background state.
  runtime->didChangeAppLifecycleState(AppLifecycleState::paused);
  EXPECT_TRUE(runtime->isForeground());
  advance(10min);
  pauseRealTime();
  EXPECT_EQ(count("presenceHeartbeat"), heartbeats) << "no timer survives dispose";
  EXPECT_FALSE(finish(runtime->dispose())->error) << "a second dispose is harmless";
}

TEST_F(RuntimeTest, ASecondInitDisposesTheFirstSession) {
  auto firstCalls = std::make_shared<FakeCallsFeature>();
  ASSERT_FALSE(init(firstCalls)->error);
  auto firstClient = runtime->sharedClient();
  // Cleared after the first init, so the first entry below belongs to the second one. It must be
  // uninitialised: the old session is taken down before the new one is built.
  states.clear();

  auto secondCalls = std::make_shared<FakeCallsFeature>();
  ASSERT_FALSE(init(secondCalls)->error);
  EXPECT_TRUE(firstClient->isClosed());
  EXPECT_NE(runtime->sharedClient(), firstClient);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), S::uninitialised);
  EXPECT_EQ(states.back(), S::active);
  EXPECT_EQ(firstCalls->disposes, 1);
  EXPECT_EQ(secondCalls->attaches, 1);
  EXPECT_EQ(runtime->callsFeature(), secondCalls);
  // The context answers through functions, and for the second feature they must lead to the new
  // session's manager, not to the one that was disposed.
  EXPECT_EQ(secondCalls->context->sessionManager(), runtime->sessionManager());
  EXPECT_EQ(secondCalls->context->currentUserId(), 7);
}

TEST_F(RuntimeTest, WithoutAnOfflineCacheTheSessionRunsWithoutOutbox) {
  QTemporaryDir scratch;
  const QString notADirectory = scratch.filePath(u"file"_s);
  // An ordinary file at the path given as the support directory, so no directory can be created
  // beneath it and the cache cannot be opened there.
  QFile file(notADirectory);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const std::vector<std::pair<const char*, std::optional<QString>>> cases{
      {"no application-support directory", std::nullopt},
      {"a directory that cannot hold the cache", notADirectory}};
  for (const auto& [name, dir] : cases) {
    SCOPED_TRACE(name);
    options.appSupportDirectory = [dir] { return dir; };
    auto r = std::make_unique<MessengerRuntime>(options);
    auto done = finish(r->init(auth, nullptr, KivMessengerLocale(), {}));
    // The fixture disposes only its own runtime in TearDown. This one is disposed at the end of
    // the round, but its client may still have calls in flight and has to be waited for too.
    watchClient(*r);
    ASSERT_FALSE(done->error) << errorText(*done);
    EXPECT_EQ(r->outbox(), nullptr);
    EXPECT_FALSE(r->isAttachmentCacheAvailable());
    // The cache calls stay usable without a cache: the size reads 0, clearing succeeds, and the
    // limit is remembered. Callers need not ask first whether a cache exists.
    EXPECT_EQ(finish(r->attachmentCacheSizeBytes())->value, 0);
    EXPECT_FALSE(finish(r->clearAttachmentCache())->error);
    r->setAttachmentCacheLimitBytes(1024);
    EXPECT_EQ(r->attachmentCacheLimitBytes(), 1024);
    EXPECT_TRUE(r->hasPresenceTimer());
    EXPECT_FALSE(finish(r->dispose())->error);
  }
}

// The calls feature fails while the other parts are still to be released. The error must reach the
// caller of dispose, but only after the remaining steps have run, which the checks for an empty
// runtime and a closed client show.
TEST_F(RuntimeTest, DisposeRunsEveryStepWhenOneFailsThenRethrowsIt) {
  auto calls = std::make_shared<FakeCallsFeature>();
  calls->disposeError = std::make_exception_ptr(std::runtime_error("calls hung up badly"));
  ASSERT_FALSE(init(calls)->error);
  ASSERT_TRUE(pump([&] { return openStreams() == 1; }));
  auto client = runtime->sharedClient();

  auto disposed = finish(runtime->dispose());
  ASSERT_TRUE(disposed->error);
  EXPECT_EQ(errorText(*disposed), "calls hung up badly");
  // One report only, tagged with the name of the step that failed; the steps that went well report
  // nothing.
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags, (ErrorTags{{"runtime.dispose", "callsFeature"}}));
  expectEmpty(*runtime, "after a failed step");
  EXPECT_TRUE(client->isClosed());
  // The feature still holds its context after the session has ended. Its accessor must answer with
  // the same StateError as the runtime and not hand out the old manager.
  EXPECT_EQ(stateErrorOf([&] { calls->context->sessionManager(); }), kSessionManagerMissing);

  // A failed dispose must not leave the runtime stuck: the next init starts afresh and does not
  // meet the earlier error again.
  auto again = init();
  EXPECT_FALSE(again->error) << errorText(*again);
}

TEST_F(RuntimeTest, DisposeEndsThePartsInOrderOutboxCacheStreamSessionClient) {
  ASSERT_FALSE(init()->error);
  // Waits until the outbox is idle as well, so the sampling below starts from a settled session.
  ASSERT_TRUE(pump([&] { return openStreams() == 1 && !runtime->outbox()->isDraining(); }));
  auto client = runtime->sharedClient();
  // Which parts are still there, in the order they must end.
  const auto parts = [&] {
    // The event bus has no accessor that returns null, so its absence is read from the StateError.
    bool bus = true;
    try {
      runtime->eventBus();
    } catch (const async::StateError&) {
      bus = false;
    }
    return std::vector<bool>{runtime->outbox() != nullptr, runtime->cacheStore() != nullptr, bus,
                             runtime->sessionOrNull().has_value(), !client->isClosed()};
  };
  std::vector<std::vector<bool>> seen{parts()};
  // Started with capture() and not finish(), because the parts have to be sampled between turns of
  // the event loop while dispose is still running.
  auto disposed = capture(runtime->dispose());
  ASSERT_TRUE(pump([&] {
    // Only changes are recorded, so seen reads as the sequence of stages dispose went through.
    if (seen.back() != parts()) seen.push_back(parts());
    return disposed->done;
  }));
  seen.push_back(parts());
  EXPECT_GE(seen.size(), 3u) << "dispose waits on the cache and the stream";
  // With false sorted before true, 00111 is allowed: outbox and cache are gone, the rest is there.
  // 01011 is not, because the stream would have ended before the cache.
  for (const auto& p : seen) {
    // A part is gone only once every part before it is gone.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()))
        << p[0] << p[1] << p[2] << p[3] << p[4];
  }
  EXPECT_EQ(seen.back(), std::vector<bool>(5, false));
}

// The feature is attached before the session is opened, so a refusal ends init without a session
// request and without a heartbeat timer. The client already exists at that point and remains until
// dispose.
TEST_F(RuntimeTest, ACallsFeatureThatRefusesToAttachEndsInit) {
  auto calls = std::make_shared<FakeCallsFeature>();
  calls->attachError =
      std::make_exception_ptr(async::StateError("Use a fresh calls feature for each session."));
  auto done = init(calls);
  ASSERT_TRUE(done->error);
  EXPECT_EQ(errorText(*done), "Use a fresh calls feature for each session.");
  EXPECT_EQ(count("session"), 0) << "the session is not opened after the refusal";
  EXPECT_FALSE(runtime->hasPresenceTimer());
  // The parts built so far are released by the next dispose.
  auto client = runtime->sharedClient();
  EXPECT_FALSE(finish(runtime->dispose())->error);
  EXPECT_TRUE(client->isClosed());
}

TEST_F(RuntimeTest, AStreamThatLostItsAuthenticationIsRetriedOnlyWhileTheSessionLasts) {
  struct Case {
    const char* name;
    Reply refresh;
    bool reconnects;
  };
  const std::vector<Case> cases{
      {"server unavailable: session kept", Reply::empty(503), true},
      {"token revoked: session cleared",
       Reply::typedError("InvalidTokenException", {{"reason", "revoked"}}, 401), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's session is taken down first, and only then are the stored values and
    // the request record cleared, so nothing it leaves behind counts in this round. In the first
    // round there is nothing to dispose.
    finish(runtime->dispose());
    kv->values.clear();
    server.clearRecord();
    server.on(u"messenger"_s, "refresh", c.refresh);
    ASSERT_FALSE(init()->error);
    ASSERT_TRUE(pump([&] { return openStreams() == 1; }));
    // Taken while the first stream is open, so a longer list later can only mean a new attempt to
    // open one.
    const auto opens = server.ws().streams().size();

    // The server stops accepting the session on the open stream; the runtime's self-heal
    // forces one refresh, which fails.
    server.ws().streams().back()->raise("MessengerNotAuthenticatedException",
                                        proto::Json::object());
    ASSERT_TRUE(pump([&] { return count("refresh") == 1; }));
    // The failed refresh handled (it may come late): the reconnect armed, or the session gone.
    ASSERT_TRUE(runUntil([&] {
      return c.reconnects ? runtime->isStreamReconnectPending() : !runtime->sessionOrNull();
    }));
    // The reconnect is due 3 s after it was armed. At 2.9 s there must be no new stream and the
    // timer must still be pending; the remaining 100 ms bring it due. With the session cleared,
    // the same steps must open nothing.
    sched.advance(2'900ms);
    pauseRealTime();
    EXPECT_EQ(server.ws().streams().size(), opens);
    ASSERT_TRUE(runUntil([&] { return runtime->isStreamReconnectPending() == c.reconnects; }));
    sched.advance(100ms);
    if (c.reconnects) {
      EXPECT_TRUE(pump([&] { return openStreams() == 1 && server.ws().streams().size() > opens; }));
      EXPECT_TRUE(runtime->sessionOrNull());
    } else {
      pauseRealTime();
      EXPECT_EQ(server.ws().streams().size(), opens);
      EXPECT_FALSE(runtime->sessionOrNull());
    }
  }
}

TEST_F(RuntimeTest, ARuntimeDestroyedWhileInitWaitsOnTheAuthProviderTouchesNothingLater) {
  auto held = std::make_shared<HeldAuthProvider>();
  // Only captured, since init cannot finish before the provider answers, and the test needs it to
  // hang at exactly that point.
  auto done = capture(runtime->init(held, nullptr, KivMessengerLocale(), {}));
  ASSERT_FALSE(done->done);
  std::weak_ptr<MessengerSessionManager> manager = runtime->sessionManager();
  watchClient(*runtime);
  // Destroyed without a dispose before it. The running init still holds the session manager, so
  // the manager outlives the runtime but must already be marked as disposed.
  runtime.reset();
  ASSERT_FALSE(manager.expired()) << "its init is still running";
  EXPECT_TRUE(manager.lock()->isDisposed());

  // The provider answers after the client is gone: nothing may reach it.
  held->answer.complete(authContext());
  ASSERT_TRUE(pump([&] { return done->done; }));
  EXPECT_FALSE(done->error) << errorText(*done);
  pauseRealTime();
  EXPECT_EQ(count("session"), 0);
  // Once init has returned, its frame was the last holder of the manager, so nothing keeps it
  // alive.
  EXPECT_TRUE(manager.expired());
}

TEST_F(RuntimeTest, ApplicationStateIsFollowedFromTheRuntimesConstruction) {
  // The platform's lifecycle, not the test's: the binding exists before any init.
  MessengerRuntimeOptions platform = options;
  // With no source of its own in the options, the runtime follows the application's signal, which
  // the test emits by hand. No init is called, so the link must come from the constructor.
  platform.lifecycleObservers = nullptr;
  MessengerRuntime r(platform);
  ASSERT_NE(qGuiApp, nullptr);
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(AppVisibility::instance().lifecycleState(), AppLifecycleState::inactive);
  EXPECT_FALSE(AppVisibility::instance().isActive())
      << "a session opening now must not confirm messages as seen";
  // Also puts the state back: AppVisibility is one instance for the whole process, and tests that
  // run later would otherwise find the application inactive.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(AppVisibility::instance().isActive());
}

TEST_F(RuntimeTest, ReturningToTheForegroundKicksTheOutboxAndReconnectsTheStreamAtOnce) {
  ASSERT_FALSE(init()->error);
  ASSERT_TRUE(pump([&] { return openStreams() == 1 && !runtime->outbox()->isDraining(); }));
  // Unfocused first, so that the resumed event further down is a real change and not a repeat of
  // the current state.
  lifecycleListener(AppLifecycleState::inactive);
  // The stream drops while the window is unfocused and waits for its back-off (virtual time).
  server.refuseConnections();
  ASSERT_TRUE(pump([&] { return runtime->connectionState() != MessengerConnectionState::healthy; }));
  // Real time passes but virtual time does not, so the back-off stays unfinished. When the server
  // accepts again, only the return to the foreground can cause an immediate reconnect.
  pauseRealTime();
  ASSERT_TRUE(server.acceptConnections());
  // The generation grows when the outbox is set running, also with no rows to send, so it shows a
  // kick that would otherwise leave no trace.
  const auto drains = runtime->outbox()->generation();
  const auto opens = server.ws().streams().size();

  // Focus again: without any virtual time passing, the outbox runs and the stream reopens.
  lifecycleListener(AppLifecycleState::resumed);
  // Unlike pump(), this never moves the scheduler. A stream that waited for its back-off would not
  // reopen here, and the check would fail.
  const auto atOnce = [](const std::function<bool()>& done) {
    return runUntil([&] {
      async::drain();
      return done();
    });
  };
  EXPECT_TRUE(atOnce([&] { return runtime->outbox()->generation() > drains; }));
  EXPECT_TRUE(atOnce([&] { return server.ws().streams().size() > opens && openStreams() == 1; }))
      << "not after the back-off";
}

// The counterpart to the foreground test: no lifecycle event takes place, and pump() lets the
// back-off run out. The outbox must be kicked by the stream's recovery alone.
TEST_F(RuntimeTest, AStreamHealthyAgainKicksTheOutbox) {
  ASSERT_FALSE(init()->error);
  ASSERT_TRUE(pump([&] {
    return openStreams() == 1 && !runtime->outbox()->isDraining() &&
           runtime->connectionState() == MessengerConnectionState::healthy;
  }));
  const auto drains = runtime->outbox()->generation();

  server.refuseConnections();
  ASSERT_TRUE(pump([&] { return runtime->connectionState() != MessengerConnectionState::healthy; }));
  EXPECT_EQ(runtime->outbox()->generation(), drains) << "no rows, no poll: nothing kicks it";
  ASSERT_TRUE(server.acceptConnections());
  EXPECT_TRUE(pump([&] {
    return runtime->connectionState() == MessengerConnectionState::healthy &&
           runtime->outbox()->generation() > drains;
  }));
}

TEST_F(RuntimeTest, AReporterInstalledAfterInitGetsTheSessionsReportsAndOneThatThrowsHarmsNothing) {
  // A refresh answered with 503 keeps the session, so the stream can be brought down and healed
  // repeatedly, with a failed refresh to report each time.
  server.on(u"messenger"_s, "refresh", Reply::empty(503));
  auto calls = std::make_shared<FakeCallsFeature>();
  calls->disposeError = std::make_exception_ptr(std::runtime_error("calls hung up badly"));
  ASSERT_FALSE(init(calls)->error);
  ASSERT_TRUE(pump([&] { return openStreams() == 1; }));

  // A reporter that throws: the stream's self-heal still schedules its reconnect.
  auto throwing = std::make_shared<ThrowingReporter>();
  // Replaced while the session is running, so parts built during init must look up the current
  // reporter at the time of the report and not keep the first one.
  runtime->configureErrorReporter(throwing);
  const auto opens = server.ws().streams().size();
  server.ws().streams().back()->raise("MessengerNotAuthenticatedException", proto::Json::object());
  // Virtual time follows real time here, so a slow machine may see a retried refresh too.
  ASSERT_TRUE(pump([&] { return count("refresh") >= 1 && throwing->calls > 0; }));
  EXPECT_TRUE(pump([&] { return openStreams() == 1 && server.ws().streams().size() > opens; }));

  auto late = std::make_shared<RecordingErrorReporter>();
  runtime->configureErrorReporter(late);
  server.ws().streams().back()->raise("MessengerNotAuthenticatedException", proto::Json::object());
  const auto refreshesBefore = count("refresh");
  const auto refreshReported = [&] {
    // Other reports may arrive as well, so the entry is searched for by its phase tag. The count()
    // test comes first because at() throws for a missing key.
    return std::any_of(late->entries.begin(), late->entries.end(), [](const auto& e) {
      return e.tags.count("phase") && e.tags.at("phase") == "session.refresh";
    });
  };
  EXPECT_TRUE(pump([&] { return count("refresh") > refreshesBefore && refreshReported(); }));

  auto disposed = finish(runtime->dispose());
  EXPECT_EQ(errorText(*disposed), "calls hung up badly");
  EXPECT_EQ(late->entries.back().tags, (ErrorTags{{"runtime.dispose", "callsFeature"}}));
  EXPECT_TRUE(reporter->entries.empty()) << "the first reporter was replaced";
}

// A leading api. is replaced by hooks., while another public host gets hooks. put in front; the
// port is kept and the path dropped. The two loopback hosts in the table use port 5570 and the
// path /hooks whatever port they had. Text that is not an address comes back unchanged.
TEST(RuntimeRules, HooksAddressAndCacheNamespace) {
  const std::vector<std::pair<QString, QString>> hooks{
      {u"https://api.quorvale.example/"_s, u"https://hooks.quorvale.example"_s},
      {u"https://chat.example.org:8443/base/"_s, u"https://hooks.chat.example.org:8443"_s},
      {u"http://localhost:8080/"_s, u"http://localhost:5570/hooks"_s},
      {u"https://127.0.0.1/"_s, u"https://127.0.0.1:5570/hooks"_s},
      {u"no address"_s, u"no address"_s}};
  for (const auto& [base, expected] : hooks) {
    EXPECT_EQ(MessengerRuntime::hooksBaseUrlFor(base), expected) << base.toStdString();
  }
  // sha256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(MessengerRuntime::cacheNamespaceFor(u"abc"_s), u"ba7816bf8f01cfea"_s);
}

// The region is cut off and the case lowered, so EN_us gives en, with either separator accepted.
// The outdated codes iw, in and mo become he, id and ro. An empty tag gives the default, ru, as
// does a locale made without one.
TEST(RuntimeRules, LocaleSendsTheCurrentLanguageCode) {
  const std::vector<std::pair<QString, QString>> codes{{u"ru"_s, u"ru"_s}, {u"EN_us"_s, u"en"_s},
                                                       {u"iw"_s, u"he"_s}, {u"in-ID"_s, u"id"_s},
                                                       {u"mo"_s, u"ro"_s}, {u""_s, u"ru"_s}};
  for (const auto& [tag, code] : codes) {
    EXPECT_EQ(KivMessengerLocale(tag).languageCode(), code) << tag.toStdString();
  }
  EXPECT_EQ(KivMessengerLocale().languageCode(), u"ru"_s);
}

}  // namespace
}  // namespace kiv::messenger::testing
