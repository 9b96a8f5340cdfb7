// The e-mail auth controller against the loopback test server.
#include "async/completion.h"
#include "async/errors.h"
#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "quorvale/tests/auth_test_support.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using kiv::messenger::MemoryKeyValueStore;

// Storage keys as QString, because the in-memory store's map is looked up by QString while the
// classes publish them as Latin-1 literals.
const QString kEnvelope = QString::fromLatin1(EmailAuthController::kEnvelopeKey);
const QString kAccountsEntry = QString::fromLatin1(AccountStore::kAccountsKey);

// Gives each test a loopback server, an in-memory store and a controller joined to both. Tests
// drive the controller's coroutines through await, then compare three views of the result: the
// controller's state, the entries left in storage and the requests the server recorded.
class EmailAuthControllerTest : public test::SecretScanTest {
 protected:
  // The order matters: the server has to listen before makeController reads its base URL, and the
  // storage has to exist before the options copy its pointer.
  void SetUp() override {
    SecretScanTest::SetUp();
    ASSERT_TRUE(server.listen());
    storage = std::make_shared<MemoryKeyValueStore>();
    // The marker is in place before a controller exists, so hydrate finds it in storage.
    storage->values.insert(QString::fromLatin1(AccountStore::kDeviceMarkerKey),
                           QStringLiteral("1"));
    controller = makeController();
  }
  // Uses whatever storage points to at the time of the call. A test can therefore swap the store
  // and rebuild the controller, or build a second one over the same store to see what a restart
  // would load.
  std::unique_ptr<EmailAuthController> makeController() {
    // The host name has blanks and a newline around it, while the sign-in request is expected to
    // carry plain "desk-01", so trimming is covered too.
    return std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
        .storage = storage,
        .baseUrl = server.baseUrl(),
        .reporter = [this](std::exception_ptr, kiv::messenger::ErrorTags tags) {
          // Keeps the phase tag and drops the exception; tests that need the exception get it from
          // await.
          phases.push_back(tags.at("phase"));
        },
        .hostName = [] { return QStringLiteral("  desk-01 \n"); },
        .appVersion = QStringLiteral("1.2.3+45")});
  }
  template <class T>
  T await(QCoro::Task<T> task) {
    // capture starts the task and collects its outcome while runUntil runs the event loop until it
    // is done. A stored exception is rethrown here, which is what lets EXPECT_THROW wrap an await.
    auto outcome = capture(std::move(task));
    EXPECT_TRUE(runUntil([&] { return outcome->done; }));
    if (outcome->error) std::rethrow_exception(outcome->error);
    // A void task has no value to move out, so that branch must not be compiled for it.
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }
  // Creates the account directly in the server's model, so no sign-up request is recorded and the
  // controller knows nothing of it. The verified argument sets what the server will later report,
  // not what the controller believes.
  void account(const QString& email, const QString& password, const char* username,
               bool verified) {
    secret(password);
    server.model().createAccount(email.toStdString(), password.toStdString(), username,
                                 "Someone", verified);
  }
  // Works only while signed in: std::get throws when the state holds another alternative.
  QString token() const {
    const auto& s = std::get<EmailAuthSignedIn>(controller->state());
    return s.sessionToken;
  }
  // Reads the persisted copy rather than the controller's memory, so a test can tell whether a
  // change really reached storage. The entry must exist, since an empty string does not parse.
  kiv::proto::Json envelope() const {
    return kiv::proto::Json::parse(storage->values.value(kEnvelope).toStdString());
  }
  // Registers the session tokens found in the stored roster. Tokens already gone from it are
  // missed, so tests call this before steps that remove accounts, or register a token by hand.
  void rememberTokens() {
    // Parsing with exceptions off turns a missing or malformed entry into a value that is not an
    // array, and the check below then returns quietly.
    const auto roster =
        kiv::proto::Json::parse(storage->values.value(kAccountsEntry).toStdString(), nullptr, false);
    if (!roster.is_array()) return;
    for (const auto& a : roster)
      secret(QString::fromStdString(a["sessionToken"].get<std::string>()));
  }
  void TearDown() override {
    // Must come before the base class's TearDown, so that the tokens left at the end of the test
    // are registered by then.
    rememberTokens();
    SecretScanTest::TearDown();
  }

  // Declared first and so destroyed last, after the controller that talks to it.
  kiv::testserver::TestServer server{{.model = {.passwordIterations = 1000}}};
  std::shared_ptr<MemoryKeyValueStore> storage;
  std::unique_ptr<EmailAuthController> controller;
  std::vector<std::string> phases;
};

TEST_F(EmailAuthControllerTest, EmailGoesOutAsTypedButIsStoredNormalised) {
  account(QStringLiteral("ann@example.test"), QStringLiteral("password-ann"), "ann", true);
  await(controller->hydrate());
  int changed = 0;
  // Connected after hydrate, so the count covers the sign-in alone.
  QObject::connect(controller.get(), &EmailAuthController::changed, [&] { ++changed; });
  await(controller->signIn(QStringLiteral("  Ann@Example.TEST "), QStringLiteral("password-ann")));

  // Without this flag the test would pass with no sign-in request recorded, since the checks sit
  // inside the loop.
  bool found = false;
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() != "signIn") continue;
    found = true;
    const auto body = r.json();
    EXPECT_EQ(body["email"], "  Ann@Example.TEST ");
    EXPECT_EQ(body["tenantExternalKey"], "kiv");
    EXPECT_EQ(body["productExternalKey"], "quorvale");
    EXPECT_TRUE(body["deviceId"].is_null());
    EXPECT_EQ(body["platform"], "desktop");
    EXPECT_EQ(body["deviceName"], "desk-01");
    EXPECT_EQ(body["appVersion"], "1.2.3+45");
    // No session token exists yet at sign-in, so none may be sent.
    EXPECT_FALSE(r.header(QByteArrayLiteral("authorization")));
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(controller->isSignedIn());
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("ann@example.test"));
  EXPECT_TRUE(controller->isVerified());  // the server said so after sign-in
  const auto env = envelope();
  std::vector<std::string> keys;
  for (const auto& [k, v] : env.items()) keys.push_back(k);
  // Vectors compare in order, so this fixes the sequence of the envelope's keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "accountId", "email", "verified", "deviceId",
                                            "signedInAt"}));
  EXPECT_EQ(env["email"], "ann@example.test");
  EXPECT_TRUE(env["deviceId"].is_null());
  EXPECT_TRUE(QString::fromStdString(env["signedInAt"].get<std::string>()).endsWith(u'Z'));
  ASSERT_EQ(controller->accounts().size(), 1);
  EXPECT_EQ(controller->accounts()[0].email, QStringLiteral("ann@example.test"));
  EXPECT_EQ(changed, 2);  // adopted, then verified
}

TEST_F(EmailAuthControllerTest, ASecondSignInReplacesTheTokenAndKeepsTheProfile) {
  account(QStringLiteral("ann@example.test"), QStringLiteral("password-ann"), "ann", false);
  await(controller->hydrate());
  await(controller->signIn(QStringLiteral("ann@example.test"), QStringLiteral("password-ann")));
  const QString first = token();
  // Registered by hand because the second sign-in overwrites this token in the roster, where
  // rememberTokens could no longer find it.
  secret(first);
  await(controller->cacheActiveProfile(QStringLiteral("Ann A."), QStringLiteral("mxc://a/1")));
  await(controller->signIn(QStringLiteral("ANN@example.test"), QStringLiteral("password-ann")));
  EXPECT_NE(token(), first);
  const auto accounts = controller->accounts();
  ASSERT_EQ(accounts.size(), 1);
  EXPECT_EQ(accounts[0].displayName, QStringLiteral("Ann A."));
  EXPECT_EQ(accounts[0].avatarUrl, QStringLiteral("mxc://a/1"));
}

// The roster order is a, b, c with c active. Signing out c must pick a, the first entry, and not
// b, the most recent one before c.
TEST_F(EmailAuthControllerTest, SignOutAdoptsTheFirstRemainingAccountWithItsVerifiedFlag) {
  account(QStringLiteral("a@example.test"), QStringLiteral("password-a1"), "aaa", false);
  account(QStringLiteral("b@example.test"), QStringLiteral("password-b1"), "bbb", true);
  account(QStringLiteral("c@example.test"), QStringLiteral("password-c1"), "ccc", true);
  await(controller->hydrate());
  await(controller->signIn(QStringLiteral("a@example.test"), QStringLiteral("password-a1")));
  await(controller->signIn(QStringLiteral("b@example.test"), QStringLiteral("password-b1")));
  await(controller->signIn(QStringLiteral("c@example.test"), QStringLiteral("password-c1")));
  // Done while all three accounts are still in the roster; the steps below remove them one by one.
  rememberTokens();
  // The server is gone: sign-out still happens locally.
  server.refuseConnections();
  await(controller->signOut());
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("a@example.test"));
  // With the server gone, the flag has to come from stored data. It is false for a although c,
  // just signed out, was verified, so a flag carried over from c would show here.
  EXPECT_FALSE(controller->isVerified());
  EXPECT_EQ(envelope()["email"], "a@example.test");

  // Signed out, with a roster whose active entry exists: that entry is adopted.
  auto fresh = makeController();
  // This controller shares nothing with the first but the storage, so it shows that the adoption
  // was persisted.
  await(fresh->hydrate());
  EXPECT_EQ(fresh->signedInEmail(), QStringLiteral("a@example.test"));
  controller = std::move(fresh);
  // Removes the active account by an address in another case. The next first entry is b, whose
  // stored flag is true.
  await(controller->removeAccount(QStringLiteral("A@example.test")));
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("b@example.test"));
  EXPECT_TRUE(controller->isVerified());
  // b was the last account, so nothing is left to adopt: the envelope is deleted and asking for an
  // auth context throws.
  await(controller->signOut());
  EXPECT_TRUE(std::holds_alternative<EmailAuthSignedOut>(controller->state()));
  EXPECT_FALSE(storage->values.contains(kEnvelope));
  EXPECT_THROW(await(controller->getAuthContext()), kiv::async::StateError);
}

TEST_F(EmailAuthControllerTest, ResendForAnAccountVerifiedElsewhereEndsVerified) {
  account(QStringLiteral("v@example.test"), QStringLiteral("password-v1"), "vvv", false);
  await(controller->hydrate());
  // The sign-in's own status check is held back by a server failure.
  server.dispatcher().failNext("emailAuth", "getAccountVerifiedStatus",
                               kiv::testserver::Reply::empty(503));
  // The failed status check must not fail the sign-in; it just leaves the account unverified
  // locally.
  await(controller->signIn(QStringLiteral("v@example.test"), QStringLiteral("password-v1")));
  EXPECT_FALSE(controller->isVerified());
  const auto code = server.model().verificationCode("v@example.test");
  ASSERT_TRUE(code);
  secret(QString::fromStdString(*code));
  // Confirmed from another device.
  kiv::rpc::Client other({.baseUrl = server.baseUrl()});
  secret(QStringLiteral("password-v1"));
  // A separate client with its own session. Its confirmation changes the account on the server,
  // while the controller still holds the old flag until it asks again.
  auto ctx = await(other.emailAuth.signIn("v@example.test", "password-v1",
                                          kiv::proto::DevicePlatform::web, "web", "1"));
  secret(QString::fromStdString(ctx.accessToken));
  await(other.emailAuth.verifyEmail(ctx.accessToken, *code));

  // No code is entered on this device, yet both the state and the envelope must end up verified.
  await(controller->resendVerification());
  EXPECT_TRUE(controller->isVerified());
  EXPECT_EQ(envelope()["verified"], true);
}

// The desktop keyring answers a write later, over D-Bus: while holding, writes wait for the gate.
struct HeldStore : MemoryKeyValueStore {
  // Read once, when a write starts. Clearing it lets later writes through but does not release
  // those already waiting on the gate.
  bool holding = false;
  kiv::async::Completion<> gate;
  // A running total that is never reset, so a test's second hold continues from the first one's
  // count.
  int held = 0;
  QCoro::Task<void> write(QString key, QString value) override {
    if (holding) {
      ++held;
      // The wait is on a copy, so it stays tied to this completion even if a test puts a new gate
      // in the member.
      auto waiting = gate;
      co_await waiting;
    }
    // Runs after the wait, so the stored value stays unchanged while a write is held.
    auto writing = MemoryKeyValueStore::write(std::move(key), std::move(value));
    co_await writing;
  }
};

// Status checks that answer while the keyring writes: the sign-in's and the verification
// page's confirm the account once; one that ends after a switch leaves the account switched to.
TEST_F(EmailAuthControllerTest, StatusChecksAnsweredDuringAKeyringWrite) {
  auto held = std::make_shared<HeldStore>();
  // SetUp put the device marker in the plain store, so the contents move over before a controller
  // is built on the new one.
  held->values = storage->values;
  storage = held;
  controller = makeController();
  const QString passwords[] = {QStringLiteral("password-w1"), QStringLiteral("password-z1")};
  account(QStringLiteral("w@example.test"), passwords[0], "www", true);
  account(QStringLiteral("z@example.test"), passwords[1], "zzz", true);
  await(controller->hydrate());
  // Both signed in while the server cannot say: unverified on this device for now.
  for (const QString& email : {QStringLiteral("z@example.test"), QStringLiteral("w@example.test")}) {
    server.dispatcher().failNext("emailAuth", "getAccountVerifiedStatus", kiv::testserver::Reply::empty(503));
    await(controller->signIn(email, passwords[email.startsWith(u'w') ? 0 : 1]));
  }
  ASSERT_EQ(controller->signedInEmail(), QStringLiteral("w@example.test"));
  ASSERT_FALSE(controller->isVerified());
  int changed = 0;
  QObject::connect(controller.get(), &EmailAuthController::changed, [&] { ++changed; });

  held->holding = true;
  auto first = capture(controller->refreshVerifiedStatus());
  auto second = capture(controller->refreshVerifiedStatus());
  // Two held writes prove that both checks have their answer and that neither has finished, which
  // is the overlap under test.
  ASSERT_TRUE(runUntil([&] { return held->held == 2; }));
  // Cleared before the gate opens, so a write that follows the release is not held in turn.
  held->holding = false;
  held->gate.complete();
  ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
  EXPECT_TRUE(controller->isVerified());
  // Both checks succeed, but the account turns verified once, so listeners hear of it once.
  EXPECT_EQ(changed, 1);

  await(controller->prepareSwitch(QStringLiteral("z@example.test")));
  ASSERT_FALSE(controller->isVerified());
  // The first gate is already complete and would let a held write straight through.
  held->gate = {};
  held->holding = true;
  auto checking = capture(controller->refreshVerifiedStatus());
  // Two writes from the first round plus this one.
  ASSERT_TRUE(runUntil([&] { return held->held == 3; }));
  // Lets the switch's own write pass while the check's write for z stays behind the gate.
  held->holding = false;
  await(controller->prepareSwitch(QStringLiteral("w@example.test")));
  // The write for z finishes only now, with w already active, and must not bring z back.
  held->gate.complete();
  ASSERT_TRUE(runUntil([&] { return checking->done; }));
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("w@example.test"));
}

TEST_F(EmailAuthControllerTest, VerificationKeepsTheSignUpToken) {
  await(controller->hydrate());
  secret(QStringLiteral("long enough"));
  await(controller->signUp(std::nullopt, QStringLiteral("New@Example.test"),
                           QStringLiteral("long enough"), QStringLiteral("newbie")));
  EXPECT_FALSE(controller->isVerified());
  const QString signedUpWith = token();
  const auto code = server.model().verificationCode("new@example.test");
  ASSERT_TRUE(code);
  secret(QString::fromStdString(*code));
  // The wrong code first: refused with its reason, state unchanged.
  try {
    await(controller->verifyEmail(QStringLiteral("000000x")));
    // Reached only when nothing was thrown; without it an accepted wrong code would go unnoticed
    // here.
    ADD_FAILURE() << "a wrong code was accepted";
  } catch (const kiv::proto::EmailAuthException& e) {
    EXPECT_EQ(e.reason, "code_invalid");
  }
  // The refused attempt must not spoil the real code, and confirming it must not issue a different
  // token.
  await(controller->verifyEmail(QString::fromStdString(*code)));
  EXPECT_TRUE(controller->isVerified());
  EXPECT_EQ(token(), signedUpWith);
  auto ctx = await(controller->getAuthContext());
  EXPECT_EQ(QString::fromStdString(ctx.accessToken), signedUpWith);
  EXPECT_EQ(ctx.tenantExternalKey, "kiv");
  EXPECT_EQ(ctx.productExternalKey, "quorvale");
  EXPECT_FALSE(ctx.deviceId);
  // signUp sent a null display name.
  for (const auto& r : server.http().requests()) {
    if (r.rpcMethod() == "signUp") {
      EXPECT_TRUE(r.json()["displayName"].is_null());
    }
  }
}

TEST_F(EmailAuthControllerTest, AVerificationThatAnswersAfterASwitchLeavesTheOtherAccount) {
  account(QStringLiteral("a@example.test"), QStringLiteral("password-a1"), "aaa", true);
  await(controller->hydrate());
  await(controller->signIn(QStringLiteral("a@example.test"), QStringLiteral("password-a1")));
  secret(QStringLiteral("long enough"));
  await(controller->signUp(std::nullopt, QStringLiteral("new@example.test"),
                           QStringLiteral("long enough"), QStringLiteral("newbie")));
  const auto code = server.model().verificationCode("new@example.test");
  ASSERT_TRUE(code);
  secret(QString::fromStdString(*code));
  auto gate = std::make_shared<kiv::testserver::Gate>();
  // Armed before the call, so the reply is held from the start.
  server.dispatcher().holdNext("emailAuth", "verifyEmail", gate);
  // Uses capture because await would block on a reply that cannot come until the gate opens below.
  auto verifying = capture(controller->verifyEmail(QString::fromStdString(*code)));
  // Waits until the request has reached the server, so the switch falls between the request and
  // its answer.
  ASSERT_TRUE(runUntil([&] { return server.http().requests().back().rpcMethod() == "verifyEmail"; }));
  await(controller->prepareSwitch(QStringLiteral("a@example.test")));
  gate->open();
  ASSERT_TRUE(runUntil([&] { return verifying->done; }));
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("a@example.test"));
  EXPECT_EQ(envelope()["email"], "a@example.test");
}

TEST_F(EmailAuthControllerTest, AnUnparsableRosterFallsBackToTheEnvelope) {
  storage->values.insert(kAccountsEntry, QStringLiteral("not json at all"));
  // The envelope alone must be enough to rebuild a roster of one account, with the address
  // lower-cased and the verified flag and account id kept.
  storage->values.insert(kEnvelope, QStringLiteral(R"({"token":"tok-legacy-1234","accountId":"77",
      "email":"Old@Example.test","verified":true,"deviceId":null,"signedInAt":"2024-01-01T00:00:00Z"})"));
  secret(QStringLiteral("tok-legacy-1234"));
  await(controller->hydrate());
  EXPECT_EQ(controller->signedInEmail(), QStringLiteral("old@example.test"));
  EXPECT_TRUE(controller->isVerified());
  ASSERT_EQ(controller->accounts().size(), 1);
  EXPECT_EQ(controller->accounts()[0].accountId, QStringLiteral("77"));
}

TEST_F(EmailAuthControllerTest, GetAuthContextFollowsASwitch) {
  account(QStringLiteral("a@example.test"), QStringLiteral("password-a1"), "aaa", true);
  account(QStringLiteral("b@example.test"), QStringLiteral("password-b1"), "bbb", true);
  await(controller->hydrate());
  await(controller->signIn(QStringLiteral("a@example.test"), QStringLiteral("password-a1")));
  // Saved while a is active, to show later that switching back reuses this token instead of
  // fetching a new one.
  const QString tokenA = token();
  await(controller->signIn(QStringLiteral("b@example.test"), QStringLiteral("password-b1")));
  auto before = await(controller->getAuthContext());
  await(controller->prepareSwitch(QStringLiteral("a@example.test")));
  auto after = await(controller->getAuthContext());
  EXPECT_NE(before.accessToken, after.accessToken);
  EXPECT_EQ(QString::fromStdString(after.accessToken), tokenA);
  EXPECT_EQ(envelope()["email"], "a@example.test");
  // An address that is not in the roster is refused with an error.
  EXPECT_THROW(await(controller->prepareSwitch(QStringLiteral("zz@example.test"))),
               kiv::async::StateError);
}

TEST_F(EmailAuthControllerTest, AFailedWriteReachesTheCallerAndLeavesTheState) {
  account(QStringLiteral("a@example.test"), QStringLiteral("password-a1"), "aaa", true);
  await(controller->hydrate());
  ASSERT_TRUE(std::holds_alternative<EmailAuthSignedOut>(controller->state()));
  int changed = 0;
  QObject::connect(controller.get(), &EmailAuthController::changed, [&] { ++changed; });
  // Set after hydrate, so the write that fails belongs to the sign-in.
  storage->failWrites = true;
  EXPECT_THROW(
      await(controller->signIn(QStringLiteral("a@example.test"), QStringLiteral("password-a1"))),
      kiv::messenger::KeyValueStoreError);
  // The server accepted the sign-in, but a session that could not be stored must not be adopted or
  // announced.
  EXPECT_TRUE(std::holds_alternative<EmailAuthSignedOut>(controller->state()));
  EXPECT_EQ(changed, 0);
  // The failure is reported exactly once, in addition to being thrown to the caller.
  EXPECT_EQ(phases, std::vector<std::string>{"account_store.persist"});
}

TEST_F(EmailAuthControllerTest, DevicesPasswordsAndAccountDeletion) {
  account(QStringLiteral("d@example.test"), QStringLiteral("password-d1"), "ddd", true);
  await(controller->hydrate());
  kiv::rpc::Client other({.baseUrl = server.baseUrl()});
  // Signs in first and without a device name, so this session is expected at index 0 and the
  // controller's own at index 1.
  auto ctx = await(other.emailAuth.signIn("d@example.test", "password-d1",
                                          kiv::proto::DevicePlatform::web, std::nullopt,
                                          std::nullopt));
  secret(QString::fromStdString(ctx.accessToken));
  await(controller->signIn(QStringLiteral("d@example.test"), QStringLiteral("password-d1")));
  await(controller->backfillDeviceInfo());
  auto devices = await(controller->listMyDevices());
  ASSERT_EQ(devices.size(), 2);
  EXPECT_FALSE(devices[0].isCurrent);
  EXPECT_FALSE(devices[0].deviceName);
  EXPECT_TRUE(devices[1].isCurrent);
  EXPECT_EQ(devices[1].deviceName, "desk-01");
  EXPECT_EQ(await(controller->signOutAllOtherDevices()), 1);
  // The list is a snapshot from before the sign-out, so this session is already revoked and a
  // second attempt returns false.
  EXPECT_FALSE(await(controller->revokeDevice(devices[0].sessionId)));

  secret(QStringLiteral("password-d2"));
  await(controller->changePassword(QStringLiteral("password-d1"), QStringLiteral("password-d2")));
  try {
    // The old password has to be refused after the change, and the account must survive for the
    // deletion below.
    await(controller->deleteMyAccount(QStringLiteral("password-d1")));
    ADD_FAILURE() << "deleted with the old password";
  } catch (const kiv::proto::EmailAuthException& e) {
    EXPECT_EQ(e.reason, "invalid_credentials");
  }
  // Has to come before the deletion, which empties the roster.
  rememberTokens();
  await(controller->deleteMyAccount(QStringLiteral("password-d2")));
  EXPECT_TRUE(std::holds_alternative<EmailAuthSignedOut>(controller->state()));
  EXPECT_TRUE(controller->accounts().isEmpty());
}

}  // namespace
}  // namespace quorvale
