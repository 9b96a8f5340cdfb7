// Method streams over the WebSocket against the loopback test server. Timers (connect
// attempt, keep-alive, idle) run on virtual time; the sockets are real.
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "async/testing.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/endpoints/endpoint_pulse.h"
#include "client/rpc_client.h"
#include "protocol/all.h"
#include "testserver/http_server.h"
#include "testserver/ws_server.h"

namespace kiv::rpc {
namespace {

using async::VirtualScheduler;
using async::testing::runUntil;
using proto::Json;
using testserver::HttpTestServer;
using testserver::OpenAnswer;
using testserver::ServerStream;
using testserver::WsTestServer;
using namespace std::chrono_literals;

const char* kEventJson =
    R"({"eventType":"messageCreated","serverTimestamp":"2024-01-02T03:04:05.000Z","roomId":7})";
const char* kPulseJson =
    R"({"eventType":"monitorDown","serverTimestamp":"2024-01-02T03:04:05.000Z"})";

// Turns an exception into text whose prefix names its family, so one string comparison checks both
// type and message. The first matching handler wins, so std::exception has to stay last. Typed
// protocol exceptions give only their class name.
std::string describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const MethodStreamError& e) {
    return std::string("Stream | ") + e.what();
  } catch (const RpcClientException& e) {
    return "Rpc | " + e.toString();
  } catch (const proto::ProtocolException& e) {
    return "Typed | " + std::string(e.protocolClassName());
  } catch (const async::StateError& e) {
    return std::string("State | ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Other | ") + e.what();
  }
}

// Reads a stream to its end, keeping the records, the errors and whether it ended.
template <class T>
struct Listener {
  // Must be set before consume() starts, since its first step is to read from it.
  async::Stream<T> stream;
  std::vector<T> records;
  std::vector<std::string> errors;
  // Counts records delivered after a failure, which a correct stream keeps at 0.
  int recordsAfterError = 0;
  bool ended = false;

  // Stays "open" until the end of the stream has been read, even when an error was already noted.
  // After that the first error decides, and later ones show only in the errors list.
  std::string outcome() const {
    if (!ended) return "open";
    return errors.empty() ? "ended" : errors.front();
  }
};

// Holds its own shared_ptr, so the listener outlives the caller's copy while a read is pending.
// The callers drop the returned task, and the loop goes on by itself from the event loop.
template <class T>
QCoro::Task<> consume(std::shared_ptr<Listener<T>> l) {
  while (true) {
    std::exception_ptr error;
    try {
      std::optional<T> v = co_await l->stream.next();
      // An empty optional is the normal end of the stream, whether the server closed it or the
      // test cancelled it.
      if (!v) break;
      if (!l->errors.empty()) ++l->recordsAfterError;
      l->records.push_back(std::move(*v));
    } catch (...) {
      error = std::current_exception();
    }
    // The loop reads on after an error instead of leaving. The stream must still report its end,
    // or ended stays false and the waiting test times out.
    if (error) l->errors.push_back(describeError(error));
  }
  l->ended = true;
}

// The value is public so that a test can change the header between two opens. An empty one means
// the open command carries no "auth" member.
class StreamKeyProvider : public AuthKeyProvider {
 public:
  explicit StreamKeyProvider(std::optional<std::string> v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::optional<std::string> value;
};

// A refreshing session: its token and scripted refresh results (skipped when none is left).
class FakeStreamSession : public RefreshingAuthKeyProvider {
 public:
  QCoro::Task<std::optional<std::string>> authHeaderValue() override { return header(this); }
  QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool) override { return refresh(this); }

  // Starts as t1 and turns to t2 on a successful refresh, so the "auth" member on the wire shows
  // whether an open was sent before or after the refresh.
  std::optional<std::string> token = "Bearer t1";
  std::deque<AuthKeyRefreshResult> results;
  int refreshes = 0;

 private:
  static QCoro::Task<std::optional<std::string>> header(FakeStreamSession* self) {
    std::optional<std::string> copy = self->token;
    co_return copy;
  }
  static QCoro::Task<AuthKeyRefreshResult> refresh(FakeStreamSession* self) {
    // Counted before the result is chosen, so a skipped refresh counts too. With an empty queue,
    // one call leaves refreshes at 1, returns skipped and keeps "Bearer t1".
    ++self->refreshes;
    AuthKeyRefreshResult r = AuthKeyRefreshResult::skipped;
    if (!self->results.empty()) {
      r = self->results.front();
      self->results.pop_front();
    }
    if (r == AuthKeyRefreshResult::success) self->token = "Bearer t2";
    co_return r;
  }
};

// Lowercase 8-4-4-4-12 hex, version 4, variant 10xx.
bool isLowercaseUuidV4(const std::string& s) {
  // 32 hex digits and 4 dashes make 36. The check also keeps the fixed indexes 14 and 19 below
  // within the string.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // bits 10xx allow only 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::vector<std::string> allEventTypeNames() {
  std::vector<std::string> out;
  for (auto n : proto::EnumInfo<proto::MessengerEventType>::names) out.emplace_back(n);
  return out;
}

// Each test gets its own loopback server, and the client's timers hang on sched. Nothing times out
// by waiting: runUntil lets real socket traffic happen, while a timer fires only when the test
// advances the virtual clock.
class MethodStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here returns before the client exists, yet GoogleTest still calls TearDown,
    // hence the null check there.
    ASSERT_TRUE(server.listen());
    client = makeClient();
    // Standing answers for both streams. Tests put onceOpen in front of them to change the answer
    // to a single open.
    ws().onOpen("messenger", "userEventStream", OpenAnswer::success());
    ws().onOpen("pulse", "statusStream", OpenAnswer::success());
  }

  // Ends every stream still open and waits until no open is left running and the listeners'
  // resumptions have run, so their coroutine frames are freed before the test ends.
  void TearDown() override {
    if (!client) return;
    client->close();
    EXPECT_TRUE(async::testing::settle([&] {
      // methodStreams() is null as long as the client has opened no stream, in which case there is
      // nothing to wait for.
      return !client->methodStreams() || client->methodStreams()->pendingOpenCount() == 0;
    }));
  }

  // Works only after listen(), as the base URL comes from the running server. All clients made
  // here share one scheduler, so pendingCount() and nextDelay() cover the timers of every one of
  // them.
  std::unique_ptr<RpcClient> makeClient() {
    RpcClientOptions o;
    o.baseUrl = server.baseUrl();
    o.scheduler = &sched;
    return std::make_unique<RpcClient>(std::move(o));
  }

  WsTestServer& ws() { return server.ws(); }

  // Opens the stream with the full argument set and starts reading at once. The call returns
  // before the server has answered; use opened() to wait for that.
  std::shared_ptr<Listener<proto::MessengerEvent>> events(RpcClient& c) {
    auto l = std::make_shared<Listener<proto::MessengerEvent>>();
    l->stream = c.callStreamingEndpoint<proto::MessengerEvent>(
        "messenger", "userEventStream",
        EndpointMessenger::userEventStreamArgs(allEventTypeNames()));
    consume(l);
    return l;
  }
  std::shared_ptr<Listener<proto::MessengerEvent>> events() { return events(*client); }

  std::shared_ptr<Listener<proto::PulseEvent>> pulse() {
    auto l = std::make_shared<Listener<proto::PulseEvent>>();
    l->stream = client->callStreamingEndpoint<proto::PulseEvent>("pulse", "statusStream",
                                                                 EndpointPulse::statusStreamArgs());
    consume(l);
    return l;
  }

  // Waits until the server answered `count` opens of the stream with success.
  std::shared_ptr<ServerStream> opened(const std::string& en, const std::string& m,
                                       std::size_t count = 1) {
    // The count covers the whole server record, earlier streams included, so a second open of the
    // same stream has to be awaited with count 2. The newest match is returned. On a timeout the
    // failure is recorded and the result may be null.
    std::shared_ptr<ServerStream> s;
    EXPECT_TRUE(runUntil([&] {
      std::size_t n = 0;
      for (const auto& x : ws().streams()) {
        if (x->endpoint() == en && x->method() == m && x->wasOpened()) {
          ++n;
          s = x;
        }
      }
      return n >= count;
    }));
    // Let the client see the open result.
    runUntil([] { return false; }, 20ms);
    return s;
  }

  // Asks the client's side. The server may notice the end of a connection a little later, so tests
  // that depend on its view wait for that separately.
  bool socketOpen() const {
    return client->methodStreams() && client->methodStreams()->hasSocket();
  }

  // Includes the ping sent right after connecting, so a fresh connection already counts 1.
  int pings() { return static_cast<int>(server.ws().receivedOfType("ping").size()); }

  HttpTestServer server;
  VirtualScheduler sched;
  // Declared last and so destroyed first, while the scheduler it points to and the server still
  // exist.
  std::unique_ptr<RpcClient> client;
};

// http becomes ws and https becomes wss, while other schemes stay as they are. The path is
// replaced, not extended: "/rpc/" turns into "/v1/websocket". Query and fragment are kept.
TEST(MethodStreamAddress, DerivedFromTheBaseUrl) {
  struct Case {
    const char* base;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/websocket"},
      {"https://api.example.test/rpc/", "wss://api.example.test/v1/websocket"},
      {"https://api.example.test/rpc/?tenant=a#top",
       "wss://api.example.test/v1/websocket?tenant=a#top"},
      {"ftp://h.test/x", "ftp://h.test/v1/websocket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodStreamConnection::addressFor(QUrl(QString::fromUtf8(c.base))).toString(),
              QString::fromUtf8(c.expected));
  }
}

TEST_F(MethodStream, OpenCommandsAreExactAndShareOneSocket) {
  auto provider = std::make_shared<StreamKeyProvider>("Bearer tok-1");
  client->setAuthKeyProvider(provider);
  auto ev = events();
  // The first open must be on the wire before the header is reset below, or it could go out
  // without its token.
  opened("messenger", "userEventStream");
  provider->value.reset();  // no header value: the open goes without "auth"
  auto st = pulse();
  opened("pulse", "statusStream");

  EXPECT_EQ(ws().connectionCount(), 1);
  EXPECT_EQ(ws().connectionPath(0), QStringLiteral("/v1/websocket"));
  const auto& frames = ws().received();
  ASSERT_GE(frames.size(), 3u);
  // The ping comes before any open command. With two opens after it, at least three frames must
  // have arrived.
  EXPECT_EQ(frames[0].text(), R"({"type":"ping"})");
  auto opens = ws().receivedOfType("omsc");
  ASSERT_EQ(opens.size(), 2u);

  // The ids are random, so they are read from the frames and put into the expected text. Their
  // form is checked separately.
  const std::string cid1 = opens[0].data()["cid"].get<std::string>();
  const std::string cid2 = opens[1].data()["cid"].get<std::string>();
  EXPECT_TRUE(isLowercaseUuidV4(cid1)) << cid1;
  EXPECT_TRUE(isLowercaseUuidV4(cid2)) << cid2;
  EXPECT_NE(cid1, cid2);

  // The arguments travel as a JSON string inside the JSON message, so their quotes are escaped. In
  // these raw literals each backslash is a real character of the frame.
  const std::string eventArgs =
      R"({\"capabilities\":[\"call-negotiate\",\"presence\",\"pinned-messages\",\"conference\",\"task-badge\",\"delivery-ack\"],)"
      R"(\"knownEventTypes\":[\"messageCreated\",\"messageUpdated\",\"messageDeleted\",\"roomCreated\",\"roomUpdated\",)"
      R"(\"roomArchived\",\"roomClosed\",\"roomStateChanged\",\"roomUnreadChanged\",\"roomMembershipUpdated\",)"
      R"(\"membershipJoined\",\"membershipLeft\",\"membershipRemoved\",\"membershipRoleChanged\",\"readReceiptUpdated\",)"
      R"(\"typingChanged\",\"reactionChanged\",\"callInvite\",\"callAnswer\",\"callCandidates\",\"callHangup\",)"
      R"(\"callSelectAnswer\",\"callReject\",\"callNegotiate\",\"presenceUpdated\",\"chatFoldersChanged\",)"
      R"(\"contactMetaChanged\",\"contactRequestChanged\",\"pinnedMessagesChanged\",\"conferenceUpdated\",)"
      R"(\"taskBadgeUpdated\",\"heartbeat\"]})";
  // Comparing text instead of parsed JSON also pins the member order and the absence of spaces.
  EXPECT_EQ(opens[0].text(),
            R"({"type":"omsc","data":{"en":"messenger","m":"userEventStream","cid":")" + cid1 +
                R"(","args":")" + eventArgs + R"(","is":[],"auth":"Bearer tok-1"}})");
  // Without a header value "auth" is left out altogether, not sent as null, and empty arguments
  // are sent as the string "{}".
  EXPECT_EQ(opens[1].text(), R"({"type":"omsc","data":{"en":"pulse","m":"statusStream","cid":")" +
                                 cid2 + R"(","args":"{}","is":[]}})");
  EXPECT_EQ(ws().streams()[0]->args()["knownEventTypes"].size(), 32u);
  EXPECT_EQ(ev->outcome(), "open");
  EXPECT_EQ(st->outcome(), "open");
}

TEST_F(MethodStream, RecordsFlowAndTheLastStreamToEndClosesTheSocket) {
  auto ev = events();
  auto st = pulse();
  auto sEv = opened("messenger", "userEventStream");
  auto sSt = opened("pulse", "statusStream");
  ASSERT_TRUE(sEv && sSt);
  EXPECT_EQ(ws().connectionCount(), 1);

  sEv->push("MessengerEvent", Json::parse(kEventJson));
  sSt->push("PulseEvent", Json::parse(kPulseJson));
  Json second = Json::parse(kEventJson);
  // A different room tells the two records apart, so the checks below also prove their order.
  second["roomId"] = 8;
  sEv->push("MessengerEvent", second);
  ASSERT_TRUE(runUntil([&] { return ev->records.size() == 2 && st->records.size() == 1; }));
  EXPECT_EQ(ev->records[0].roomId, 7);
  EXPECT_EQ(ev->records[1].roomId, 8);
  EXPECT_EQ(st->records[0].eventType, "monitorDown");

  // Ending one leaves the other and the socket.
  ev->stream.cancel();
  ASSERT_TRUE(runUntil([&] { return sEv->clientCloseReason().has_value(); }));
  // The client tells the server about a cancel with the reason "done", and the listener sees a
  // plain end without an error.
  EXPECT_EQ(*sEv->clientCloseReason(), "done");
  EXPECT_TRUE(ev->ended);
  EXPECT_TRUE(ev->errors.empty());
  EXPECT_TRUE(socketOpen());
  // A record that still arrives proves more than the open socket: the remaining stream works after
  // the other was cancelled.
  sSt->push("PulseEvent", Json::parse(kPulseJson));
  ASSERT_TRUE(runUntil([&] { return st->records.size() == 2; }));

  // Ending the last closes it; the next open connects again.
  st->stream.cancel();
  ASSERT_TRUE(runUntil([&] { return sSt->clientCloseReason().has_value(); }));
  EXPECT_FALSE(socketOpen());
  // Waits for the server to see the first connection end, so the next open cannot be mistaken for
  // traffic on it.
  ASSERT_TRUE(runUntil([&] { return !ws().isConnectionOpen(0); }));
  auto again = events();
  // Count 2, because the cancelled stream is still in the server's record.
  opened("messenger", "userEventStream", 2);
  EXPECT_EQ(ws().connectionCount(), 2);
  EXPECT_EQ(again->outcome(), "open");
}

// Each refusal word maps to the HTTP status an ordinary call would report, so callers handle both
// the same way.
TEST_F(MethodStream, RejectedOpensFailWithTheCallLayersErrors) {
  struct Case {
    const char* res;
    const char* error;
  } cases[] = {
      {"endpointNotFound", "Rpc | RpcClientException: Not found, statusCode = 404"},
      {"authenticationFailed", "Rpc | RpcClientException: Unauthorized, statusCode = 401"},
      {"authorizationDeclined", "Rpc | RpcClientException: Forbidden, statusCode = 403"},
      {"invalidArguments", "Rpc | RpcClientException: Bad request, statusCode = 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.res);
    ws().onceOpen("messenger", "userEventStream", OpenAnswer::reject(c.res));
    auto ev = events();
    ASSERT_TRUE(runUntil([&] { return ev->ended; }));
    EXPECT_EQ(ev->outcome(), c.error);
    // The rejected stream was the only one, so the socket goes with it and each round connects
    // anew.
    EXPECT_FALSE(socketOpen());  // nothing else was open
  }
  // A rejected open never became a stream, so there is nothing to close and no close command is
  // sent.
  EXPECT_TRUE(ws().receivedOfType("cmsc").empty());
  // One open for each case: without a refreshing provider even authenticationFailed is not tried
  // again.
  EXPECT_EQ(ws().receivedOfType("omsc").size(), 4u);
}

// Three ways for the server to end a stream, each of which must leave the other stream on the
// socket alone. The late record in every round checks that the ended stream's key is forgotten.
TEST_F(MethodStream, StreamExceptionsAndServerClosesEndOneStream) {
  auto keeper = pulse();  // keeps the socket through the cases below
  opened("pulse", "statusStream");
  struct Case {
    std::function<void(ServerStream&)> end;
    const char* outcome;
  } cases[] = {
      {[](ServerStream& s) { s.raise(proto::MessengerNotAuthenticatedException("sign in")); },
       "Typed | MessengerNotAuthenticatedException"},
      {[](ServerStream& s) { s.close("done"); }, "ended"},
      {[](ServerStream& s) { s.close("error"); },
       "Stream | Method stream connection closed with an error"},
  };
  // Counts the opens of the event stream so far. It doubles as the expected number of close
  // commands, since each round brings exactly one refusal.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto ev = events();
    auto s = opened("messenger", "userEventStream", ++n);
    s->push("MessengerEvent", Json::parse(kEventJson));
    c.end(*s);
    // The client no longer knows this key and answers with a close command of reason "error". The
    // record itself must not reach the listener, so records stays at 1.
    s->push("MessengerEvent", Json::parse(kEventJson));  // after the end: refused
    ASSERT_TRUE(runUntil([&] { return ev->ended; }));
    EXPECT_EQ(ev->outcome(), c.outcome);
    EXPECT_EQ(ev->records.size(), 1u);
    EXPECT_EQ(ev->recordsAfterError, 0);
    ASSERT_TRUE(runUntil([&] { return ws().receivedOfType("cmsc").size() == n; }));
    const auto refusal = ws().receivedOfType("cmsc").back().data();
    EXPECT_EQ(refusal["cid"], s->cid());
    EXPECT_EQ(refusal["cr"], "error");
    EXPECT_EQ(keeper->outcome(), "open");
  }
  EXPECT_EQ(ws().connectionCount(), 1);

  // A stream exception on the last stream leaves the socket open; a server close does not.
  auto last = events();
  auto s = opened("messenger", "userEventStream", ++n);
  keeper->stream.cancel();
  // Three refusals from the rounds above plus the close command for the cancelled keeper make 4.
  ASSERT_TRUE(runUntil([&] { return ws().receivedOfType("cmsc").size() == 4; }));
  s->raise(proto::MessengerNotAuthenticatedException());
  ASSERT_TRUE(runUntil([&] { return last->ended; }));
  // The exception leaves the socket without streams but open, and the next open reuses it, so the
  // connection count stays at 1. The close from the server in the last step does end the socket.
  EXPECT_TRUE(socketOpen());
  auto next = events();
  auto s2 = opened("messenger", "userEventStream", ++n);
  EXPECT_EQ(ws().connectionCount(), 1);
  s2->close("done");
  ASSERT_TRUE(runUntil([&] { return next->ended && !socketOpen(); }));
}

TEST_F(MethodStream, UnknownKeysAndRepeatedOpenResults) {
  auto ev = events();
  auto s = opened("messenger", "userEventStream");
  // A well-formed version 4 key, so the message is valid and only the key is unknown. That costs a
  // single refusal, not the connection.
  const std::string stranger = "0b7e7d2c-9c1e-4f7a-8d55-2f6a1c3b4e5f";
  Json msm = WsTestServer::streamData(stranger, "messenger", "userEventStream");
  msm["o"] = WsTestServer::wrapped("MessengerEvent", Json::parse(kEventJson));
  ws().sendJson(WsTestServer::message("msm", msm));
  ASSERT_TRUE(runUntil([&] { return !ws().receivedOfType("cmsc").empty(); }));
  EXPECT_EQ(ws().receivedOfType("cmsc")[0].text(),
            R"({"type":"cmsc","data":{"en":"messenger","m":"userEventStream","cid":")" + stranger +
                R"(","cr":"error"}})");

  // Open results for an unknown key and a second one for an open stream change nothing.
  Json omsr = WsTestServer::streamData(stranger, "messenger", "userEventStream");
  omsr["res"] = "authenticationFailed";
  ws().sendJson(WsTestServer::message("omsr", omsr));
  s->answer("endpointNotFound");
  // Frames arrive in order, so once this record is read the client has also handled the two open
  // results before it, and the checks below are not made too early.
  s->push("MessengerEvent", Json::parse(kEventJson));
  ASSERT_TRUE(runUntil([&] { return ev->records.size() == 1; }));
  EXPECT_EQ(ev->outcome(), "open");
  EXPECT_TRUE(socketOpen());
  EXPECT_EQ(ws().receivedOfType("brm").size(), 0u);
}

TEST_F(MethodStream, BadFramesFailEveryStreamWithListenFailed) {
  // Valid in form but belonging to no open stream. The cases using it still fail the connection,
  // so a message is checked for its form before its key is looked up.
  const std::string cid = "0b7e7d2c-9c1e-4f7a-8d55-2f6a1c3b4e5f";
  // The cause is compared as a prefix: where it ends in a colon and a space, the parser's or
  // decoder's own text follows and is not pinned.
  struct Case {
    std::string frame;
    std::string cause;
  } cases[] = {
      {"not json", "Malformed message: "},
      {"[1,2]", "Message is not a JSON object"},
      {R"({"type":"hello","data":{}})", R"(Unknown message type "hello")"},
      {R"({"type":"msm","data":{"en":"messenger","m":"userEventStream","cid":")" + cid + R"("}})",
       R"(Missing or invalid member "o" in msm message)"},
      {R"({"type":"omsr","data":{"en":"messenger","m":"userEventStream","cid":"42","res":"success"}})",
       "Invalid connection id in omsr message"},
      {R"({"type":"omsr","data":{"en":"messenger","m":"userEventStream","cid":")" + cid +
           R"(","res":"maybe"}})",
       "Unknown open result in omsr message"},
      {R"({"type":"msm","data":{"en":"messenger","m":"userEventStream","cid":")" + cid +
           R"(","o":{"className":"NoSuchRecord","data":{}}}})",
       R"(Undecodable "o" in msm message: )"},
      {R"({"type":"cmsc","data":{"en":"messenger","m":"userEventStream","cid":")" + cid + R"("}})",
       R"(Missing or invalid member "cr" in cmsc message)"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Every bad frame closes the socket, and each round opens both streams again. The round number
    // is therefore also the count opened() has to wait for.
    ++round;
    auto ev = events();
    auto st = pulse();
    opened("messenger", "userEventStream", static_cast<std::size_t>(round));
    opened("pulse", "statusStream", static_cast<std::size_t>(round));
    ws().sendText(QByteArray::fromStdString(c.frame));
    ASSERT_TRUE(runUntil([&] { return ev->ended && st->ended; }));
    const std::string prefix = "Stream | Method stream WebSocket listen error: " + c.cause;
    // Both sides are cut to the prefix length; the full outcome is printed on failure because the
    // detail behind the prefix varies.
    EXPECT_EQ(ev->outcome().substr(0, prefix.size()), prefix) << ev->outcome();
    EXPECT_EQ(st->outcome().substr(0, prefix.size()), prefix) << st->outcome();
    EXPECT_FALSE(socketOpen());
    ASSERT_TRUE(runUntil(
        [&] { return ws().receivedOfType("brm").size() == static_cast<std::size_t>(round); }));
    Json brm = ws().receivedOfType("brm").back().json();
    // The client sends the offending frame back word for word in "req". The expected message goes
    // through text once, so that both sides are parsed JSON.
    EXPECT_EQ(brm,
              Json::parse(proto::dumpJson(WsTestServer::message("brm", Json{{"req", c.frame}}))));
  }

  // A binary frame is no message: the streams fail and the socket closes, without a quote.
  auto ev = events();
  opened("messenger", "userEventStream", static_cast<std::size_t>(++round));
  ws().sendBinary(QByteArrayLiteral("\x01\x02"));
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  EXPECT_EQ(ev->outcome(),
            "Stream | Method stream WebSocket listen error: Unexpected binary frame");
  EXPECT_FALSE(socketOpen());
  // The binary frame adds no bad-request message: the number stays at the 8 text cases although
  // this was round 9.
  EXPECT_EQ(ws().receivedOfType("brm").size(), std::size(cases));
}

TEST_F(MethodStream, BadRequestFromTheServerFailsEveryStreamWithoutLeakingTheToken) {
  client->setAuthKeyProvider(std::make_shared<StreamKeyProvider>("Bearer sekrit-token-42"));
  auto ev = events();
  auto st = pulse();
  opened("messenger", "userEventStream");
  opened("pulse", "statusStream");
  // The server quotes the client's open command back, auth member included.
  const std::string quoted = ws().receivedOfType("omsc")[0].text();
  ws().sendJson(WsTestServer::message("brm", Json{{"req", quoted}}));
  ASSERT_TRUE(runUntil([&] { return ev->ended && st->ended; }));
  const std::string text = ev->outcome();
  // rfind with position 0 tests for a prefix. The opening brace shows that the quoted request is
  // part of the message, so the token must have been taken out of it.
  EXPECT_EQ(text.rfind("Stream | Method stream WebSocket listen error: Bad request message: {", 0),
            0u)
      << text;
  // ", closing connection" is 20 characters long; the prefix check above ensures that the text is
  // longer than that.
  EXPECT_EQ(text.substr(text.size() - 20), ", closing connection");
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  EXPECT_EQ(st->outcome(), text);
  EXPECT_FALSE(socketOpen());
  // Answering a bad request with another could make both sides go on forever.
  EXPECT_TRUE(ws().receivedOfType("brm").empty());  // no bad-request answer to a bad request
}

// Covers a server that accepts the socket and says nothing, and one that closes it straight away.
// In both the client keeps to the full limit before it reports the timeout.
TEST_F(MethodStream, ConnectAttemptTimesOutFiveSecondsAfterThePing) {
  for (bool closeAtOnce : {false, true}) {
    SCOPED_TRACE(closeAtOnce);
    ws().setSilent(!closeAtOnce);
    ws().setCloseOnConnect(closeAtOnce);
    // A client of its own for each round, so that no timer or socket of the previous attempt is
    // left to disturb the delays checked below.
    auto c = makeClient();
    auto l = events(*c);
    // The attempt timer runs from the ping, sent once the socket is open (virtual time stands
    // still until then). The opening has a limit of the same length on the same timer, so wait
    // until the client itself has seen the socket open.
    ASSERT_TRUE(runUntil(
        [&] { return sched.pendingCount() == 1 && c->methodStreams()->awaitingFirstAnswer(); }));
    EXPECT_EQ(sched.nextDelay(), 5000ms);
    // 30 ms of real time in which a wrong early failure could show up, while the virtual clock
    // stands still.
    EXPECT_FALSE(runUntil([&] { return l->ended; }, 30ms));
    ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 5000ms; }));
    // 4999 ms must not be enough and the last one must be, which pins the limit at exactly 5000
    // ms.
    sched.advance(4999ms);
    EXPECT_FALSE(runUntil([&] { return l->ended; }, 30ms));
    ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
    sched.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return l->ended; }));
    EXPECT_EQ(l->outcome(), "Stream | Method stream connection attempt timed out");
    EXPECT_FALSE(c->methodStreams()->hasSocket());
  }
  // Open commands wait for the server's first answer, and none came in either round.
  EXPECT_TRUE(ws().receivedOfType("omsc").empty());
}

// Two timers meet here: a ping every 20 s, and a 40 s limit that starts again with every message
// from the server.
TEST_F(MethodStream, PingEveryTwentySecondsAndIdleTimeoutAfterFortySilentSeconds) {
  auto ev = events();
  auto st = pulse();
  auto s = opened("messenger", "userEventStream");
  opened("pulse", "statusStream");
  EXPECT_EQ(pings(), 1);
  // Answered pings keep the connection alive.
  for (int i = 2; i <= 4; ++i) {
    // Three steps of 20 s bring the pings from 1 to 4. The total of 60 s is beyond the idle limit,
    // so only the answers can have kept the stream open.
    sched.advance(20s);
    ASSERT_TRUE(runUntil([&] { return pings() == i; }));
    // A record sent after the pong tells that the client has read the pong.
    s->push("MessengerEvent", Json::parse(kEventJson));
    ASSERT_TRUE(runUntil([&] { return ev->records.size() == static_cast<std::size_t>(i - 1); }));
  }
  EXPECT_EQ(ev->outcome(), "open");

  // A server that sends nothing at all, pongs included, for 40 s ends every stream.
  ws().setSilent(true);
  // The clock passes the 20 s mark once, which gives ping 5. The next would fall on 40 s, the same
  // moment as the idle timeout.
  sched.advance(39999ms);
  ASSERT_TRUE(runUntil([&] { return pings() == 5; }));
  EXPECT_FALSE(runUntil([&] { return ev->ended; }, 30ms));
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
  sched.advance(1ms);
  ASSERT_TRUE(runUntil([&] { return ev->ended && st->ended; }));
  EXPECT_EQ(ev->outcome(), "Stream | Method stream connection idle timeout");
  EXPECT_EQ(st->outcome(), "Stream | Method stream connection idle timeout");
  EXPECT_FALSE(socketOpen());
}

TEST_F(MethodStream, ServerPingsAreAnsweredAndCountAsTraffic) {
  auto ev = events();
  opened("messenger", "userEventStream");
  // With pongs switched off, the server's own ping below is the only traffic that can reset the
  // idle limit.
  ws().setAnswerPings(false);
  sched.advance(30s);
  // Sent 30 s after the open, it moves the end from 40 s to 70 s.
  ws().sendJson(WsTestServer::message("ping", nullptr));
  ASSERT_TRUE(runUntil([&] { return ws().receivedOfType("pong").size() == 1; }));
  EXPECT_EQ(ws().receivedOfType("pong")[0].text(), R"({"type":"pong"})");
  sched.advance(39s);  // 69 s after the open, 39 s after the server's ping
  EXPECT_FALSE(runUntil([&] { return ev->ended; }, 30ms));
  // 39 of the 40 s since the server's ping have passed, so exactly one second must be left.
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1s; }));
  sched.advance(1s);
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  EXPECT_EQ(ev->outcome(), "Stream | Method stream connection idle timeout");
}

// A success leads to one new open, a skipped refresh to none. The third case has a second success
// ready, but the second rejection must be final.
TEST_F(MethodStream, AuthenticationFailedRefreshesOnceAndOpensAgainWithANewCid) {
  struct Case {
    std::deque<AuthKeyRefreshResult> refresh;
    int rejections;
    int opens;
    const char* outcome;
  } cases[] = {
      {{AuthKeyRefreshResult::success}, 1, 2, "open"},
      {{AuthKeyRefreshResult::skipped},
       1,
       1,
       "Rpc | RpcClientException: Unauthorized, statusCode = 401"},
      {{AuthKeyRefreshResult::success, AuthKeyRefreshResult::success},
       2,
       2,
       "Rpc | RpcClientException: Unauthorized, statusCode = 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opens);
    auto session = std::make_shared<FakeStreamSession>();
    session->results = c.refresh;
    auto cl = makeClient();
    cl->setAuthKeyProvider(session);
    // Resets the server's record, so that the omsc counts and indexes below refer to this round
    // only.
    ws().clearRecord();
    for (int i = 0; i < c.rejections; ++i)
      ws().onceOpen("messenger", "userEventStream", OpenAnswer::reject("authenticationFailed"));
    auto ev = events(*cl);
    ASSERT_TRUE(runUntil([&] {
      return ev->ended || ws().receivedOfType("omsc").size() == static_cast<std::size_t>(c.opens);
    }));
    // A pause with no condition: a surplus open or a second refresh would arrive in it and break
    // the counts below.
    runUntil([] { return false; }, 50ms);
    EXPECT_EQ(ev->outcome(), c.outcome);
    // Holds in all three cases, also in the last, where a second success stays unused in the
    // queue. This is what keeps a refused token from causing an endless loop.
    EXPECT_EQ(session->refreshes, 1);
    auto opens = ws().receivedOfType("omsc");
    ASSERT_EQ(opens.size(), static_cast<std::size_t>(c.opens));
    EXPECT_EQ(opens[0].data()["auth"], "Bearer t1");
    if (c.opens == 2) {
      // The second attempt is a new stream to the server, so it needs its own key along with the
      // new token.
      EXPECT_NE(opens[0].data()["cid"], opens[1].data()["cid"]);
      EXPECT_EQ(opens[1].data()["auth"], "Bearer t2");
    }
    if (ev->ended) {
      runUntil([&] { return !cl->methodStreams()->hasSocket(); });
      EXPECT_FALSE(cl->methodStreams()->hasSocket());
    }
  }
}

TEST_F(MethodStream, CancelWhileTheOpenIsPendingClosesItOnceOpen) {
  for (const char* res : {"success", "invalidArguments"}) {
    SCOPED_TRACE(res);
    ws().clearRecord();
    // The server takes the open command but gives no result until the test calls answer(), which
    // leaves room for the cancel in between.
    ws().onceOpen("messenger", "userEventStream", OpenAnswer::held());
    auto ev = events();
    ASSERT_TRUE(runUntil([&] { return ws().receivedOfType("omsc").size() == 1; }));
    auto s = ws().lastStream("messenger", "userEventStream");
    ev->stream.cancel();
    runUntil([] { return false; }, 30ms);
    EXPECT_TRUE(ws().receivedOfType("cmsc").empty());  // nothing to close yet
    // Only now can the client decide: after a success the server holds a live stream that must be
    // closed, after a rejection there is none.
    s->answer(res);
    // The server's view decides: its connection has ended (after the close command, if any).
    ASSERT_TRUE(runUntil([&] { return ws().openConnectionCount() == 0; }));
    auto closes = ws().receivedOfType("cmsc");
    if (std::string(res) == "success") {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].text(),
                R"({"type":"cmsc","data":{"en":"messenger","m":"userEventStream","cid":")" +
                    s->cid() + R"(","cr":"done"}})");
    } else {
      EXPECT_TRUE(closes.empty());
    }
    // A cancel is no failure, not even when the open it interrupted is rejected afterwards.
    EXPECT_TRUE(ev->errors.empty());
  }
}

// A dropped connection, a closing handshake from the server and a close of the client must look
// the same to the listener.
TEST_F(MethodStream, SocketEndsFailEveryStreamWithSocketClosed) {
  const std::string closed = "Stream | Method stream WebSocket connection closed";
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto ev = events();
    auto st = pulse();
    opened("messenger", "userEventStream", static_cast<std::size_t>(how + 1));
    opened("pulse", "statusStream", static_cast<std::size_t>(how + 1));
    if (how == 0) ws().dropConnection();
    if (how == 1) ws().closeConnection();
    // Closing the client comes last because it cannot be undone: no stream could be opened for a
    // further round.
    if (how == 2) client->close();
    ASSERT_TRUE(runUntil([&] { return ev->ended && st->ended; }));
    EXPECT_EQ(ev->outcome(), closed);
    EXPECT_EQ(st->outcome(), closed);
    EXPECT_FALSE(socketOpen());
  }
  // A closed client opens nothing more.
  auto late = events();
  ASSERT_TRUE(runUntil([&] { return late->ended; }));
  EXPECT_EQ(late->outcome(), "State | Client is closed");
  // One connection for each round and none for the late open, which fails before reaching the
  // network.
  EXPECT_EQ(ws().connectionCount(), 3);
}

TEST_F(MethodStream, ClosingTheClientEndsStreamsStillOpening) {
  ws().setSilent(true);
  auto ev = events();
  // The ping shows that the socket is open, but the silent server keeps the open command waiting.
  // The virtual clock stands still, so the end can only come from close(), not from the attempt
  // timer.
  ASSERT_TRUE(runUntil([&] { return pings() == 1; }));
  client->close();
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  EXPECT_EQ(ev->outcome(), "Stream | Method stream WebSocket connection closed");
}

TEST_F(MethodStream, ConnectFailures) {
  ws().setAccepting(false);  // the upgrade gets a 404
  auto ev = events();
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  const std::string prefix = "Stream | Method stream WebSocket failed to connect with error: ";
  EXPECT_EQ(ev->outcome().rfind(prefix, 0), 0u) << ev->outcome();
  // Some cause must follow the prefix. Its wording is left open here, unlike for the refused
  // connection below.
  EXPECT_GT(ev->outcome().size(), prefix.size());

  // Nothing listening at all.
  RpcClientOptions o;
  // Taken before the server closes, so that the address points to a port that was in use until
  // just now.
  o.baseUrl = server.baseUrl();
  o.scheduler = &sched;
  server.close();
  RpcClient refused(o);
  auto l = std::make_shared<Listener<proto::PulseEvent>>();
  l->stream =
      refused.callStreamingEndpoint<proto::PulseEvent>("pulse", "statusStream", Json::object());
  consume(l);
  ASSERT_TRUE(runUntil([&] { return l->ended; }));
  // The cause is the socket's own failure, not the end of the handshake it brought.
  EXPECT_EQ(l->outcome(), prefix + "Connection refused");
}

// Opens wait in a queue for the connection. The first one's failure must release the queue without
// taking the second open with it.
TEST_F(MethodStream, AStalledHandshakeFailsWithinTheLimitAndBlocksNoOtherOpen) {
  ws().setStallUpgrade(true);
  auto first = events();
  ASSERT_TRUE(runUntil([&] { return ws().stalledUpgradeCount() == 1; }));
  auto second = pulse();  // queued behind the first attempt
  // The timer must be set before the clock moves, or the advance would not count towards the
  // limit.
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 5000ms; }));
  sched.advance(4999ms);
  EXPECT_FALSE(runUntil([&] { return first->ended; }, 30ms));
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
  sched.advance(1ms);
  ASSERT_TRUE(runUntil([&] { return first->ended; }));
  EXPECT_EQ(first->outcome(),
            "Stream | Method stream WebSocket failed to connect with error: No connection within "
            "5000 ms");
  // The second open is not held by the first: it makes its own attempt, which now succeeds.
  ws().setStallUpgrade(false);
  // Two outcomes are correct. The second attempt may have reached the server before stalling was
  // switched off and then hangs as well; otherwise it connects normally.
  ASSERT_TRUE(runUntil([&] { return second->ended || ws().stalledUpgradeCount() == 2 ||
                                    ws().connectionCount() == 1; }));
  if (ws().stalledUpgradeCount() == 2) {
    // The stalled attempt has its own full limit, starting anew, and must fail with the same text
    // as the first.
    sched.advance(5000ms);
    ASSERT_TRUE(runUntil([&] { return second->ended; }));
    EXPECT_EQ(second->outcome(), first->outcome());
  } else {
    opened("pulse", "statusStream");
    EXPECT_EQ(second->outcome(), "open");
  }
}

TEST_F(MethodStream, AMessageOverTheLimitFailsEveryStreamWithListenFailed) {
  RpcClientOptions o;
  o.baseUrl = server.baseUrl();
  o.scheduler = &sched;
  o.maxStreamMessageBytes = 4096;
  // Replaces the fixture's client, which has opened no stream yet. TearDown then closes this one.
  client = std::make_unique<RpcClient>(o);
  auto ev = events();
  auto s = opened("messenger", "userEventStream");
  Json small = Json::parse(kEventJson);
  // A small record gets through first, so the later failure is due to the size and not to the low
  // limit as such.
  s->push("MessengerEvent", small);
  ASSERT_TRUE(runUntil([&] { return ev->records.size() == 1; }));
  Json big = small;
  // 8192 characters in one field take the message well over the 4096 bytes allowed.
  big["roomName"] = std::string(8192, 'x');
  s->push("MessengerEvent", big);
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  EXPECT_EQ(ev->outcome(),
            "Stream | Method stream WebSocket listen error: Message exceeds the limit of 4096 bytes");
  EXPECT_EQ(ev->records.size(), 1u);
}

TEST_F(MethodStream, ARefreshThatFailsOutrightLeavesTheRejection) {
  class Broken : public RefreshingAuthKeyProvider {
   public:
    QCoro::Task<std::optional<std::string>> authHeaderValue() override { return header(); }
    QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool) override { return refresh(); }

   private:
    static QCoro::Task<std::optional<std::string>> header() { co_return std::string("Bearer t"); }
    static QCoro::Task<AuthKeyRefreshResult> refresh() {
      // The co_return after the throw makes this a coroutine, so the failure reaches the client
      // through the task, as it would from a real refresh.
      throw std::runtime_error("refresh broke");
      co_return AuthKeyRefreshResult::success;
    }
  };
  client->setAuthKeyProvider(std::make_shared<Broken>());
  ws().onceOpen("messenger", "userEventStream", OpenAnswer::reject("authenticationFailed"));
  auto ev = events();
  ASSERT_TRUE(runUntil([&] { return ev->ended; }));
  // The listener gets the server's rejection and not "refresh broke", since the rejection is why
  // the stream could not be opened.
  EXPECT_EQ(ev->outcome(), "Rpc | RpcClientException: Unauthorized, statusCode = 401");
}

// Run by hand (--gtest_also_run_disabled_tests): how long an open against a server that never
// answers the upgrade takes to fail, on real time.
TEST(MethodStreamProbe, DISABLED_SilentServerOpenFailsOnRealTime) {
  HttpTestServer server;
  ASSERT_TRUE(server.listen());
  server.ws().setStallUpgrade(true);
  // No scheduler is given here, unlike in the fixture, because the elapsed time itself is what is
  // measured.
  RpcClient client({.baseUrl = server.baseUrl()});
  auto l = std::make_shared<Listener<proto::PulseEvent>>();
  QElapsedTimer t;
  t.start();
  l->stream = client.callStreamingEndpoint<proto::PulseEvent>("pulse", "statusStream",
                                                              EndpointPulse::statusStreamArgs());
  consume(l);
  ASSERT_TRUE(runUntil([&] { return l->ended; }));
  // The duration is only printed; the test asserts that the open ends, not how long it takes.
  std::printf("silent server: %s after %lld ms\n", l->outcome().c_str(),
              static_cast<long long>(t.elapsed()));
  client.close();
  async::testing::settle([] { return true; });
}

TEST(MethodStreamTls, StreamsRunOverWssOnTheHttpsPort) {
  HttpTestServer server({.tls = true});
  ASSERT_TRUE(server.listen());
  // The server pushes a record right after its success answer, so the client must be ready for
  // data as soon as the stream is open.
  server.ws().onOpen("pulse", "statusStream", OpenAnswer::success().andThen([](ServerStream& s) {
    s.push("PulseEvent", Json::parse(kPulseJson));
  }));
  QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
  // The test server's certificate is added to this one configuration, which leaves certificate
  // checking on and the process-wide default unchanged.
  trust.addCaCertificate(server.certificate());
  RpcClient client({.baseUrl = server.baseUrl(), .tlsConfiguration = trust});
  auto l = std::make_shared<Listener<proto::PulseEvent>>();
  l->stream = client.callStreamingEndpoint<proto::PulseEvent>("pulse", "statusStream",
                                                              EndpointPulse::statusStreamArgs());
  consume(l);
  // One record covers the whole path: TLS handshake, upgrade, open command and data.
  ASSERT_TRUE(runUntil([&] { return l->records.size() == 1; }));
  EXPECT_EQ(server.ws().connectionCount(), 1);
  client.close();
  // Waits for the reading coroutine to finish, so that it is not left suspended when the test
  // ends.
  ASSERT_TRUE(runUntil([&] { return l->ended; }));
}

}  // namespace
}  // namespace kiv::rpc
