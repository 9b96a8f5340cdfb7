// The session layer through the real call layer against the loopback test server: a 401
// healed and retried, a stored session adopted after a restart without the server, and log
// lines free of credentials.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>

#include "async/testing.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/rpc_client.h"
#include "session/auth_retry.h"
#include "session_test_support.h"
#include "testserver/http_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::Outcome;
using async::testing::runUntil;
using testserver::HttpTestServer;
using testserver::Reply;
using S = MessengerSessionState;
using namespace Qt::StringLiterals;

// Two distinct tokens tell the session before a heal from the one after it. The log tests also
// search for them as plain text.
constexpr const char* kTokenA = "tokA-5f3c9e0b";
constexpr const char* kTokenB = "tokB-77d1a04c";

// The generated stubs over the call layer (the client does the same).
class RpcCaller : public rpc::EndpointCaller {
 public:
  // The client is borrowed, not owned, and has to outlive this caller; newClient() drops the
  // caller first for that reason.
  explicit RpcCaller(rpc::RpcClient* client) : client_(client) {}
  QCoro::Task<proto::Json> callEndpoint(std::string endpoint, std::string method, proto::Json args,
                                        bool authenticated) override {
    // The work is done in a static coroutine, which takes its arguments by value into its own
    // frame and holds the client instead of this object. A suspended call therefore does not
    // depend on the caller object or on the arguments passed here.
    return call(client_, std::move(endpoint), std::move(method), std::move(args), authenticated);
  }

 private:
  static QCoro::Task<proto::Json> call(rpc::RpcClient* client, std::string endpoint,
                                       std::string method, proto::Json args, bool authenticated) {
    rpc::RpcArgs rpcArgs;
    for (const auto& item : args.items()) rpcArgs.add(item.key(), item.value());
    auto raw =
        client->callRaw(std::move(endpoint), std::move(method), std::move(rpcArgs), authenticated);
    std::string body = co_await raw;
    // An empty body is not JSON, and a call without a result sends one, as presenceHeartbeat does
    // below. It becomes a null value without going to the parser.
    if (body.empty()) co_return proto::Json();
    co_return proto::parseJson(body);
  }
  rpc::RpcClient* client_;
};

// Here two clocks are at work. Session expiry and refresh timers run on the virtual scheduler,
// which moves only when a test advances it, while replies come over a real socket and have to be
// waited for in real time.
class SessionOverHttp : public SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    baseUrl = server.baseUrl();
    newClient();
  }

  // Each runtime start has a client of its own (no connection carried over).
  void newClient() {
    // Taken down from the outside in, since the messenger refers to the caller and the caller
    // points to the client. On the first call from SetUp there is no client yet, hence the check
    // before close().
    messenger.reset();
    caller.reset();
    if (client) client->close();
    client = std::make_unique<rpc::RpcClient>(
        rpc::RpcClientOptions{.baseUrl = baseUrl, .connectionTimeout = 8s, .scheduler = &sched});
    caller = std::make_unique<RpcCaller>(client.get());
    messenger = std::make_unique<rpc::EndpointMessenger>(*caller);
  }

  std::shared_ptr<MessengerSessionManager> attachToClient() {
    // Each attach makes a new token store over the same kv, so what one manager saved is all that
    // the next one can find of it. The states of successive managers go into one list unless the
    // test clears it.
    manager = MessengerSessionManager::attach(
        auth, *messenger, *client, [this](MessengerSessionState s) { states.push_back(s); },
        std::make_shared<SecureAuthTokenStore>(kv), reporter, &sched);
    return manager;
  }

  // Gives back the outcome instead of rethrowing a failure, so a test can look at the error
  // itself. A task that does not end in time fails the test, but its unfinished outcome is still
  // returned.
  template <class T>
  std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(runUntil([&] { return out->done; }));
    return out;
  }

  // The methods in the order their requests reached the server. The list spans the whole test,
  // restarts of the client included.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.rpcMethod());
    return out;
  }

  // A 401 on the first heartbeat, healed by one refresh, then accepted.
  void runHealedHeartbeat() {
    server.on(u"messenger"_s, "session", Reply::json(sessionFor(kTokenA, 3600s).toJson()));
    server.on(u"messenger"_s, "refresh", Reply::json(sessionFor(kTokenB, 3600s).toJson()));
    // The single 401 is used up by the first heartbeat, after which the standing 200 answers the
    // retry.
    server.once(u"messenger"_s, "presenceHeartbeat", Reply::empty(401));
    server.on(u"messenger"_s, "presenceHeartbeat", Reply::raw(200, {}));
    attachToClient();
    auto init = finish(manager->init());
    ASSERT_FALSE(init->error) << errorText(*init);
    rpc::EndpointMessenger* m = messenger.get();
    // The call is passed as a function, because a task runs only once and the retry needs a new
    // one, sent with the header of the healed session.
    auto call = finish(withAuthRetry([m] { return m->presenceHeartbeat(); }, manager));
    EXPECT_FALSE(call->error) << errorText(*call);
  }

  HttpTestServer server;
  QString baseUrl;
  std::unique_ptr<rpc::RpcClient> client;
  std::unique_ptr<RpcCaller> caller;
  std::unique_ptr<rpc::EndpointMessenger> messenger;
};

TEST_F(SessionOverHttp, A401IsHealedAndTheCallRetried) {
  runHealedHeartbeat();
  EXPECT_EQ(methods(), (std::vector<std::string>{"session", "presenceHeartbeat", "refresh",
                                                 "presenceHeartbeat"}));
  const auto& r = server.requests();
  ASSERT_EQ(r.size(), 4u);
  // The session and refresh calls go out without a bearer header: the first names the user in its
  // body, the second sends the old token there. Only the heartbeats carry the header, with token A
  // before the heal and token B after it.
  EXPECT_FALSE(r[0].header("authorization"));
  EXPECT_EQ(r[0].json()["ctx"]["externalUserId"], "42");
  EXPECT_EQ(r[1].header("authorization"), QByteArray("Bearer ") + kTokenA);
  EXPECT_FALSE(r[2].header("authorization"));
  EXPECT_EQ(r[2].json()["previousToken"], kTokenA);
  EXPECT_EQ(r[3].header("authorization"), QByteArray("Bearer ") + kTokenB);
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active, S::refreshing, S::active}));
  EXPECT_EQ(storedNow()->session.sessionToken, kTokenB);
}

TEST_F(SessionOverHttp, StoredSessionSurvivesARestartAndIsAdoptedOffline) {
  server.on(u"messenger"_s, "session", Reply::json(sessionFor(kTokenA, 3600s).toJson()));
  attachToClient();
  ASSERT_FALSE(finish(manager->init())->error);
  finish(manager->dispose());
  server.close();  // from now on every connection is refused

  // A new runtime: new client, manager and token store over the same protected store.
  states.clear();
  newClient();
  attachToClient();
  auto adopted = finish(manager->init());
  EXPECT_FALSE(adopted->error) << errorText(*adopted);
  EXPECT_EQ(manager->session()->sessionToken, kTokenA);
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active}));
  // Still only the request from before the restart, so the adoption did not need the server at
  // all.
  EXPECT_EQ(methods(), (std::vector<std::string>{"session"}));
  finish(manager->dispose());

  // Later, inside its last 300 s: the server is asked first, and when it cannot be reached
  // the stored session still carries the start.
  sched.advance(3400s);
  states.clear();
  newClient();
  attachToClient();
  auto fallback = finish(manager->init());
  EXPECT_FALSE(fallback->error) << errorText(*fallback);
  EXPECT_EQ(manager->session()->sessionToken, kTokenA);
  EXPECT_EQ(states, (std::vector<S>{S::refreshing, S::active}));
  // This start did try the server, but a refused connection never becomes a request there, so the
  // list has not grown. 3600 - 3400 = 200 s were left, too few to adopt the session without
  // asking.
  EXPECT_EQ(methods(), (std::vector<std::string>{"session"}));
}

// A Qt message handler is a plain function and cannot capture anything, so the place to write to
// is global. Messages may come from any thread, hence the mutex.
QMutex logMutex;
QStringList* logLines = nullptr;

void captureLog(QtMsgType, const QMessageLogContext& context, const QString& message) {
  QMutexLocker lock(&logMutex);
  // The category goes in front of the message so that the lines can be filtered by it later.
  // Without a list set, the message is dropped.
  if (logLines) logLines->append(QString::fromLatin1(context.category) + u": "_s + message);
}

TEST_F(SessionOverHttp, NoTokenReachesALogLineOrAReport) {
  QStringList lines;
  {
    QMutexLocker lock(&logMutex);
    logLines = &lines;
  }
  QLoggingCategory::setFilterRules(u"*.debug=true"_s);
  QtMessageHandler previous = qInstallMessageHandler(captureLog);

  runHealedHeartbeat();
  // A failing refresh whose reply echoes a token, and one that rejects the identity.
  proto::Json echo = {{"sessionToken", kTokenB}, {"accessToken", "access-secret-1"}};
  // The echoed reply takes the place of the standing refresh answer for one call. It carries a
  // token the client knows and an access token it has never seen, and neither may be quoted in the
  // failure.
  server.once(u"messenger"_s, "refresh", Reply::json(echo, 503));
  finish(manager->selfHealStaleToken());
  server.once(u"messenger"_s, "refresh",
              Reply::typedError("InvalidTokenException", {{"reason", "revoked"}}, 401));
  finish(manager->selfHealStaleToken());
  finish(manager->dispose());

  // The handler is put back first and the pointer cleared after it, since lines is local to this
  // test and must not be written to once it is gone.
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  {
    QMutexLocker lock(&logMutex);
    logLines = nullptr;
  }

  EXPECT_EQ(states.back(), S::expired);
  // Guards against an empty success: if the session layer logged nothing, the search below would
  // find no secret either.
  EXPECT_GE(lines.filter(u"kiv.messenger.session"_s).size(), 8) << lines.join(u'\n').toStdString();
  for (const QString& secret :
       {QString::fromLatin1(kTokenA), QString::fromLatin1(kTokenB), u"access-secret-1"_s}) {
    for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    for (const auto& entry : reporter->entries) {
      EXPECT_EQ(entry.text.find(secret.toStdString()), std::string::npos) << entry.text;
    }
  }
}

// A server that echoes the refresh request in its failure (as validation errors often do) puts
// the session token into the reply in one form or another; none reaches a log line, a report or
// the failure the caller sees.
TEST_F(SessionOverHttp, EchoedRefreshRequestsLeaveNoTokenInLogsOrReports) {
  QStringList lines;
  {
    QMutexLocker lock(&logMutex);
    logLines = &lines;
  }
  QLoggingCategory::setFilterRules(u"*.debug=true"_s);
  QtMessageHandler previous = qInstallMessageHandler(captureLog);

  runHealedHeartbeat();  // the stored token is now kTokenB: the next refresh sends it along
  using Handler = testserver::Handler;
  using Request = testserver::RecordedRequest;
  // The replies are functions of the request, so each one can quote the body that was really sent.
  // The token turns up in plain text, inside a JSON string and under several status codes, so
  // hiding it in one known field would not be enough.
  const std::vector<std::pair<const char*, Handler>> echoes = {
      {"raw body", [](const Request& r) { return Reply::raw(400, r.body); }},
      {"JSON in a string",
       [](const Request& r) {
         return Reply::json(proto::Json{{"error", "invalid"}, {"request", r.body.toStdString()}},
                            400);
       }},
      {"unknown status", [](const Request& r) { return Reply::raw(422, "got: " + r.body); }},
      {"percent-encoded",
       [](const Request&) {
         return Reply::raw(400, "previous=" + QUrl::toPercentEncoding(QString::fromLatin1(kTokenB)));
       }},
      {"server error quoting the header",
       [](const Request& r) { return Reply::raw(502, r.body + r.header("authorization").value_or("")); }},
  };
  std::vector<std::string> failures;
  for (const auto& [name, echo] : echoes) {
    SCOPED_TRACE(name);
    const std::size_t before = server.requestsFor(u"messenger"_s, "refresh").size();
    server.on(u"messenger"_s, "refresh", echo);
    auto out = finish(manager->selfHealStaleToken());
    if (out->error) failures.push_back(errorText(*out));
    // Each round must send one refresh of its own, and that request must hold token B. This proves
    // that the reply had a token to echo, and that the failures before it left the session in
    // place.
    ASSERT_EQ(server.requestsFor(u"messenger"_s, "refresh").size(), before + 1);
    EXPECT_NE(server.requestsFor(u"messenger"_s, "refresh").back().body.indexOf(kTokenB), -1);
  }
  finish(manager->dispose());

  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  {
    QMutexLocker lock(&logMutex);
    logLines = nullptr;
  }
  // Three ways out are searched for both tokens: the log, the reports and the error text handed to
  // the caller of the self-heal.
  for (const std::string& secret : {std::string(kTokenA), std::string(kTokenB)}) {
    for (const QString& line : lines)
      EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
    for (const auto& entry : reporter->entries)
      EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
    for (const auto& f : failures) EXPECT_EQ(f.find(secret), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
