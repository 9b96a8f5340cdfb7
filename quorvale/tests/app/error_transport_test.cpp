// Error reports over the wire, against the test server's envelope capture, and the markers
// our real transport failures carry.
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "async/uncaught.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "client/client.h"
#include "client/method_stream.h"
#include "client/rpc_errors.h"
#include "cache/cache_database.h"
#include "errors/error_hooks.h"
#include "errors/error_report_client.h"
#include "errors/error_report_throttle.h"
#include "errors/error_text.h"
#include "errors/sentry_error_reporter.h"
#include "protocol/all.h"
#include "tests/support/run_sync.h"
#include "testserver/test_server.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using kiv::async::testing::runUntil;
using kiv::testserver::Reply;
using kiv::testserver::TestServer;
using qv::test::runSync;

// Builds the DSN the tests report to. The user part is the public key and the path is the project;
// the first test finds both again, as sentry_key=pubkey1 and project "42". The port comes from the
// server, so listen() has to succeed before this is called.
QString dsnFor(const TestServer& server, const char* project = "42") {
  return QStringLiteral("http://pubkey1@127.0.0.1:%1/%2").arg(server.port()).arg(QLatin1String(project));
}

// A reporting client with its own state folder and a clock that moves when a test advances it.
// Members are destroyed in reverse order, so the client goes first, while the scheduler it holds
// by pointer and its folder still exist. Keep it declared last.
struct Reporting {
  QTemporaryDir state;
  kiv::async::VirtualScheduler clock;
  std::unique_ptr<ErrorReportClient> client;
  explicit Reporting(QString dsn, std::size_t queueLimit = SentryTransport::kDefaultQueueLimit) {
    ErrorReportOptions o;
    o.dsn = std::move(dsn);
    o.scheduler = &clock;
    o.queueLimit = queueLimit;
    o.stateDirectory = state.path();
    client = std::make_unique<ErrorReportClient>(o);
  }
};

// Fetches the captured envelopes over HTTP instead of from the server object. The reply can finish
// only while events are processed, so the wait goes through runUntil. The body is read before
// deleteLater, and the reply is a child of nam, so it is gone at the latest when this returns.
kiv::proto::Json adminEnvelopes(const TestServer& server) {
  QNetworkAccessManager nam;
  QNetworkReply* reply =
      nam.get(QNetworkRequest(QUrl(server.baseUrl() + QStringLiteral("admin/envelopes"))));
  runUntil([&] { return reply->isFinished(); });
  const QByteArray body = reply->readAll();
  reply->deleteLater();
  return kiv::proto::Json::parse(body.toStdString());
}

TEST(ErrorTransport, EnvelopeReachesCaptureWithAuthTagsAndNoToken) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  Reporting r(dsnFor(server));
  SentryErrorReporter reporter(r.client.get());
  // Two secrets in different shapes, a bearer token and a password= pair. Both are searched for in
  // the raw envelope below, so a leak into a header or a tag fails the test as surely as one in
  // the exception text.
  reporter.report(std::make_exception_ptr(std::runtime_error(
                      "refresh failed: Authorization: Bearer tok-SECRET-9 password=hunter2")),
                  {{"phase", "boot"}});
  // A reference, not a copy: the lambda below has to see envelopes that arrive after this line.
  const auto& captured = server.dispatcher().envelopes().envelopes();
  ASSERT_TRUE(runUntil([&] { return captured.size() == 1; }));

  const auto& e = captured.front();
  EXPECT_EQ(e.project, "42");
  EXPECT_EQ(e.contentType, "application/x-sentry-envelope");
  EXPECT_NE(e.auth.find("Sentry sentry_version=7, sentry_key=pubkey1"), std::string::npos) << e.auth;
  EXPECT_EQ(e.raw.indexOf("tok-SECRET-9"), -1);
  EXPECT_EQ(e.raw.indexOf("hunter2"), -1);
  const auto event = e.firstItem("event");
  EXPECT_EQ(event["tags"]["source"], "kiv_sdk");
  EXPECT_EQ(event["tags"]["phase"], "boot");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["event_id"], e.header["event_id"]);

  // The same through the admin read.
  const auto listed = adminEnvelopes(server);
  ASSERT_EQ(listed["envelopes"].size(), 1u);
  // Index 1 of the listed items is the event's payload; the expected phase tag is read from there.
  EXPECT_EQ(listed["envelopes"][0]["items"][1]["tags"]["phase"], "boot");
  // The server can capture an envelope before the client has its answer. Waiting for the send to
  // end keeps the transfer from being cut off when r and the server are destroyed.
  EXPECT_TRUE(runUntil([&] { return !r.client->transport()->isSending(); }));
}

// A job that escapes the cache worker is reported through the uncaught-error hook, from the
// application's thread, with the person's address scrubbed; the worker keeps serving.
TEST(ErrorTransport, AFailureEscapingTheCacheWorkerReachesCapture) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  Reporting r(dsnFor(server));
  ErrorHooks hooks(r.client.get());
  hooks.install(std::make_shared<ErrorReportThrottle>(r.clock));
  // A process-wide pointer to a local object. It has to be cleared before the test returns, or
  // later code would reach hooks that no longer exist.
  processErrorHooks() = &hooks;
  installUncaughtFailureRoute();
  {
    kiv::messenger::CacheDatabase db(r.state.filePath(QStringLiteral("cache.sqlite")).toStdString());
    // The test keeps no result of this job, so its exception has no awaiting caller to surface in
    // and must come out through the uncaught-failure route.
    db.post([](kiv::messenger::Connection*) {
      throw std::runtime_error("cache job broke for ann.lee@mail.example.com");
    });
    bool served = false;
    // The lambda captures nothing and takes the database and the flag as parameters. A coroutine
    // frame does not keep a lambda's captures alive, whereas these references point at locals that
    // outlive the runSync call.
    runSync([](kiv::messenger::CacheDatabase& d, bool& done) -> QCoro::Task<> {
      auto opening = d.open([](kiv::messenger::Connection&) {});
      co_await opening;
      auto call = d.run([](kiv::messenger::Connection&) { return true; });
      const bool answered = co_await call;
      done = answered;
    }(db, served));
    // The run() queued after the broken job still gets its answer, which shows that the exception
    // did not end the worker.
    EXPECT_TRUE(served);
  }
  const auto& captured = server.dispatcher().envelopes().envelopes();
  // The database is already destroyed here, so the report must not depend on it to be delivered.
  ASSERT_TRUE(runUntil([&] { return captured.size() == 1; }));
  const auto event = captured.front().firstItem("event");
  EXPECT_EQ(event["level"], "error");
  const std::string value = event["exception"]["values"][0]["value"];
  EXPECT_NE(value.find("cache job broke"), std::string::npos) << value;
  EXPECT_EQ(captured.front().raw.indexOf("ann.lee"), -1);
  EXPECT_TRUE(runUntil([&] { return !r.client->transport()->isSending(); }));
  // Both process-wide hooks are undone while the objects behind them still exist, so the next test
  // starts without them.
  processErrorHooks() = nullptr;
  kiv::async::uncaughtFailureHandler() = nullptr;
}

TEST(ErrorTransport, EmptyDsnSendsNothing) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  Reporting r(QString{});
  EXPECT_FALSE(r.client->isEnabled());
  r.client->captureMessage("nobody hears this");
  r.client->captureException(std::make_exception_ptr(std::logic_error("nor this")));
  // Accepted counts what the client was given, not what it sent: two calls count as 2 although the
  // client is disabled.
  EXPECT_EQ(r.client->acceptedCount(), 2u);
  // The condition never holds, so this simply processes events for 200 ms, giving a request sent
  // by mistake the time to arrive before the counts are checked.
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(server.dispatcher().envelopes().requestCount(), 0);
  EXPECT_TRUE(server.http().requests().empty());
}

TEST(ErrorTransport, QueueStaysBoundedAgainstAnUnreachableEndpointAndNothingIsRetried) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  // Room for five waiting events; the one being sent is not counted among them.
  Reporting r(dsnFor(server), 5);
  server.refuseConnections();
  SentryTransport* t = r.client->transport();
  std::size_t most = 0;
  // No events are processed inside the loop, so the first send cannot finish and free a place.
  // Event e0 goes in flight, e1 to e5 fill the queue, and the other 44 find it full.
  for (int i = 0; i < 50; ++i) {
    r.client->captureException(std::make_exception_ptr(std::runtime_error("e" + std::to_string(i))));
    most = std::max(most, t->queuedCount());
  }
  EXPECT_EQ(most, 5u);
  EXPECT_TRUE(t->isSending());
  EXPECT_EQ(t->droppedCount(), 44u);  // one in flight, five waiting
  ASSERT_TRUE(runUntil([&] { return !t->isSending() && t->queuedCount() == 0; }));
  // The one in flight and the five waiting each fail once: 6 failed and 44 dropped make up the 50
  // captured.
  EXPECT_EQ(t->failedCount(), 6u);
  ASSERT_TRUE(server.acceptConnections());
  // The endpoint is reachable again, so a retry would now get through and raise the count.
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(server.dispatcher().envelopes().requestCount(), 0);
}

TEST(ErrorTransport, TooManyRequestsHoldsTheQueueForRetryAfterOtherFailuresAreNotRetried) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  Reporting r(dsnFor(server));
  auto& capture = server.dispatcher().envelopes();
  SentryTransport* t = r.client->transport();
  Reply limited = Reply::raw(429, "slow down");
  limited.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("30")});
  capture.failNext(limited);

  r.client->captureMessage("first");
  // The server counts the request before the client has read the 429, so the test also waits for
  // the send to end before it looks at the rate-limit state.
  ASSERT_TRUE(runUntil([&] { return capture.requestCount() == 1 && !t->isSending(); }));
  EXPECT_TRUE(t->isRateLimited());
  r.client->captureMessage("second");
  // Two waiting means the refused "first" went back to the queue beside "second" instead of being
  // counted as lost.
  ASSERT_TRUE(runUntil([&] { return t->queuedCount() == 2u; }));
  EXPECT_FALSE(runUntil([&] { return capture.requestCount() > 1; }, 200ms));

  ASSERT_TRUE(runUntil([&] { return t->isRateLimited(); }));
  // The limit is 30 s on the virtual clock. After 29 s nothing may go out; the one further second
  // below reaches the limit and releases the queue.
  r.clock.advance(29s);
  EXPECT_FALSE(runUntil([&] { return capture.requestCount() > 1; }, 100ms));
  ASSERT_TRUE(runUntil([&] { return t->isRateLimited() && t->queuedCount() == 2u; }));
  r.clock.advance(1s);
  ASSERT_TRUE(runUntil([&] { return capture.envelopes().size() == 2; }));
  // The refused event keeps its place ahead of the later one.
  EXPECT_EQ(capture.envelopes()[0].firstItem("event")["message"]["formatted"], "first");
  EXPECT_EQ(capture.envelopes()[1].firstItem("event")["message"]["formatted"], "second");

  capture.failNext(Reply::raw(500, "broken"));
  r.client->captureMessage("third");
  // Four requests so far: the 429, "first" again, "second", and "third" with its 500.
  ASSERT_TRUE(runUntil([&] { return capture.requestCount() == 4 && !t->isSending(); }));
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(capture.requestCount(), 4);
  // Unlike after the 429, the event is not put back: the queue is empty and the delivered count
  // stays at 2.
  EXPECT_EQ(t->queuedCount(), 0u);
  EXPECT_EQ(t->deliveredCount(), 2u);
}

TEST(ErrorTransport, TerminateLeavesTheEventForTheNextStart) {
  TestServer server;
  ASSERT_TRUE(server.listen());
  QTemporaryDir state;
  {
    ErrorReportOptions o;
    o.dsn = dsnFor(server);
    o.stateDirectory = state.path();
    ErrorReportClient dying(o);
    dying.installTerminateHandler();
    // Writes the event directly, without ending the process. The client is then destroyed at the
    // end of the block, so what the next client finds can come only from the folder.
    dying.writePendingForTermination(std::make_exception_ptr(std::logic_error("fatal end")));
  }
  QDir pending(state.path() + QStringLiteral("/pending-error-reports"));
  ASSERT_EQ(pending.entryList(QDir::Files).size(), 1);
  // What the program was doing is the user's alone: 0700 folder, 0600 files.
  struct stat st {};
  // encodeName turns the Qt path into the bytes the file system uses, as stat() expects. The mask
  // 0777 then drops the file-type bits and leaves the permissions.
  ASSERT_EQ(::stat(QFile::encodeName(pending.path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(pending.filePath(pending.entryList(QDir::Files).front())).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server.dispatcher().envelopes().requestCount(), 0);

  ErrorReportOptions o;
  o.dsn = dsnFor(server);
  o.stateDirectory = state.path();
  ErrorReportClient next(o);
  EXPECT_EQ(next.sendPendingFromLastRun(), 1);
  // The file is gone as soon as the event is handed over, before delivery is confirmed; a further
  // start would not send it again.
  EXPECT_TRUE(pending.entryList(QDir::Files).isEmpty());
  const auto& captured = server.dispatcher().envelopes().envelopes();
  ASSERT_TRUE(runUntil([&] { return captured.size() == 1; }));
  const auto event = captured.front().firstItem("event");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "fatal end");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_TRUE(runUntil([&] { return !next.transport()->isSending(); }));
}

// Real failures of our client, caused by the test server's fault injection.
TEST(ErrorTransport, RealTransportFailuresCarryTheNoiseMarkers) {
  kiv::testserver::TestServerOptions so;
  so.model.passwordIterations = 1000;
  TestServer server(so);
  ASSERT_TRUE(server.listen());
  server.model().createAccount("eve@example.test", "password-eve", "eve", "Eve", true);
  kiv::rpc::Client client(
      kiv::rpc::ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});

  // Runs one call to its end and hands back its exception for classification. Null means the call
  // succeeded, which the assertions on the result turn into a failure.
  auto failureOf = [&](QCoro::Task<bool> call) -> std::exception_ptr {
    try {
      runSync(std::move(call));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  using Fault = Reply::Fault;
  for (Fault fault : {Fault::closeBeforeHeaders, Fault::dropMidBody}) {
    // Twice: the network layer tries a request once more on a fresh connection by itself.
    server.dispatcher().failNext("emailAuth", "checkUsernameAvailable", Reply::faulty(fault), 2);
    const auto error = failureOf(client.emailAuth.checkUsernameAvailable("someone"));
    // Two faults were queued. Any that the call did not use up must not hit the next round or the
    // sign-in below.
    server.dispatcher().clearFaults();
    ASSERT_TRUE(error) << static_cast<int>(fault);
    EXPECT_TRUE(isKnownTransportNoise(error)) << describeError(error).textForm();
  }

  // The event stream's connection breaks when the server goes away.
  struct Signed {
    // Signs in and trades the result for a messenger session token. The client is passed as a
    // pointer and must outlive the task, which runSync ensures by waiting for it.
    static QCoro::Task<std::string> token(kiv::rpc::Client* c) {
      auto ctx = co_await c->emailAuth.signIn("eve@example.test", "password-eve",
                                              kiv::proto::DevicePlatform::desktop, "box", "1.0");
      auto session = co_await c->messenger.session(ctx);
      co_return session.sessionToken;
    }
    static QCoro::Task<std::optional<kiv::proto::MessengerEvent>> next(
        kiv::async::Stream<kiv::proto::MessengerEvent>* s) {
      auto n = co_await s->next();
      co_return n;
    }
  };
  // Gives the client a fixed header value, here "Bearer " and the session token, so the event
  // stream is opened as the signed-in user.
  class Provider : public kiv::rpc::AuthKeyProvider {
   public:
    explicit Provider(std::string v) : value(std::move(v)) {}
    QCoro::Task<std::optional<std::string>> authHeaderValue() override {
      std::optional<std::string> copy = value;
      co_return copy;
    }
    std::string value;
  };
  const std::string token = runSync(Signed::token(&client));
  client.setAuthKeyProvider(std::make_shared<Provider>("Bearer " + token));
  auto stream = client.rpc().callStreamingEndpoint<kiv::proto::MessengerEvent>(
      "messenger", "userEventStream",
      kiv::rpc::EndpointMessenger::userEventStreamArgs({std::string("heartbeat")}));
  // The server must see the stream open before it goes away. Otherwise the test would exercise a
  // failed connection attempt instead of the break of a live one.
  ASSERT_TRUE(runUntil([&] {
    const auto& streams = server.http().ws().streams();
    return !streams.empty() && streams.back()->isOpen();
  }));
  // This is expected to break the open stream too, not just turn away new connections: the next
  // read must throw.
  server.refuseConnections();
  std::exception_ptr streamError;
  try {
    runSync(Signed::next(&stream));
  } catch (...) {
    streamError = std::current_exception();
  }
  ASSERT_TRUE(streamError);
  EXPECT_EQ(describeError(streamError).type, "WebSocketException");
  EXPECT_TRUE(isKnownTransportNoise(streamError));

  // A call that finds nobody listening.
  const auto refused = failureOf(client.emailAuth.checkUsernameAvailable("someone"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(describeError(refused).type, "SocketException") << describeError(refused).textForm();
  EXPECT_TRUE(isKnownTransportNoise(refused));
  stream.cancel();
  // Lets the cancelled stream finish closing before client and server are destroyed. The stream
  // manager may be null, which counts as nothing left to close.
  kiv::async::testing::settle([&] {
    const auto* streams = client.rpc().methodStreams();
    return !streams || (streams->pendingOpenCount() == 0 && streams->streamCount() == 0);
  });
}

}  // namespace
}  // namespace quorvale
