// Sign-in failures to texts and reports, with failures produced by a real client.
#include "async/scheduler.h"
#include "async/testing.h"
#include "auth/auth_error.h"
#include "auth/email_auth_controller.h"
#include "client/rpc_errors.h"
#include "quorvale/tests/auth_test_support.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using kiv::testserver::Reply;

// Runs a real controller against a test server, so the failures come from the client's own call
// path. Collected reports and the secret scan are inherited from the base fixture.
class AuthErrorTest : public test::SecretScanTest {
 protected:
  void SetUp() override {
    SecretScanTest::SetUp();
    // A failed assertion here ends the set-up, and the test body is then not run against a server
    // that is not listening.
    ASSERT_TRUE(server.listen());
    secret(kPassword);
  }
  // Each controller gets an empty store of its own, so no session carries over from another. A
  // given scheduler is passed as a pointer and must outlive the controller.
  std::unique_ptr<EmailAuthController> controllerFor(QString baseUrl,
                                                     kiv::async::Scheduler* scheduler = nullptr) {
    return std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
        .storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>(),
        .scheduler = scheduler,
        .baseUrl = baseUrl});
  }
  // The failure of one sign-in, as handleAuthError sees it.
  std::exception_ptr failedSignIn(EmailAuthController& controller,
                                  std::function<void()> whileWaiting = {}) {
    auto outcome = capture(controller.signIn(QStringLiteral("a@example.test"), kPassword));
    if (whileWaiting) whileWaiting();
    EXPECT_TRUE(runUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->error);
    return outcome->error;
  }

  const QString kPassword = QStringLiteral("secret-password-1");
  QuorvaleL10nEn en;
  kiv::testserver::TestServer server;
};

TEST_F(AuthErrorTest, ReasonCodesAndTheirKinds) {
  // The account exists, but with another password than the kPassword that failedSignIn uses, so
  // the server itself refuses the sign-in.
  server.model().createAccount("a@example.test", "another-password", "aaa", "A", true);
  auto controller = controllerFor(server.baseUrl());
  auto wrong = failedSignIn(*controller);
  const auto view = describeAuthError(wrong, en);
  EXPECT_EQ(view.kind, AuthErrorKind::invalidCredentials);
  EXPECT_EQ(view.toString(), QStringLiteral("AuthErrorView(invalidCredentials, \"Could not sign in "
                                            "— check your email and password.\")"));
  EXPECT_EQ(handleAuthError(wrong, QStringLiteral("signIn"), en), en.authReasonInvalidCredentials());
  // An expected refusal is shown to the user but not reported; the same holds for the two typed
  // errors below.
  EXPECT_TRUE(reports().empty());

  // A known code in another letter case is no known code.
  kiv::proto::Json upper = {{"reason", "INVALID_CREDENTIALS"}};
  server.dispatcher().failNext("emailAuth", "signIn",
                               Reply::typedError("EmailAuthException", upper, 400));
  auto shouted = failedSignIn(*controller);
  // Codes are compared with case. The error is still a domain error, but its reason is not
  // recognised, so the user gets the general text.
  EXPECT_EQ(describeAuthError(shouted, en).kind, AuthErrorKind::domain);
  EXPECT_EQ(handleAuthError(shouted, QStringLiteral("signIn"), en), en.authErrorGeneric());
  EXPECT_TRUE(reports().empty());

  // A typed rate-limit error gets a text of its own. A bare 429 without such a body is treated as
  // an unavailable server in the next test.
  kiv::proto::Json limited = {{"retryAfterSeconds", 30}, {"operation", "signIn"}};
  server.dispatcher().failNext("emailAuth", "signIn",
                               Reply::typedError("RateLimitExceededException", limited, 429));
  auto rate = failedSignIn(*controller);
  EXPECT_EQ(handleAuthError(rate, QStringLiteral("signIn"), en), en.authErrorRateLimited());
  EXPECT_TRUE(reports().empty());

  QuorvaleL10nRu ru;
  EXPECT_EQ(mapAuthReason(QStringLiteral("code_expired"), ru),
            QStringLiteral("Срок действия кода истёк. Запросите новый."));
  // A reason without a text of its own falls back to the general one.
  EXPECT_EQ(mapAuthReason(QStringLiteral("already_verified"), en), en.authErrorGeneric());
}

TEST_F(AuthErrorTest, TransportFailuresAreClassifiedAndReported) {
  auto controller = controllerFor(server.baseUrl());
  struct Case {
    int status;
    AuthErrorKind kind;
  };
  // Empty replies, so the status is all there is to go by: 503 and 429 count as an unavailable
  // server, while 404 stays unknown and gets the general text.
  for (const Case c : {Case{503, AuthErrorKind::serverUnavailable},
                       Case{429, AuthErrorKind::serverUnavailable},
                       Case{404, AuthErrorKind::unknown}}) {
    clearReports();
    server.dispatcher().failNext("emailAuth", "signIn", Reply::empty(c.status));
    auto error = failedSignIn(*controller);
    const QString text = handleAuthError(error, QStringLiteral("signIn"), en);
    EXPECT_EQ(describeAuthError(error, en).kind, c.kind) << c.status;
    EXPECT_EQ(text, c.kind == AuthErrorKind::unknown ? en.authErrorGeneric()
                                                     : en.authErrorServerUnavailable());
    // One report per failure, although the error is also passed to describeAuthError: describing
    // has no side effect, handling is what reports. The list is cleared for each case, so the
    // count belongs to this one.
    ASSERT_EQ(reports().size(), 1u) << c.status;
    EXPECT_EQ(reports()[0].tags.at("auth.action"), "signIn");
    EXPECT_EQ(reports()[0].tags.at("auth.errorKind"),
              authErrorKindName(c.kind).toStdString());
  }

  // A refused port.
  clearReports();
  server.refuseConnections();
  auto refused = failedSignIn(*controller);
  EXPECT_EQ(describeAuthError(refused, en).kind, AuthErrorKind::serverUnavailable);
  EXPECT_EQ(handleAuthError(refused, QStringLiteral("signIn"), en), en.authErrorServerUnavailable());
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(AuthErrorTest, ATimeOutIsServerUnavailable) {
  // Declared before the controller, so it is destroyed after it. The time-out runs on this clock,
  // and the test need not wait in real time.
  kiv::async::VirtualScheduler clock;
  auto controller = controllerFor(server.baseUrl(), &clock);
  server.dispatcher().failNext("emailAuth", "signIn", Reply::faulty(Reply::Fault::noHeaders));
  const auto before = server.http().requests().size();
  auto error = failedSignIn(*controller, [&] {
    // Time moves on only after the request has reached the server, so what expires is the wait for
    // an answer and not an earlier stage of the call.
    ASSERT_TRUE(runUntil([&] { return server.http().requests().size() > before; }));
    // The controller was given no time-out of its own, so advancing by the client's default is
    // enough to end the call.
    clock.advance(kiv::rpc::Client::kDefaultConnectionTimeout);
  });
  EXPECT_EQ(describeAuthError(error, en).kind, AuthErrorKind::serverUnavailable);
  EXPECT_EQ(handleAuthError(error, QStringLiteral("signIn"), en), en.authErrorServerUnavailable());
}

TEST_F(AuthErrorTest, UnknownHostAndOtherSocketTexts) {
  // The call layer's socket failure for a name that does not resolve (Qt's text, status -1);
  // no lookup leaves the machine in this test.
  const auto unknownHost = std::make_exception_ptr(
      kiv::rpc::RpcClientException("Host nowhere.invalid not found", -1));
  EXPECT_EQ(describeAuthError(unknownHost, en).kind, AuthErrorKind::noNetwork);
  EXPECT_EQ(handleAuthError(unknownHost, QStringLiteral("signUp"), en), en.authErrorNoNetwork());
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].tags.at("auth.errorKind"), "noNetwork");

  // A reset connection proves that there was a network, hence the server is to blame. A failed
  // lookup points to the network, and so does a text that matches nothing known.
  EXPECT_EQ(detail::classifyTransportText(QStringLiteral("Connection reset by peer")),
            AuthErrorKind::serverUnavailable);
  EXPECT_EQ(detail::classifyTransportText(QStringLiteral("Failed host lookup: 'x'")),
            AuthErrorKind::noNetwork);
  EXPECT_EQ(detail::classifyTransportText(QStringLiteral("something odd")),
            AuthErrorKind::noNetwork);
  // An exception that is not a transport failure does not get that fallback: its kind is unknown,
  // not noNetwork.
  EXPECT_EQ(describeAuthError(std::make_exception_ptr(std::runtime_error("?")), en).kind,
            AuthErrorKind::unknown);
}

}  // namespace
}  // namespace quorvale
