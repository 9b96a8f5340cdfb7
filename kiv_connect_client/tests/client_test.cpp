// The Client over real HTTP: every method of the table goes on the wire as its row says, the
// bearer header only on authenticated methods, and the client's own rules (base URL, timeout,
// module callers, closing).
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "async/errors.h"
#include "client/client.h"
#include "client/endpoint_samples.h"
#include "client/method_table.h"
#include "protocol/all.h"
#include "tests/support/run_sync.h"
#include "testserver/dispatch.h"
#include "testserver/http_server.h"

namespace kiv::rpc {
namespace {

using namespace std::chrono_literals;
using proto::Json;
using testserver::HttpTestServer;
using testserver::RecordedRequest;
using testserver::Reply;

// Gives the client a fixed authorization header value, sent as it stands, so each test can look
// for exactly that text on the wire.
class FixedKeyProvider : public AuthKeyProvider {
 public:
  explicit FixedKeyProvider(std::string v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    // Copied before co_return so the result is built as the optional that the task returns.
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::string value;
};

std::string bodyText(const RecordedRequest& r) {
  return r.body.toStdString();
}

// Sends one method with sample arguments; the reply (null) may not decode, which is fine.
void sendSample(Client& client, const MethodInfo& m, bool nullOptionals) {
  // Only the request matters here. The server has recorded it by the time the null reply fails to
  // decode, so the failure is swallowed.
  try {
    qv::test::runSync(callWithSamples(client, m.endpoint, m.method, nullOptionals));
  } catch (const std::exception&) {
  }
}

// Starts a fresh server for each test. Its fallback answers null to calls without a reply of their
// own, so a test only sets up the replies whose content it checks.
class ClientOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal form, since without a listening server the base URL is of no use to the tests.
    ASSERT_TRUE(server.listen());
    server.setFallback([](const RecordedRequest&) { return Reply::json(nullptr); });
  }

  HttpTestServer server;
};

// Drives the generated calls from the method table and compares each recorded request with its
// row: path, parameter names and order, fixed values, nulls and header. A method whose stub and
// row drift apart fails under its own name.
TEST_F(ClientOverHttp, EveryMethodGoesOnTheWireAsItsTableRow) {
  Client client({.baseUrl = server.baseUrl()});
  client.setAuthKeyProvider(std::make_shared<FixedKeyProvider>("Bearer tok-1"));
  int unary = 0, streams = 0, unauthenticated = 0;
  for (const MethodInfo& m : allMethods()) {
    const std::string name = std::string(m.endpoint) + "." + std::string(m.method);
    if (m.streaming) {
      ++streams;
      // Streaming methods do not go out as a POST; their arguments are checked in the next test.
      continue;
    }
    ++unary;
    if (!m.authenticated) ++unauthenticated;
    // Two passes, since a nullable parameter has to be sent as an explicit null as well as with a
    // value; it may not be left out.
    for (bool nullOptionals : {true, false}) {
      SCOPED_TRACE(name + (nullOptionals ? " (nulls)" : " (values)"));
      // Without this the requests of earlier methods would stay in the record and the size check
      // below would fail.
      server.clearRecord();
      sendSample(client, m, nullOptionals);
      ASSERT_EQ(server.requests().size(), 1u);
      const RecordedRequest& r = server.requests()[0];
      EXPECT_EQ(r.verb, "POST");
      EXPECT_EQ(r.path.toStdString(), "/" + std::string(m.endpoint));
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json; charset=utf-8");
      const std::string raw = bodyText(r);
      const Json body = proto::parseJson(raw);
      // Parsing and writing again must give the same bytes, which rules out extra blanks and other
      // ways of writing the same JSON.
      EXPECT_EQ(proto::dumpJson(body), raw) << "the body is compact JSON";
      const auto& obj = body.get_ref<const Json::object_t&>();
      // One entry more than the parameters: the method name, which is checked below to be the
      // last.
      ASSERT_EQ(obj.size(), m.params.size() + 1);
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        const MethodParam& p = m.params[i];
        // The object keeps the order of the text, so the entry at position i can be compared with
        // the parameter at position i.
        const auto& [key, value] = *(obj.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(key, p.name);
        // Tested before nullable because a fixed value is the same in both passes, even where it
        // is null.
        if (p.fixed) {
          EXPECT_EQ(value, Json::parse(p.fixedJson)) << p.name;
        } else if (p.nullable) {
          EXPECT_EQ(value.is_null(), nullOptionals) << p.name;
        } else {
          EXPECT_FALSE(value.is_null()) << p.name;
        }
      }
      EXPECT_EQ(testserver::tableMismatch(r), std::nullopt) << "the test server accepts it";
      EXPECT_EQ(obj.back().first, "method");
      EXPECT_EQ(obj.back().second, std::string(m.method));
      const auto auth = r.header("authorization");
      if (m.authenticated) {
        EXPECT_EQ(auth.value_or("(none)"), "Bearer tok-1");
      } else {
        // The provider is set for the whole client, so the absence shows that the table's flag
        // decides and not the presence of a key.
        EXPECT_FALSE(auth.has_value());
      }
    }
  }
  // Exact counts, so a method that drops out of the table is noticed; the loop alone would pass
  // with fewer rows. They have to be adjusted when methods are added or removed.
  EXPECT_EQ(unary, 271);
  EXPECT_EQ(streams, 2);
  EXPECT_EQ(unauthenticated, 17);
}

// Compares the arguments built for the two streaming methods with their rows, by position and
// name. Nothing is sent, and the method name is not part of these arguments, so the sizes are
// equal here.
TEST_F(ClientOverHttp, StreamArgumentsFollowTheirRows) {
  const std::vector<std::string> known{"messageCreated", "heartbeat"};
  for (const MethodInfo& m : allMethods()) {
    if (!m.streaming) continue;
    SCOPED_TRACE(std::string(m.endpoint) + "." + std::string(m.method));
    // Anything that is not the messenger endpoint is taken to be the pulse stream; a third
    // streaming method would need its own branch.
    Json args = m.endpoint == "messenger" ? EndpointMessenger::userEventStreamArgs(known)
                                          : EndpointPulse::statusStreamArgs();
    ASSERT_EQ(args.size(), m.params.size());
    std::size_t i = 0;
    for (const auto& [key, value] : args.items()) {
      const MethodParam& p = m.params[i++];
      EXPECT_EQ(key, p.name);
      if (p.fixed) {
        EXPECT_EQ(value, Json::parse(p.fixedJson));
      }
    }
    EXPECT_TRUE(m.authenticated);
  }
  // The caller's list has to arrive unchanged and in its order.
  EXPECT_EQ(EndpointMessenger::userEventStreamArgs(known)["knownEventTypes"], Json(known));
}

// Sends three calls, one of them a sign-in, from a client without a key provider. A missing
// provider must not stop a call: it goes out without the header.
TEST_F(ClientOverHttp, WithoutProviderNoCallCarriesTheHeader) {
  Client client({.baseUrl = server.baseUrl()});
  sendSample(client, allMethods()[0], false);
  try {
    qv::test::runSync(client.messenger.getRoom(5));
  } catch (const std::exception&) {
  }
  try {
    qv::test::runSync(
        client.emailAuth.signIn("a@b.test", "pw", proto::DevicePlatform::desktop, "box", "1.0"));
  } catch (const std::exception&) {
  }
  // Ensures that the loop below has requests to look at; over an empty record it would pass
  // without checking anything.
  ASSERT_EQ(server.requests().size(), 3u);
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("authorization")) << r.rpcMethod();
}

// The base URL is brought to one form with a slash at the end, so that an endpoint name can be
// appended to either spelling.
TEST_F(ClientOverHttp, BaseUrlWithoutSlashReachesTheSameEndpoints) {
  QString bare = server.baseUrl();
  // Removes the final slash that the server's URL carries.
  bare.chop(1);
  Client withSlash({.baseUrl = server.baseUrl()});
  Client withoutSlash({.baseUrl = bare});
  EXPECT_EQ(withoutSlash.baseUrl(), withSlash.baseUrl());
  qv::test::runSync(withoutSlash.messenger.presenceHeartbeat());
  ASSERT_EQ(server.requests().size(), 1u);
  // A missing or doubled slash would show here as a different path.
  EXPECT_EQ(server.requests()[0].path, "/messenger");

  // The built-in address has to keep the same form and use https.
  EXPECT_TRUE(Client::configuredBaseUrl().endsWith(u'/'));
  EXPECT_TRUE(Client::configuredBaseUrl().startsWith(u"https://"));
}

// An explicit limit replaces the default and belongs to its own client: the two here differ side
// by side.
TEST_F(ClientOverHttp, ConnectionTimeoutDefaultsToTwentySeconds) {
  Client preAuth({.baseUrl = server.baseUrl()});
  Client runtime({.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  EXPECT_EQ(preAuth.connectionTimeout(), 20s);
  EXPECT_EQ(runtime.connectionTimeout(), 8s);
}

// These calls are not described by the method table: endpoint, method, arguments and the
// authentication flag come from the caller, and the flag alone decides about the header.
TEST_F(ClientOverHttp, ModuleCallersPassCallsThroughUnchanged) {
  Client client({.baseUrl = server.baseUrl()});
  client.setAuthKeyProvider(std::make_shared<FixedKeyProvider>("Bearer tok-2"));
  Json args = Json::object();
  // Deliberately not in alphabetical order and with a null, so sorting the keys or dropping nulls
  // would change the expected body.
  args["b"] = 2;
  args["a"] = nullptr;
  qv::test::runSync(client.modules.authIdp.callEndpoint("idpAuth", "login", args, false));
  qv::test::runSync(client.modules.authCore.callEndpoint("coreAuth", "whoAmI", args, true));
  ASSERT_EQ(server.requests().size(), 2u);
  const auto& idp = server.requests()[0];
  const auto& core = server.requests()[1];
  EXPECT_EQ(idp.path, "/idpAuth");
  EXPECT_EQ(bodyText(idp), R"({"b":2,"a":null,"method":"login"})");
  EXPECT_FALSE(idp.header("authorization"));
  EXPECT_EQ(core.path, "/coreAuth");
  EXPECT_EQ(bodyText(core), R"({"b":2,"a":null,"method":"whoAmI"})");
  EXPECT_EQ(core.header("authorization").value_or(""), "Bearer tok-2");
}

// Replaces the reply for one method step by step and checks what the caller gets: a value, no
// value or an exception of a certain type.
TEST_F(ClientOverHttp, RepliesReachTheStubDecoded) {
  Client client({.baseUrl = server.baseUrl()});
  // A method without result ignores a body that is no JSON; one with a result does not.
  server.on(QStringLiteral("messenger"), "presenceHeartbeat", Reply::raw(200, "ok"));
  EXPECT_NO_THROW(qv::test::runSync(client.messenger.presenceHeartbeat()));
  server.on(QStringLiteral("messenger"), "myUiLocale", Reply::raw(200, "ok"));
  // The text "ok" is not JSON, and this method needs a result, so it fails.
  EXPECT_THROW(qv::test::runSync(client.messenger.myUiLocale()), proto::DecodeFailure);
  server.on(QStringLiteral("messenger"), "myUiLocale", Reply::json("de"));
  EXPECT_EQ(qv::test::runSync(client.messenger.myUiLocale()), "de");
  server.on(QStringLiteral("messenger"), "myUiLocale", Reply::json(nullptr));
  // A null in the reply becomes an empty optional and not an error.
  EXPECT_EQ(qv::test::runSync(client.messenger.myUiLocale()), std::nullopt);
  // An empty body is no null result: the nullable method fails to parse it; one without a
  // result takes it.
  server.on(QStringLiteral("messenger"), "myUiLocale", Reply::raw(200, ""));
  EXPECT_THROW(qv::test::runSync(client.messenger.myUiLocale()), proto::FormatError);
  server.on(QStringLiteral("messenger"), "presenceHeartbeat", Reply::raw(200, ""));
  EXPECT_NO_THROW(qv::test::runSync(client.messenger.presenceHeartbeat()));
  // Typed failures reach the caller as their record.
  server.on(QStringLiteral("messenger"), "getRoom",
            Reply::typedError("RoomUnavailableException", Json::object(), 400));
  // The class name in the reply selects the exception type, so a caller can catch this failure by
  // its own class.
  EXPECT_THROW(qv::test::runSync(client.messenger.getRoom(1)), proto::RoomUnavailableException);
}

// A closed client has to refuse before anything is sent, which the empty record at the end
// confirms.
TEST_F(ClientOverHttp, ClosedClientRefusesCalls) {
  Client client({.baseUrl = server.baseUrl()});
  client.close();
  EXPECT_TRUE(client.isClosed());
  try {
    qv::test::runSync(client.messenger.listMyTeams());
    // Reached only if the call returned without an exception; any other exception type leaves the
    // test and fails it as well.
    FAIL() << "a closed client sent a call";
  } catch (const async::StateError& e) {
    EXPECT_STREQ(e.what(), "Client is closed");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kiv::rpc
