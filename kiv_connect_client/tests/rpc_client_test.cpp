// The unary call layer against the loopback test server.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QElapsedTimer>

#include "async/testing.h"
#include "async/timeout.h"
#include "client/rpc_client.h"
#include "protocol/all.h"
#include "testserver/http_server.h"
#include "testserver/tls_cert.h"

namespace kiv::rpc {
namespace {

using async::VirtualScheduler;
using async::testing::capture;
using async::testing::Outcome;
using async::testing::runUntil;
using proto::Json;
using testserver::HttpTestServer;
using testserver::Handler;
using testserver::RecordedRequest;
using testserver::Reply;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

const char* kGreeting =
    R"({"__className__":"Greeting","message":"hi","author":"ann","timestamp":"2024-01-02T03:04:05.000Z"})";
const char* kRoomSummary =
    R"({"__className__":"RoomSummary","id":7,"unreadCount":0,"archived":false,"muted":false,"roomType":"group"})";

// What a call ended with, as one comparable line.
template <class T>
std::string describe(const Outcome<T>& o) {
  if (!o.done) return "pending";
  if (!o.error) return "ok";
  try {
    std::rethrow_exception(o.error);
  } catch (const RpcClientException& e) {
    const char* kind = dynamic_cast<const RpcBadRequestException*>(&e)     ? "BadRequest"
                       : dynamic_cast<const RpcUnauthorizedException*>(&e) ? "Unauthorized"
                       : dynamic_cast<const RpcForbiddenException*>(&e)    ? "Forbidden"
                       : dynamic_cast<const RpcNotFoundException*>(&e)     ? "NotFound"
                       : dynamic_cast<const RpcInternalServerErrorException*>(&e)
                           ? "InternalServerError"
                           : "Client";
    return std::string(kind) + " | " + e.toString();
  } catch (const proto::ProtocolException& e) {
    return "Typed | " + e.toString();
  } catch (const async::TimeoutException& e) {
    return std::string("Timeout | ") + e.what();
  } catch (const TlsHandshakeException&) {
    return "Tls";
  } catch (const HttpException& e) {
    return std::string("Http | ") + e.what();
  } catch (const proto::DecodeFailure& e) {
    return std::string("Decode | ") + e.what();
  } catch (const async::StateError& e) {
    return std::string("State | ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Other | ") + e.what();
  }
}

class StaticProvider : public AuthKeyProvider {
 public:
  explicit StaticProvider(std::optional<std::string> v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    ++calls;
    std::optional<std::string> copy = value;  // co_return of a member would move from it
    co_return copy;
  }
  std::optional<std::string> value;
  int calls = 0;
};

// The session's provider: its token, scripted refresh results (skipped when none is left),
// and an optional gate that holds every refresh.
class FakeSession : public RefreshingAuthKeyProvider {
 public:
  QCoro::Task<std::optional<std::string>> authHeaderValue() override { return header(this); }
  QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool) override { return refresh(this); }

  std::optional<std::string> token = "Bearer t1";
  std::deque<AuthKeyRefreshResult> results;
  std::optional<std::string> tokenAfterSuccess = "Bearer t2";
  std::optional<async::Completion<>> gate;
  bool refreshThrows = false;
  int refreshes = 0;

 private:
  static QCoro::Task<std::optional<std::string>> header(FakeSession* self) {
    std::optional<std::string> copy = self->token;
    co_return copy;
  }
  static QCoro::Task<AuthKeyRefreshResult> refresh(FakeSession* self) {
    ++self->refreshes;
    if (self->gate) {
      async::Completion<> g = *self->gate;
      co_await g;
    }
    if (self->refreshThrows) throw std::runtime_error("refresh broke");
    AuthKeyRefreshResult r = AuthKeyRefreshResult::skipped;
    if (!self->results.empty()) {
      r = self->results.front();
      self->results.pop_front();
    }
    if (r == AuthKeyRefreshResult::success) self->token = self->tokenAfterSuccess;
    co_return r;
  }
};

class RpcCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    client = makeClient(8s);
  }

  std::unique_ptr<RpcClient> makeClient(std::optional<std::chrono::milliseconds> timeout,
                                        std::optional<QString> base = std::nullopt) {
    RpcClientOptions o;
    o.baseUrl = base.value_or(server.baseUrl());
    if (timeout) o.connectionTimeout = *timeout;
    o.scheduler = &sched;
    return std::make_unique<RpcClient>(std::move(o));
  }

  template <class T>
  std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(runUntil([&] { return out->done; }));
    return out;
  }

  // Runs a large upload to its end, letting virtual time run on only while its body moves: a
  // thirty-second of the limit per turn of the reader (the client hears of its progress only
  // once the socket's buffer has drained by a third, some turns later), and only while the
  // client still has more left to send than the socket buffers hold. Bytes the server read
  // before `from` do not count. Gives the virtual time that ran.
  template <class T>
  async::Duration paceWhileTheBodyMoves(const HttpTestServer& s, const Outcome<T>& out,
                                        qint64 bodySize, qint64 from = 0) {
    constexpr qint64 kSlack = 6 * 1024 * 1024;
    qint64 seen = 0;
    async::Duration advanced{0};
    EXPECT_TRUE(runUntil(
        [&] {
          const qint64 read = s.bytesRead() - from;
          if (!out.done && read > seen && read + kSlack < bodySize) {
            seen = read;
            sched.advance(125ms);
            advanced += 125ms;
          }
          return out.done;
        },
        240s));
    return advanced;
  }

  QCoro::Task<proto::Greeting> greet(RpcClient& c, bool authenticated = true) {
    return c.callEndpoint<proto::Greeting>("messenger", "hello", RpcArgs().add("name", "ann"),
                                           authenticated);
  }

  HttpTestServer server;
  VirtualScheduler sched;
  std::unique_ptr<RpcClient> client;
};

TEST_F(RpcCall, PostsTheBodyToTheEndpointUrlWithTheFixedHeaders) {
  server.on(u"messenger"_s, "listMessages", Reply::json(Json::array()));
  // A base URL without its trailing "/" reaches the same endpoint URL.
  QString bare = server.baseUrl();
  bare.chop(1);
  auto bareClient = makeClient(8s, bare);
  EXPECT_EQ(bareClient->baseUrl().toString(), server.baseUrl());

  for (RpcClient* c : {client.get(), bareClient.get()}) {
    auto out = finish(c->callEndpoint<std::vector<proto::MessengerMessage>>(
        "messenger", "listMessages",
        RpcArgs()
            .add("roomId", 5)
            .add("fromToken", std::optional<std::string>{})
            .add("limit", 30)));
    EXPECT_EQ(describe(*out), "ok");
  }
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.verb, "POST");
    EXPECT_EQ(r.path, "/messenger");
    EXPECT_EQ(r.body, R"({"roomId":5,"fromToken":null,"limit":30,"method":"listMessages"})");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), QByteArray::number(r.body.size()));
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_FALSE(r.header("cookie"));
  }
}

TEST_F(RpcCall, AuthorizationHeaderRules) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<AuthKeyProvider>()> provider;
    bool authenticated;
    std::optional<QByteArray> header;
  };
  auto fake = std::make_shared<FakeSession>();
  auto fakeSkipped = std::make_shared<FakeSession>();
  const std::vector<Case> cases = {
      {"no provider", [] { return nullptr; }, true, std::nullopt},
      {"provider with a token", [] { return std::make_shared<StaticProvider>("Bearer tok"); }, true,
       "Bearer tok"},
      {"unauthenticated method", [] { return std::make_shared<StaticProvider>("Bearer tok"); },
       false, std::nullopt},
      {"no token even after refresh", [] { return std::make_shared<StaticProvider>(std::nullopt); },
       true, std::nullopt},
      {"single-flight wrapper, unauthenticated",
       [&] { return SingleFlightKeyProvider::create(fakeSkipped); }, false, std::nullopt},
      {"single-flight wrapper refreshes first",
       [&] {
         fake->results = {AuthKeyRefreshResult::success};
         return SingleFlightKeyProvider::create(fake);
       },
       true, "Bearer t2"},
  };
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRecord();
    auto provider = c.provider();
    client->setAuthKeyProvider(provider);
    auto out = finish(greet(*client, c.authenticated));
    EXPECT_EQ(describe(*out), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), c.header);
    if (auto s = std::dynamic_pointer_cast<StaticProvider>(provider)) {
      EXPECT_EQ(s->calls, c.authenticated ? 1 : 0);
    }
  }
  EXPECT_EQ(fakeSkipped->refreshes, 0);  // an unauthenticated call waits for no refresh
  EXPECT_EQ(fake->refreshes, 1);
}

TEST_F(RpcCall, NonOkRepliesBecomeTypedRecordsOrStatusFailures) {
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::empty(400), "BadRequest | RpcClientException: Bad request, statusCode = 400"},
      {Reply::raw(400, "oops  "),
       "BadRequest | RpcClientException: Bad request: oops, statusCode = 400"},
      {Reply::empty(401), "Unauthorized | RpcClientException: Unauthorized, statusCode = 401"},
      {Reply::raw(403, "no"), "Forbidden | RpcClientException: Forbidden, statusCode = 403"},
      {Reply::empty(404), "NotFound | RpcClientException: Not found, statusCode = 404"},
      {Reply::typedError("RoomSummary", Json::parse(kRoomSummary), 500),
       "InternalServerError | RpcClientException: Internal server error, statusCode = 500"},
      {Reply::raw(502, "<html>bad gateway</html>", "text/html"),
       "Client | RpcClientException: Unknown error, data: <html>bad gateway</html>, statusCode = "
       "502"},
      {Reply::empty(204), "Client | RpcClientException: Unknown error, data:, statusCode = 204"},
      {Reply::raw(407, "proxy?"),
       "Client | RpcClientException: Unknown error, data: proxy?, statusCode = 407"},
      {Reply::raw(503, "busy"),
       "Client | RpcClientException: Unknown error, data: busy, statusCode = 503"},
      {Reply::typedError("NoSuchClass", Json::object(), 403),
       "Forbidden | RpcClientException: Forbidden, statusCode = 403"},
      {Reply::typedError("RateLimitExceededException",
                         Json::parse(R"({"retryAfterSeconds":3,"operation":"send"})"), 429),
       "Typed | RateLimitExceededException(retryAfterSeconds: 3, operation: send)"},
      // A typed failure is thrown as the record whatever the status, even a 200-like one.
      {Reply::typedError("RoomUnavailableException", Json::object(), 302),
       "Typed | RoomUnavailableException"},
      // Bodies echoed into failure texts never carry credentials.
      {Reply::raw(418, R"({"email":"a@b.c","password":"hunter2"})"),
       R"(Client | RpcClientException: Unknown error, data: {"email":"a@b.c","password":"<redacted>"}, statusCode = 418)"},
  };
  for (const auto& [reply, expected] : cases) {
    server.once(u"messenger"_s, "hello", reply);
    auto out = finish(greet(*client));
    EXPECT_EQ(describe(*out), expected);
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(RpcCall, OkReplyIsDecodedAsTheDeclaredResult) {
  // (answered a little late: the body is awaited without a limit once the headers are in)
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)).after(20ms));
  auto typed = finish(greet(*client));
  ASSERT_EQ(describe(*typed), "ok");
  EXPECT_EQ(typed->value->message, "hi");

  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::raw(200, "not json"), "Decode | "},
      {Reply::json(Json::parse(kRoomSummary)), "Decode | Expected Greeting but got RoomSummary"},
      {Reply::json(nullptr), "Decode | Expected Greeting but got Null"},
  };
  for (const auto& [reply, expected] : cases) {
    server.once(u"messenger"_s, "hello", reply);
    std::string got = describe(*finish(greet(*client)));
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
  }
  // A void result ignores the body, but the body must still be UTF-8.
  server.once(u"messenger"_s, "ping", Reply::raw(200, "whatever"));
  EXPECT_EQ(describe(*finish(client->callEndpoint<void>("messenger", "ping", RpcArgs()))), "ok");
  server.once(u"messenger"_s, "ping", Reply::raw(200, QByteArray("\xC3\x28", 2)));
  EXPECT_EQ(describe(*finish(client->callEndpoint<void>("messenger", "ping", RpcArgs()))),
            "Decode | Invalid UTF-8 in the reply body");
  // Nullable results.
  server.once(u"messenger"_s, "find", Reply::json(nullptr));
  auto none =
      finish(client->callEndpoint<std::optional<proto::Greeting>>("messenger", "find", RpcArgs()));
  ASSERT_EQ(describe(*none), "ok");
  EXPECT_FALSE(*none->value);
}

TEST_F(RpcCall, NoReplyHeadersWithinTheConnectionTimeoutIsATimeout) {
  server.on(u"messenger"_s, "warm", Reply::json(nullptr));
  for (auto timeout : {8000ms, 20000ms}) {
    SCOPED_TRACE(timeout.count());
    auto c = makeClient(timeout == 20000ms ? std::nullopt : std::optional(timeout));
    EXPECT_EQ(c->connectionTimeout(), timeout);
    // A first call leaves an open connection, so the next one has no connect phase and the
    // only timer is the wait for the reply headers, counted from the sent request.
    EXPECT_EQ(describe(*finish(c->callEndpoint<void>("messenger", "warm", RpcArgs()))), "ok");
    const int connections = server.connectionCount();
    server.once(u"messenger"_s, "hello", Reply::faulty(Reply::Fault::noHeaders));
    sched.advance(1s);
    auto out = capture(greet(*c));
    ASSERT_TRUE(runUntil([&] { return sched.pendingCount() == 1; }));
    EXPECT_EQ(sched.nextDelay(), timeout);
    sched.advance(timeout - 1ms);
    EXPECT_FALSE(runUntil([&] { return out->done; }, 50ms));
    ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
    sched.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return out->done; }));
    EXPECT_EQ(describe(*out).substr(0, 10), "Timeout | ");
    EXPECT_EQ(server.connectionCount(), connections);
  }
}

TEST_F(RpcCall, CallsEndedByTheirLimitFreeTheirConnectionsForTheNextCalls) {
  // More unanswered calls than one host gets connections: the rest wait for a free one, with no
  // timer of their own. Each call its limit ends must close its connection, or the waiting
  // calls, and every later one, would wait for good.
  constexpr std::size_t kHung = 9;
  for (std::size_t i = 0; i < kHung; ++i)
    server.once(u"messenger"_s, "hello", Reply::faulty(Reply::Fault::noHeaders));
  std::vector<std::shared_ptr<Outcome<proto::Greeting>>> calls;
  for (std::size_t i = 0; i < kHung; ++i) calls.push_back(capture(greet(*client)));
  const auto ended = [&] {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c->done; }));
  };
  for (int round = 0; round < 5 && ended() < kHung; ++round) {
    // Time moves only once every call on a connection was received and waits on its limit.
    ASSERT_TRUE(runUntil([&] {
      return sched.pendingCount() > 0 && server.requests().size() - ended() == sched.pendingCount();
    }));
    const std::size_t waiting = server.requests().size();
    sched.advance(8s);
    ASSERT_TRUE(runUntil([&] { return ended() >= waiting; }));
  }
  ASSERT_EQ(ended(), kHung);
  // Most end on the reply limit; one still connecting when time moved ends on the connect limit.
  for (const auto& c : calls) EXPECT_TRUE(c->error) << describe(*c);
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  EXPECT_EQ(describe(*finish(greet(*client))), "ok");
}

TEST_F(RpcCall, StalledReplyBodiesEndOnTheirLimitAndFreeTheirConnections) {
  // The headers and the first bytes of the body, then nothing on an open connection, on more
  // calls than one host gets connections. Without a limit on the body, these calls and every
  // later one to the host would wait for good.
  constexpr std::size_t kStalled = 7;
  constexpr std::size_t kConnections = 6;
  auto gate = std::make_shared<testserver::Gate>();
  for (std::size_t i = 0; i < kStalled; ++i) {
    Reply stalled = Reply::json(Json::parse(kGreeting));
    stalled.stallAfter = 10;
    server.once(u"messenger"_s, "hello", stalled.heldBy(gate));
  }
  std::vector<std::shared_ptr<Outcome<proto::Greeting>>> calls;
  for (std::size_t i = 0; i < kStalled; ++i) calls.push_back(capture(greet(*client)));
  const auto ended = [&] {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c->done; }));
  };
  // Every connection carries a call waiting for its headers; the last call waits for one.
  ASSERT_TRUE(runUntil([&] {
    return server.requests().size() == kConnections && sched.pendingCount() == kConnections;
  }));
  // The headers come a second later, so a body limit (8 s from then) is told apart from the
  // header limit (7 s left).
  sched.advance(1s);
  gate->open();
  ASSERT_TRUE(runUntil([&] {
    return sched.pendingCount() == kConnections && sched.nextDelay() == 8s;
  })) << "calls whose body stalls have no limit";
  sched.advance(8s - 1ms);
  EXPECT_FALSE(runUntil([&] { return ended() > 0; }, 50ms));
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
  sched.advance(1ms);
  ASSERT_TRUE(runUntil([&] { return ended() == kConnections; }));
  for (const auto& c : calls) {
    if (c->done) {
      EXPECT_NE(describe(*c).find("Reply body stalled"), std::string::npos) << describe(*c);
    }
  }
  // The waiting call got a freed connection, and stalls in turn.
  ASSERT_TRUE(runUntil([&] {
    return server.requests().size() == kStalled && sched.pendingCount() == 1;
  }));
  sched.advance(8s);
  ASSERT_TRUE(runUntil([&] { return ended() == kStalled; }));
  EXPECT_TRUE(calls.back()->error) << describe(*calls.back());
  // Later calls are served.
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  EXPECT_EQ(describe(*finish(greet(*client))), "ok");
}

TEST_F(RpcCall, CallsWhoseCallersStopWaitingFreeTheirConnectionsAtOnce) {
  // Unanswered calls on every connection the host gets, each raced against a limit shorter than
  // the call's own: once the callers give up, the next call must not wait for those limits.
  constexpr std::size_t kConnections = 6;
  for (std::size_t i = 0; i < kConnections; ++i)
    server.once(u"messenger"_s, "hello", Reply::faulty(Reply::Fault::noHeaders));
  // The provider's work is shared by every call: no caller's cancellation reaches it.
  struct ScopeSeeingProvider : StaticProvider {
    using StaticProvider::StaticProvider;
    QCoro::Task<std::optional<std::string>> authHeaderValue() override {
      if (async::Cancellation::current()) ++sawCancellation;
      return StaticProvider::authHeaderValue();
    }
    int sawCancellation = 0;
  };
  auto provider = std::make_shared<ScopeSeeingProvider>("Bearer t1");
  client->setAuthKeyProvider(provider);
  std::vector<std::shared_ptr<Outcome<proto::Greeting>>> calls;
  for (std::size_t i = 0; i < kConnections; ++i)
    calls.push_back(capture(async::withTimeout(sched, 1s, [&] { return greet(*client); })));
  // Each call waits on its header limit and its caller on the race.
  ASSERT_TRUE(runUntil([&] {
    return server.requests().size() == kConnections && sched.pendingCount() == 2 * kConnections;
  }));
  sched.advance(1s);
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done; });
  }));
  for (const auto& c : calls) EXPECT_EQ(describe(*c).substr(0, 10), "Timeout | ");
  EXPECT_EQ(sched.pendingCount(), 0u) << "the abandoned calls still wait on their limits";
  EXPECT_EQ(provider->calls, static_cast<int>(kConnections));
  EXPECT_EQ(provider->sawCancellation, 0);
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  EXPECT_EQ(describe(*finish(greet(*client))), "ok");
}

TEST_F(RpcCall, SocketFailuresAreStatusMinusOne) {
  // Accepted at TCP level but never answered in the TLS handshake: no connection within 8 s.
  HttpTestServer stalled({.tls = true, .stallTlsHandshake = true});
  ASSERT_TRUE(stalled.listen());
  auto c = makeClient(8s, stalled.baseUrl());
  auto out = capture(greet(*c));
  ASSERT_TRUE(
      runUntil([&] { return stalled.connectionCount() == 1 && sched.pendingCount() == 1; }));
  sched.advance(7999ms);
  EXPECT_FALSE(runUntil([&] { return out->done; }, 50ms));
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
  sched.advance(1ms);
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_EQ(describe(*out), "Client | RpcClientException: Connection timed out, statusCode = -1");

  // Nobody listening.
  HttpTestServer gone;
  ASSERT_TRUE(gone.listen());
  const QString goneUrl = gone.baseUrl();
  gone.close();
  auto refused = finish(greet(*makeClient(8s, goneUrl)));
  auto e = refused->errorAs<RpcClientException>();
  ASSERT_TRUE(e) << describe(*refused);
  EXPECT_EQ(e->statusCode(), -1);
  EXPECT_FALSE(e->message().empty());

  // Closed before any reply (the transport itself tries the request again on a fresh
  // connection before it gives up).
  server.on(u"messenger"_s, "hello", Reply::faulty(Reply::Fault::closeBeforeHeaders));
  auto closed = finish(greet(*client));
  ASSERT_TRUE(closed->errorAs<RpcClientException>()) << describe(*closed);
  EXPECT_EQ(closed->errorAs<RpcClientException>()->statusCode(), -1);
}

TEST_F(RpcCall, ConnectionLostWhileReadingTheBodyIsAnHttpFailure) {
  server.once(u"messenger"_s, "hello", Reply::faulty(Reply::Fault::dropMidBody));
  EXPECT_EQ(describe(*finish(greet(*client))), "Http | Connection closed while receiving data");
}

TEST_F(RpcCall, OneRefreshAndOneResendAfterABare401) {
  struct Case {
    const char* name;
    Reply first;
    std::optional<Reply> second;
    std::optional<AuthKeyRefreshResult> refresh;
    std::string expected;
    std::size_t requests;
    int refreshes;
  };
  const auto ok = Reply::json(Json::parse(kGreeting));
  const auto notAuthenticated =
      Reply::typedError("MessengerNotAuthenticatedException", Json::object(), 401);
  const std::vector<Case> cases = {
      {"refreshed, resent", Reply::empty(401), ok, AuthKeyRefreshResult::success, "ok", 2, 1},
      {"resend fails too", Reply::empty(401), Reply::empty(401), AuthKeyRefreshResult::success,
       "Unauthorized | RpcClientException: Unauthorized, statusCode = 401", 2, 1},
      {"refresh skipped", Reply::empty(401), std::nullopt, AuthKeyRefreshResult::skipped,
       "Unauthorized | RpcClientException: Unauthorized, statusCode = 401", 1, 1},
      {"refresh failed", Reply::empty(401), std::nullopt, AuthKeyRefreshResult::failedOther,
       "Unauthorized | RpcClientException: Unauthorized, statusCode = 401", 1, 1},
      {"typed 401 is no bare 401", notAuthenticated, std::nullopt, std::nullopt,
       "Typed | MessengerNotAuthenticatedException", 1, 0},
      {"other statuses", Reply::empty(403), std::nullopt, std::nullopt,
       "Forbidden | RpcClientException: Forbidden, statusCode = 403", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRecord();
    auto session = std::make_shared<FakeSession>();
    if (c.refresh) session->results = {*c.refresh};
    client->setAuthKeyProvider(session);
    server.once(u"messenger"_s, "hello", c.first);
    if (c.second) server.once(u"messenger"_s, "hello", *c.second);
    auto out = finish(greet(*client));
    std::string got = describe(*out);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(session->refreshes, c.refreshes);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer t1");
    if (c.requests == 2) {
      EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer t2");
    }
  }
  // A refresh that fails outright leaves the caller with its own 401.
  server.clearRecord();
  auto broken = std::make_shared<FakeSession>();
  broken->refreshThrows = true;
  client->setAuthKeyProvider(broken);
  server.once(u"messenger"_s, "hello", Reply::empty(401));
  EXPECT_EQ(describe(*finish(greet(*client))),
            "Unauthorized | RpcClientException: Unauthorized, statusCode = 401");
  EXPECT_EQ(broken->refreshes, 1);
  // A call without credential is not helped by a refresh: none runs.
  auto session = std::make_shared<FakeSession>();
  session->results = {AuthKeyRefreshResult::success};
  client->setAuthKeyProvider(session);
  server.once(u"messenger"_s, "hello", Reply::empty(401));
  EXPECT_EQ(describe(*finish(greet(*client, false))),
            "Unauthorized | RpcClientException: Unauthorized, statusCode = 401");
  EXPECT_EQ(session->refreshes, 0);
  // A provider that cannot refresh: the 401 stands.
  server.clearRecord();
  client->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer x"));
  server.once(u"messenger"_s, "hello", Reply::empty(401));
  EXPECT_EQ(describe(*finish(greet(*client))),
            "Unauthorized | RpcClientException: Unauthorized, statusCode = 401");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RpcCall, ConcurrentCallsShareOneRefresh) {
  auto session = std::make_shared<FakeSession>();
  session->gate = async::Completion<>();
  session->results = {AuthKeyRefreshResult::success};
  client->setAuthKeyProvider(SingleFlightKeyProvider::create(session));
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));

  auto a = capture(greet(*client));
  auto b = capture(greet(*client));
  EXPECT_FALSE(
      runUntil([&] { return !server.requests().empty(); }, 50ms));  // both wait for the refresh
  EXPECT_EQ(session->refreshes, 1);
  session->gate->complete();
  ASSERT_TRUE(runUntil([&] { return a->done && b->done; }));
  EXPECT_EQ(describe(*a), "ok");
  EXPECT_EQ(describe(*b), "ok");
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Bearer t2");

  // With nothing pending, the next call starts a refresh of its own.
  session->gate.reset();
  EXPECT_EQ(describe(*finish(greet(*client))), "ok");
  EXPECT_EQ(session->refreshes, 2);
}

// The session's refresh is itself an unauthenticated call; a bare 401 to it must end that
// refresh, not join it and wait for itself (which would hold every later call).
class RefreshingThroughTheClient : public RefreshingAuthKeyProvider {
 public:
  explicit RefreshingThroughTheClient(RpcClient* c) : client(c) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override { return header(); }
  QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool) override { return refresh(this); }

  RpcClient* client;
  std::string failure;

 private:
  static QCoro::Task<std::optional<std::string>> header() { co_return std::string("Bearer t1"); }
  static QCoro::Task<AuthKeyRefreshResult> refresh(RefreshingThroughTheClient* self) {
    std::exception_ptr error;
    try {
      co_await self->client->callEndpoint<void>(
          "messenger", "refresh", RpcArgs().add("previousToken", "t1"), false);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return AuthKeyRefreshResult::success;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      self->failure = e.what();
    }
    co_return AuthKeyRefreshResult::failedUnauthorized;
  }
};

TEST_F(RpcCall, AnUnauthenticatedRefreshAnswered401EndsTheRefreshInsteadOfWaitingForIt) {
  auto session = std::make_shared<RefreshingThroughTheClient>(client.get());
  client->setAuthKeyProvider(SingleFlightKeyProvider::create(session));
  server.on(u"messenger"_s, "refresh", Reply::empty(401));
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  auto first = finish(greet(*client));
  EXPECT_EQ(describe(*first), "ok");
  EXPECT_EQ(session->failure, "RpcClientException: Unauthorized, statusCode = 401");
  EXPECT_EQ(server.requestsFor(u"messenger"_s, "refresh").size(), 1u);
  // Nothing is left waiting: later calls go through as well.
  EXPECT_EQ(describe(*finish(greet(*client))), "ok");
}

TEST_F(RpcCall, TheReplyWaitStartsOnceTheUploadIsComplete) {
  // A slow reader takes the body over many turns; meanwhile virtual time runs far past the
  // limit, which counts only time without progress while the body goes out, and the wait for
  // the reply headers once it has gone.
  HttpTestServer slow;
  slow.setReadRate(8 * 1024 * 1024);
  ASSERT_TRUE(slow.listen());
  slow.on(u"files"_s, "upload", Reply::json(nullptr));
  auto c = makeClient(4s, slow.baseUrl());
  const std::string blob(16 * 1024 * 1024, 'x');
  auto out = capture(c->callEndpoint<void>("files", "upload", RpcArgs().add("data", blob)));
  EXPECT_GT(paceWhileTheBodyMoves(slow, *out, static_cast<qint64>(blob.size())), 4s);
  EXPECT_EQ(describe(*out), "ok");
}

TEST_F(RpcCall, ARequestTheTransportSendsAgainGetsItsOwnReplyWait) {
  // The server reads the whole first request and closes without a word; the transport sends
  // it again on a fresh connection. The reply wait of the first send must not cut the second
  // one short while its body still goes out.
  HttpTestServer slow;
  slow.setReadRate(8 * 1024 * 1024);
  ASSERT_TRUE(slow.listen());
  slow.once(u"files"_s, "upload", Reply::faulty(Reply::Fault::closeBeforeHeaders));
  slow.on(u"files"_s, "upload", Reply::json(nullptr));
  auto c = makeClient(4s, slow.baseUrl());
  const std::string blob(16 * 1024 * 1024, 'x');
  auto out = capture(c->callEndpoint<void>("files", "upload", RpcArgs().add("data", blob)));
  ASSERT_TRUE(runUntil([&] { return slow.requests().size() == 1 || out->done; }, 240s));
  ASSERT_FALSE(out->done) << describe(*out);
  // Virtual time runs only while the second body moves.
  EXPECT_GT(paceWhileTheBodyMoves(slow, *out, static_cast<qint64>(blob.size()), slow.bytesRead()),
            4s);
  EXPECT_EQ(describe(*out), "ok");
  EXPECT_EQ(slow.requests().size(), 2u);
}

TEST_F(RpcCall, AnUploadTheServerStopsReadingEndsOnItsLimit) {
  // The server takes the first bytes of the request, then none: the body cannot go out, and
  // the reply wait never starts. Without a limit on the upload, the call and its connection
  // would wait for good; at the limit the call is aborted like a stalled reply.
  constexpr qint64 kTaken = 64 * 1024;
  HttpTestServer stuck;
  stuck.stopReadingAfter(kTaken);
  ASSERT_TRUE(stuck.listen());
  stuck.on(u"files"_s, "upload", Reply::json(nullptr));
  auto c = makeClient(2s, stuck.baseUrl());
  const std::string blob(16 * 1024 * 1024, 'x');
  auto out = capture(c->callEndpoint<void>("files", "upload", RpcArgs().add("data", blob)));
  ASSERT_TRUE(runUntil([&] {
    return stuck.bytesRead() == kTaken && stuck.connectionsMidRequest() == 1 &&
           sched.pendingCount() == 1;
  })) << "an upload that stalls has no limit";
  // Whatever went out meanwhile went out at this moment of virtual time.
  sched.advance(2s);
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_EQ(describe(*out).substr(0, 10), "Timeout | ");
  EXPECT_NE(describe(*out).find("Request body stalled"), std::string::npos) << describe(*out);
  EXPECT_TRUE(stuck.requests().empty());
}

TEST_F(RpcCall, RepliesLargerThanTheLimitFailWithoutBeingHeld) {
  RpcClientOptions o;
  o.baseUrl = server.baseUrl();
  o.scheduler = &sched;
  o.maxReplyBytes = 1024;
  RpcClient c(o);
  const QByteArray atLimit = '"' + QByteArray(1022, 'a') + '"';
  server.once(u"messenger"_s, "blob", Reply::raw(200, atLimit));
  EXPECT_EQ(describe(*finish(c.callEndpoint<std::string>("messenger", "blob", RpcArgs()))), "ok");
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    server.once(u"messenger"_s, "blob", Reply::raw(status, atLimit + ' '));
    EXPECT_EQ(describe(*finish(c.callEndpoint<std::string>("messenger", "blob", RpcArgs()))),
              "Http | Reply body exceeds the limit of 1024 bytes");
  }
  // Multi-byte text is checked as UTF-8 without a detour: overlong forms and surrogates fail.
  for (const QByteArray& bad :
       {QByteArray("\"\xC0\xAF\""), QByteArray("\"\xED\xA0\x80\""), QByteArray("\"\xF4\x90\x80\x80\"")}) {
    server.once(u"messenger"_s, "blob", Reply::raw(200, bad));
    EXPECT_EQ(describe(*finish(c.callEndpoint<std::string>("messenger", "blob", RpcArgs()))),
              "Decode | Invalid UTF-8 in the reply body");
  }
  server.once(u"messenger"_s, "blob", Reply::raw(200, "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""));
  EXPECT_EQ(describe(*finish(c.callEndpoint<std::string>("messenger", "blob", RpcArgs()))), "ok");
}

TEST_F(RpcCall, EchoedCredentialsNeverReachTheFailureText) {
  const std::string token = "tok$en!with/odd=chars";  // not all of it is a bearer character
  client->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + token));
  // Replies built from the request as a careless server would echo it.
  auto echoRaw = [](const RecordedRequest& r) { return Reply::raw(400, r.body); };
  auto echoInString = [](const RecordedRequest& r) {
    return Reply::json(Json{{"error", "invalid"}, {"request", r.body.toStdString()}}, 400);
  };
  auto echoHeader = [](const RecordedRequest& r) {
    return Reply::raw(418, "you sent " + r.header("authorization").value_or(""));
  };
  auto echoPercent = [](const RecordedRequest& r) {
    const Json body = r.json();
    std::string q = "?";
    for (const auto& [k, v] : body.items())
      if (v.is_string())
        q += k + "=" + QUrl::toPercentEncoding(QString::fromStdString(v.get<std::string>())).toStdString() + "&";
    return Reply::raw(400, QByteArray::fromStdString(q));
  };
  auto echoTyped = [](const RecordedRequest& r) {
    return Reply::typedError("CrmInputInvalid",
                             Json{{"field", "x"}, {"reason", r.body.toStdString()}}, 400);
  };
  struct Case {
    const char* name;
    std::string endpoint, method;
    RpcArgs args;
    bool authenticated;
    Handler reply;
    std::vector<std::string> secrets;
  };
  const Json registration = {{"__className__", "DeviceRegistration"}, {"pushToken", "pt:secret"}};
  const std::vector<Case> cases = {
      {"refresh echoes its previous token", "messenger", "refresh",
       RpcArgs().add("previousToken", "prev-Tok\"1"), false, echoRaw, {"prev-Tok\"1"}},
      {"passwords as JSON in a string", "emailAuth", "changePassword",
       RpcArgs().add("sessionToken", "s3ss").add("currentPassword", "old pw").add("newPassword", "n\\ew"),
       false, echoInString, {"s3ss", "old pw", "n\\ew"}},
      {"percent-encoded", "emailAuth", "signIn",
       RpcArgs().add("email", "a@b.c").add("password", "p@ss w&rd"), false, echoPercent,
       {"p@ss w&rd"}},
      {"bearer with odd characters", "messenger", "hello", RpcArgs(), true, echoHeader, {token}},
      {"inside a typed failure", "messenger", "redeemTrustToken",
       RpcArgs().add("token", "trust-tok"), true, echoTyped, {"trust-tok", token}},
      {"a record argument's secret field", "messenger", "registerPush",
       RpcArgs().add("registration", registration), true, echoRaw, {"pt:secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(QString::fromStdString(c.endpoint), c.method, c.reply);
    auto out = finish(client->callRaw(c.endpoint, c.method, c.args, c.authenticated));
    ASSERT_TRUE(out->error);
    const std::string text = describe(*out);
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      const std::string escaped = Json(secret).dump();
      EXPECT_EQ(text.find(escaped.substr(1, escaped.size() - 2)), std::string::npos) << text;
    }
  }
  // The message keeps its shape around the gap.
  server.once(u"messenger"_s, "refresh", Reply::raw(400, "bad previousToken abc123"));
  EXPECT_EQ(describe(*finish(client->callRaw("messenger", "refresh",
                                             RpcArgs().add("previousToken", "abc123"), false))),
            "BadRequest | RpcClientException: Bad request: bad previousToken <redacted>, "
            "statusCode = 400");
}

// Probes on real time and memory, run by hand (--gtest_also_run_disabled_tests): they print
// figures rather than assert limits.
long peakRssMiB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

TEST(RpcProbe, DISABLED_SlowUploadAndReplyAtTheCap) {
  // The reply wait starts once the body has left the client; what still sits in the socket's
  // send buffer drains at the server's pace, so the product's 8 s limit is shown beside 2 s.
  for (auto limit : {2s, 8s}) {
    HttpTestServer slow;
    slow.setReadRate(1024 * 1024);
    ASSERT_TRUE(slow.listen());
    slow.on(u"files"_s, "upload", Reply::json(nullptr));
    RpcClient c({.baseUrl = slow.baseUrl(), .connectionTimeout = limit});
    QElapsedTimer t;
    t.start();
    auto out = capture(
        c.callEndpoint<void>("files", "upload", RpcArgs().add("data", std::string(12'000'000, 'x'))));
    ASSERT_TRUE(runUntil([&] { return out->done; }, 60s));
    std::printf("slow upload: 12 MB at 1 MB/s, %lld s limit: %s after %lld ms\n",
                static_cast<long long>(limit.count()), describe(*out).c_str(),
                static_cast<long long>(t.elapsed()));
  }
  {
    HttpTestServer server;
    ASSERT_TRUE(server.listen());
    RpcClientOptions o;
    o.baseUrl = server.baseUrl();
    RpcClient c(o);
    const long before = peakRssMiB();
    {
      QByteArray body = '"' + QByteArray(o.maxReplyBytes - 2, 'a') + '"';
      server.once(u"messenger"_s, "blob", Reply::raw(200, std::move(body)));
    }
    auto out = capture(c.callRaw("messenger", "blob", RpcArgs()));
    ASSERT_TRUE(runUntil([&] { return out->done; }, 120s));
    std::printf("reply at the cap (%lld bytes): %s, peak RSS %ld MiB -> %ld MiB "
                "(the in-process server's copies included)\n",
                static_cast<long long>(o.maxReplyBytes), describe(*out).c_str(), before,
                peakRssMiB());
  }
}

TEST(SingleFlightKeyProvider, DoesNotRetryARejectedIdentityWithTheSameHeader) {
  auto session = std::make_shared<FakeSession>();
  session->results = {AuthKeyRefreshResult::failedUnauthorized, AuthKeyRefreshResult::success};
  session->tokenAfterSuccess = "Bearer t3";
  auto provider = SingleFlightKeyProvider::create(session);
  auto first = capture(provider->refreshAuthKey());
  async::drain();
  EXPECT_EQ(*first->value, AuthKeyRefreshResult::failedUnauthorized);
  auto second = capture(provider->refreshAuthKey());
  async::drain();
  EXPECT_EQ(*second->value, AuthKeyRefreshResult::failedUnauthorized);
  EXPECT_EQ(session->refreshes, 1);
  session->token = "Bearer other";  // a new identity: refreshing is worth a try again
  auto third = capture(provider->refreshAuthKey());
  async::drain();
  EXPECT_EQ(*third->value, AuthKeyRefreshResult::success);
  EXPECT_EQ(session->refreshes, 2);
  auto header = capture(provider->authHeaderValue());
  async::drain();
  EXPECT_EQ(*header->value, "Bearer t3");
}

TEST_F(RpcCall, RedirectIsAFailureAndTheBearerDoesNotFollow) {
  HttpTestServer elsewhere;
  ASSERT_TRUE(elsewhere.listen());
  elsewhere.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  client->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer secret-token"));
  for (int status : {301, 302, 307, 308}) {
    server.once(u"messenger"_s, "hello",
                Reply::redirect(status, (elsewhere.baseUrl() + u"messenger"_s).toUtf8()));
    auto out = finish(greet(*client));
    auto e = out->errorAs<RpcClientException>();
    ASSERT_TRUE(e) << describe(*out);
    EXPECT_EQ(e->statusCode(), status);
  }
  runUntil([] { return false; }, 50ms);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RpcTls, UntrustedCertificateIsRefusedAndATrustedOneWorks) {
  HttpTestServer server({.tls = true});
  ASSERT_TRUE(server.listen());
  server.on(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));

  RpcClient untrusted({.baseUrl = server.baseUrl()});
  untrusted.setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer tok"));
  auto refused = capture(untrusted.callEndpoint<proto::Greeting>("messenger", "hello", RpcArgs()));
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  EXPECT_EQ(describe(*refused), "Tls");
  EXPECT_TRUE(server.requests().empty());

  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  trust.addCaCertificate(server.certificate());
  RpcClient trusted({.baseUrl = server.baseUrl(), .tlsConfiguration = trust});
  auto ok = capture(trusted.callEndpoint<proto::Greeting>("messenger", "hello", RpcArgs()));
  ASSERT_TRUE(runUntil([&] { return ok->done; }));
  EXPECT_EQ(describe(*ok), "ok");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RpcCall, AnInFlightCallOutlivesTheSchedulerItWasGiven) {
  server.once(u"messenger"_s, "hello", Reply::json(Json::parse(kGreeting)));
  auto own = std::make_unique<VirtualScheduler>();
  RpcClientOptions o;
  o.baseUrl = server.baseUrl();
  o.scheduler = own.get();
  auto c = std::make_unique<RpcClient>(std::move(o));
  // The request is posted now; its connection starts from the event loop, after both are gone.
  auto out = capture(greet(*c));
  c.reset();
  own.reset();
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_EQ(describe(*out), "ok");
}

TEST_F(RpcCall, InFlightCallsOutliveTheClientAndClosedClientsRefuseNewOnes) {
  auto gate = std::make_shared<testserver::Gate>();
  Reply held = Reply::json(Json::parse(kGreeting));
  held.heldBy(gate);
  server.once(u"messenger"_s, "hello", held);
  auto out = capture(greet(*client));
  ASSERT_TRUE(runUntil([&] { return server.requests().size() == 1; }));
  client->close();
  EXPECT_EQ(describe(*finish(greet(*client))), "State | Client is closed");
  client.reset();  // the transport stays until the reply is in
  gate->open();
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_EQ(describe(*out), "ok");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kiv::rpc
