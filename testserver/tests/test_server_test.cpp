// The test server's main road through a real Client: accounts, sessions, rooms, messages,
// settings and attachments, plus the wire checks and fault injection of its dispatch.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <set>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>

#include "client/client.h"
#include "client/method_stream.h"
#include "client/rpc_errors.h"
#include "protocol/all.h"
#include "async/testing.h"
#include "kiv_messenger/tests/picture_bytes.h"
#include "tests/support/run_sync.h"
#include "testserver/test_server.h"

namespace kiv::testserver {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using proto::Json;
using qv::test::runSync;
using rpc::Client;
using rpc::ClientOptions;

// Drives a TestServer with the real client and compares what the calls return with what the
// server's model holds. The TestServerRoad fixture supplies a listening server, accounts made
// directly in the model, signed-in clients and a record of the events published to each user. The
// tests outside the fixture start a server of their own or the built program as a separate
// process, and cover the event stream and refused connections. Expiry is reached by advancing the
// model's clock, and runSync turns each asynchronous call into a blocking one.
constexpr auto kDesktop = proto::DevicePlatform::desktop;

// Sends one fixed header with each authenticated call and does not follow a session refresh. After
// a refresh a test has to set a new provider, or its client goes on sending the replaced token.
class StaticProvider : public rpc::AuthKeyProvider {
 public:
  explicit StaticProvider(std::string v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::string value;
};

// Turns the outcome of a task into text, so that one comparison checks both the exception's type
// and its fields. E has to be named by the caller, while T follows from the task. A different
// exception is marked with "other: " and success gives "no failure", so neither can pass for an
// expected reason.
template <class E, class T>
std::string reasonOf(QCoro::Task<T> task) {
  try {
    runSync(std::move(task));
  } catch (const E& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no failure";
}

// The parts of an HTTP answer the tests look at, copied out so that they outlive the reply.
struct Fetched {
  QNetworkReply::NetworkError error;
  QByteArray body;
  QString contentType;
};

// Sends a plain GET without an authorization header and blocks until it has finished. The request
// only moves on while an event loop runs, so a local one is entered here. There is no time limit
// of its own.
Fetched httpGet(const QString& url) {
  QNetworkAccessManager nam;
  QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
  QEventLoop loop;
  // Connected before the loop starts, so that the end of the request cannot be missed.
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  Fetched out{reply->error(), reply->readAll(),
              reply->header(QNetworkRequest::ContentTypeHeader).toString()};
  // Error, body and header are copied by now, and the loop has returned, so no signal of the reply
  // is still being delivered.
  delete reply;
  return out;
}

// The client sits behind a pointer, so the struct can be moved while references to the client's
// endpoints stay good. The session is the one from the sign-in; a later refresh does not update
// it.
struct SignedIn {
  std::unique_ptr<Client> client;
  proto::MessengerAuthContext ctx;
  proto::MessengerSession session;
};

// Each test gets a fresh fixture, so accounts, rooms, the clock and recorded events do not carry
// over from one test to the next.
class TestServerRoad : public ::testing::Test {
 protected:
  // A low iteration count keeps the many sign-ins of these tests quick; the hash is the same.
  static TestServerOptions options() {
    TestServerOptions o;
    o.model.passwordIterations = 1000;
    // Small enough that the upload test goes over the limit with just 2048 bytes.
    o.model.maxAttachmentBytes = 1024;
    return o;
  }

  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that has no port.
    ASSERT_TRUE(server.listen());
    // The model calls this once for each user an event is meant for. The user is stored with the
    // event so that eventsOf can tell the sender's copy from another member's.
    server.model().onEvent = [this](UserId user, const proto::MessengerEvent& e) {
      events.emplace_back(user, e);
    };
  }

  // Each call gives a separate client that is not signed in, so several users can act side by side
  // in one test.
  std::unique_ptr<Client> client() {
    return std::make_unique<Client>(
        ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  }

  UserId account(const std::string& name) {
    return server.model()
        .createAccount(name + "@example.test", "password-" + name, name, "User " + name, true)
        .userId;
  }

  // The account must exist already. A password is passed only where the account did not come from
  // account(), as after a real sign-up. The steps depend on each other: the session needs the
  // context, and the header needs the session's token.
  SignedIn signIn(const std::string& name, std::optional<std::string> password = std::nullopt) {
    SignedIn s;
    s.client = client();
    s.ctx = runSync(s.client->emailAuth.signIn(
        name + "@example.test", password.value_or("password-" + name), kDesktop, "box", "1.0"));
    s.session = runSync(s.client->messenger.session(s.ctx));
    s.client->setAuthKeyProvider(
        std::make_shared<StaticProvider>("Bearer " + s.session.sessionToken));
    return s;
  }

  // Gives copies in the order of publishing. An empty result means that the user got no event of
  // this type since the fixture was set up.
  std::vector<proto::MessengerEvent> eventsOf(UserId user, proto::MessengerEventType type) const {
    std::vector<proto::MessengerEvent> out;
    for (const auto& [u, e] : events) {
      if (u == user && e.eventType == type) out.push_back(e);
    }
    return out;
  }

  TestServer server{options()};
  std::vector<std::pair<UserId, proto::MessengerEvent>> events;
};

TEST_F(TestServerRoad, SignUpVerifySignInSessionRoomAndMessage) {
  auto pre = client();
  EXPECT_TRUE(runSync(pre->emailAuth.checkUsernameAvailable("ann")));
  proto::MessengerAuthContext signedUp = runSync(pre->emailAuth.signUp(
      " Ann@Example.test ", "correct horse", "ann", "Ann", kDesktop, "box", "1.0"));
  EXPECT_FALSE(runSync(pre->emailAuth.checkUsernameAvailable("ann")));
  EXPECT_EQ(signedUp.tenantExternalKey, "kiv");
  EXPECT_EQ(signedUp.identityProvider, proto::IdentityProvider::kiv);
  EXPECT_FALSE(runSync(pre->emailAuth.getAccountVerifiedStatus(signedUp.accessToken)));
  // Signing up already yields an access token, but it buys no messenger session until the address
  // is verified.
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->messenger.session(signedUp)),
            "EmailAuthException(reason: email_not_verified)");

  // Read from the model in place of an e-mail. The check has to be fatal because the code is
  // dereferenced below.
  const auto code = server.model().verificationCode("ann@example.test");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  runSync(pre->emailAuth.verifyEmail(signedUp.accessToken, *code));
  EXPECT_TRUE(runSync(pre->emailAuth.getAccountVerifiedStatus(signedUp.accessToken)));
  // A successful verification uses the code up.
  EXPECT_FALSE(server.model().verificationCode("ann@example.test"));

  // This account was made by signUp, so its password does not follow the pattern of account().
  SignedIn ann = signIn("ann", "correct horse");
  EXPECT_EQ(ann.session.displayName, "Ann");
  EXPECT_EQ(ann.session.matrixUserId, "@ann:kiv.local");
  const UserId bob = account("bob");

  proto::RoomDetails room = runSync(ann.client->messenger.createGroup("Trip", {bob}, std::nullopt));
  // The creator counts as a member beside the one invited user.
  EXPECT_EQ(room.totalParticipants, 2);
  EXPECT_EQ(room.viewerRole, proto::RoomMemberRole::owner);
  // Bob has not signed in yet: the model publishes to users, whether or not they have a session or
  // a stream.
  EXPECT_EQ(eventsOf(bob, proto::MessengerEventType::roomCreated).size(), 1u);

  proto::MessengerMessage sent =
      runSync(ann.client->messenger.sendMessage(room.id, "hello", "m.text", "txn-1"));
  EXPECT_EQ(sent.clientTxnId, "txn-1");
  EXPECT_EQ(sent.senderMessengerUserId, ann.session.messengerUserId);

  // The resend of the same transaction stores nothing and publishes nothing.
  proto::MessengerMessage again =
      runSync(ann.client->messenger.sendMessage(room.id, "hello", "m.text", "txn-1"));
  EXPECT_EQ(again.matrixEventId, sent.matrixEventId);
  EXPECT_EQ(server.model().messageCount(room.id), 1u);

  // One messageCreated for every member; the transaction id goes back to the sender only.
  const auto mine =
      eventsOf(ann.session.messengerUserId, proto::MessengerEventType::messageCreated);
  const auto theirs = eventsOf(bob, proto::MessengerEventType::messageCreated);
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[0].message->clientTxnId, "txn-1");
  EXPECT_EQ(mine[0].roomId, room.id);
  EXPECT_EQ(theirs[0].message->matrixEventId, sent.matrixEventId);
  EXPECT_FALSE(theirs[0].message->clientTxnId);

  proto::MessengerMessageListPage page =
      runSync(ann.client->messenger.listMessages(room.id, std::nullopt, 50));
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].body, "hello");

  // Bob's side: unread until he reads it.
  SignedIn bobIn = signIn("bob");
  auto rooms = runSync(bobIn.client->messenger.listRooms(std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, 20, std::nullopt));
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].unreadCount, 1);
  EXPECT_EQ(rooms[0].lastMessagePreview, "hello");
  // The result tells whether the event was found. An unknown event id gives false a few lines
  // below instead of an error.
  EXPECT_TRUE(runSync(bobIn.client->messenger.markRead(room.id, sent.matrixEventId)));
  EXPECT_EQ(runSync(bobIn.client->messenger.getRoom(room.id)).unreadCount, 0);
  EXPECT_FALSE(runSync(bobIn.client->messenger.markRead(room.id, "$nope")));

  // Signing out goes by the access token, so another client can do it. The messenger session made
  // from that token ends with it, which the next call shows.
  runSync(pre->emailAuth.signOut(ann.ctx.accessToken));
  EXPECT_THROW(runSync(ann.client->messenger.getRoom(room.id)),
               proto::MessengerNotAuthenticatedException);
}

TEST_F(TestServerRoad, EscalationsDirectRefusalsAndRoomAccess) {
  account("ann");
  SignedIn ann = signIn("ann");
  const UserId bob = account("bob");
  const UserId senior = account("senior");
  const UserId team = account("team");
  account("carol");
  SignedIn carol = signIn("carol");
  proto::RoomDetails room = runSync(ann.client->messenger.createGroup("Help", {bob}, std::nullopt));
  EXPECT_EQ(room.viewerRole, proto::RoomMemberRole::owner);
  EXPECT_FALSE(room.canEscalateSupport);

  // Nobody configured: nobody added.
  EXPECT_TRUE(runSync(ann.client->messenger.escalateSupportRoom(room.id)).addedMessengerUserIds.empty());
  // Bob is listed although he is in the room already. The first escalation therefore adds only the
  // senior user and counts 1 as already present. The second list serves the separate escalation to
  // the team.
  server.model().setEscalationUsers(room.id, {senior, bob}, {team});
  EXPECT_TRUE(runSync(ann.client->messenger.getRoom(room.id)).canEscalateSupport);
  const auto up = runSync(ann.client->messenger.escalateSupportRoom(room.id));
  EXPECT_EQ(up.addedMessengerUserIds, std::vector<std::int64_t>{senior});
  EXPECT_EQ(up.alreadyPresent, 1);
  // Both configured users are members by now, so repeating the call adds nobody.
  EXPECT_TRUE(runSync(ann.client->messenger.escalateSupportRoom(room.id)).addedMessengerUserIds.empty());
  EXPECT_EQ(runSync(ann.client->messenger.escalateToSupportTeam(room.id)).addedMessengerUserIds,
            std::vector<std::int64_t>{team});

  // A member sees the room as a member; an outsider is refused.
  SignedIn bobIn = signIn("bob");
  EXPECT_EQ(runSync(bobIn.client->messenger.getRoom(room.id)).viewerRole, proto::RoomMemberRole::member);
  EXPECT_THROW(runSync(carol.client->messenger.getRoom(room.id)), proto::RoomUnavailableException);

  // The refusal is a setting of the user being written to. It is taken back below to show that
  // nothing else stood in the way of the same call.
  server.model().setDirectChatsRefused(bob, true);
  EXPECT_THROW(runSync(ann.client->messenger.createDirect(bob)), proto::PeerUnavailableException);
  server.model().setDirectChatsRefused(bob, false);
  EXPECT_EQ(runSync(ann.client->messenger.createDirect(bob)).roomType, proto::RoomType::direct);
}

TEST_F(TestServerRoad, CrmAccessAndOneRoomThatFailsToLoad) {
  const UserId ann = account("ann");
  const UserId bob = account("bob");
  // Set before the sign-in, because the flags are read from the session that the sign-in creates.
  server.model().setCrmAccess(ann, true, std::vector<std::string>{"operator"});
  SignedIn annIn = signIn("ann");
  EXPECT_TRUE(annIn.session.crmEnabled);
  EXPECT_EQ(annIn.session.crmRoles, (std::vector<std::string>{"operator"}));
  SignedIn bobIn = signIn("bob");  // others have none
  EXPECT_FALSE(bobIn.session.crmEnabled);
  // Without access the roles are absent, which is not the same as an empty list.
  EXPECT_FALSE(bobIn.session.crmRoles.has_value());

  const auto broken = runSync(annIn.client->messenger.createGroup("Broken", {bob}, std::nullopt)).id;
  const auto fine = runSync(annIn.client->messenger.createGroup("Fine", {bob}, std::nullopt)).id;
  // The fault is tied to the room's id and not to a caller: it hits both members, while the other
  // room still loads. It lasts until clearFaults.
  server.dispatcher().failGetRoom(broken, Reply::empty(503));
  EXPECT_ANY_THROW(runSync(annIn.client->messenger.getRoom(broken)));
  EXPECT_ANY_THROW(runSync(bobIn.client->messenger.getRoom(broken)));
  EXPECT_EQ(runSync(annIn.client->messenger.getRoom(fine)).id, fine);
  server.dispatcher().clearFaults();
  EXPECT_EQ(runSync(annIn.client->messenger.getRoom(broken)).id, broken);
  // A refreshed session carries the access too.
  const auto refreshed =
      runSync(annIn.client->messenger.refresh(annIn.ctx, annIn.session.sessionToken));
  EXPECT_TRUE(refreshed.crmEnabled);
}

TEST_F(TestServerRoad, AccountRefusalsCarryTheirReasons) {
  account("taken");
  auto pre = client();
  // Each call below spoils one field and keeps the others valid, so the reason can only come from
  // that field. A refused sign-up leaves nothing behind: the same address and username are free
  // for the successful one further down.
  auto signUp = [&](const char* email, const char* password, const char* username) {
    return reasonOf<proto::EmailAuthException>(
        pre->emailAuth.signUp(email, password, username, "X", kDesktop, "box", "1.0"));
  };
  EXPECT_EQ(signUp("no-at-sign", "long enough", "newbie"),
            "EmailAuthException(reason: email_invalid_format)");
  EXPECT_EQ(signUp("new@example.test", "short", "newbie"),
            "EmailAuthException(reason: password_too_short)");
  EXPECT_EQ(signUp("new@example.test", "long enough", "no spaces"),
            "EmailAuthException(reason: username_invalid_format)");
  // The capitals make no difference; the address still clashes with the account in lower case.
  EXPECT_EQ(signUp("TAKEN@example.test", "long enough", "newbie"),
            "EmailAuthException(reason: email_already_taken)");
  EXPECT_EQ(signUp("new@example.test", "long enough", "taken"),
            "EmailAuthException(reason: username_taken)");
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->emailAuth.signIn(
                "taken@example.test", "wrong password", kDesktop, "box", "1.0")),
            "EmailAuthException(reason: invalid_credentials)");
  // An unknown address gets the same reason as a wrong password, so the answer does not reveal
  // whether the account exists.
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->emailAuth.signIn(
                "nobody@example.test", "wrong password", kDesktop, "box", "1.0")),
            "EmailAuthException(reason: invalid_credentials)");

  auto ctx = runSync(pre->emailAuth.signUp("new@example.test", "long enough", "newbie", "New",
                                           kDesktop, "box", "1.0"));
  const std::string code = *server.model().verificationCode("new@example.test");
  // The same code is offered over HTTP for those who cannot reach the model. The @ of the address
  // has to be encoded as %40 in the query.
  const Fetched byHttp = httpGet(
      server.baseUrl() + QStringLiteral("admin/verification-code?email=new%40example.test"));
  EXPECT_EQ(byHttp.body.toStdString(), R"({"code":")" + code + R"("})");
  // The wrong code is chosen so that it differs from the real one even if that happens to be
  // 000000.
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->emailAuth.verifyEmail(
                ctx.accessToken, code == "000000" ? "111111" : "000000")),
            "EmailAuthException(reason: code_invalid)");
  // Sixteen minutes are past the code's lifetime. The correct code now fails as expired and not as
  // invalid, so the wrong attempt before did not discard it.
  server.model().advanceTime(16min);
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->emailAuth.verifyEmail(ctx.accessToken, code)),
            "EmailAuthException(reason: code_expired)");
  runSync(pre->emailAuth.resendVerification(ctx.accessToken));
  // Resending makes a fresh code, so it is read from the model again; the one kept in the variable
  // has expired.
  runSync(pre->emailAuth.verifyEmail(ctx.accessToken,
                                     *server.model().verificationCode("new@example.test")));
  EXPECT_EQ(reasonOf<proto::EmailAuthException>(pre->emailAuth.resendVerification(ctx.accessToken)),
            "EmailAuthException(reason: already_verified)");
  EXPECT_EQ(reasonOf<proto::InvalidTokenException>(
                pre->emailAuth.getAccountVerifiedStatus("not-a-session")),
            "InvalidTokenException(reason: session_token_invalid)");
}

TEST_F(TestServerRoad, SessionTokensExpireRefreshAndAreRejectedWhenUnknown) {
  account("ann");
  SignedIn ann = signIn("ann");
  EXPECT_NO_THROW(runSync(ann.client->messenger.presenceHeartbeat()));

  // Unknown bearer: the protocol's not-authenticated record, status 401.
  auto stranger = client();
  // The header has the right form but names no session, so it is the token that is refused.
  stranger->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer made-up"));
  EXPECT_EQ(
      reasonOf<proto::MessengerNotAuthenticatedException>(stranger->messenger.presenceHeartbeat()),
      "MessengerNotAuthenticatedException(hint: no valid messenger session)");

  // A refresh replaces the token; the previous one stops working.
  proto::MessengerSession next =
      runSync(ann.client->messenger.refresh(ann.ctx, ann.session.sessionToken));
  // The context identifies the account and the old token the session to replace. The user stays
  // the same, only the token is new.
  EXPECT_NE(next.sessionToken, ann.session.sessionToken);
  EXPECT_EQ(next.messengerUserId, ann.session.messengerUserId);
  // The client still sends the replaced token here, because its provider holds the old header. The
  // next line gives it the new one.
  EXPECT_THROW(runSync(ann.client->messenger.presenceHeartbeat()),
               proto::MessengerNotAuthenticatedException);
  ann.client->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + next.sessionToken));
  EXPECT_NO_THROW(runSync(ann.client->messenger.presenceHeartbeat()));

  EXPECT_EQ(
      reasonOf<proto::InvalidTokenException>(ann.client->messenger.refresh(ann.ctx, "made-up")),
      "InvalidTokenException(reason: previous_token_invalid)");
  // Only the access token is changed, so the reason has to name that one and not the session
  // token.
  proto::MessengerAuthContext forged = ann.ctx;
  forged.accessToken = "made-up";
  EXPECT_EQ(reasonOf<proto::InvalidTokenException>(ann.client->messenger.session(forged)),
            "InvalidTokenException(reason: access_token_invalid)");

  // Expiry: the token dies after its lifetime; a refresh of the expired one still works.
  EXPECT_GT(next.expiresAt.micros, server.model().now().micros);
  // One second past the lifetime, so the token has certainly expired. The sum is cast because the
  // clock is moved in milliseconds.
  server.model().advanceTime(std::chrono::duration_cast<std::chrono::milliseconds>(
      server.model().options().messengerTokenLifetime + 1s));
  EXPECT_THROW(runSync(ann.client->messenger.presenceHeartbeat()),
               proto::MessengerNotAuthenticatedException);
  proto::MessengerSession renewed =
      runSync(ann.client->messenger.refresh(ann.ctx, next.sessionToken));
  ann.client->setAuthKeyProvider(
      std::make_shared<StaticProvider>("Bearer " + renewed.sessionToken));
  // The context from the first sign-in outlived the jump in time, so no new sign-in was needed to
  // get here.
  EXPECT_NO_THROW(runSync(ann.client->messenger.presenceHeartbeat()));
}

TEST_F(TestServerRoad, CallsAreCheckedAgainstTheMethodTable) {
  account("ann");
  SignedIn ann = signIn("ann");
  // The raw client sends endpoint, method and arguments as given, which is how wrong counts,
  // orders and types reach the server. It signs its calls with the token of the normal sign-in.
  rpc::RpcClient raw({.baseUrl = server.baseUrl()});
  raw.setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + ann.session.sessionToken));
  // Puts each outcome in its own form of text: "ok", the status and message of a plain refusal, or
  // "typed" with the record of a protocol exception. Any other exception leaves the lambda and
  // fails the test.
  auto failure = [&](std::string endpoint, std::string method, rpc::RpcArgs args,
                     bool authenticated = true) -> std::string {
    try {
      runSync(raw.callRaw(std::move(endpoint), std::move(method), std::move(args), authenticated));
      return "ok";
    } catch (const rpc::RpcClientException& e) {
      return std::to_string(e.statusCode()) + " " + e.message();
    } catch (const proto::ProtocolException& e) {
      return "typed " + e.toString();
    }
  };
  using rpc::RpcArgs;
  EXPECT_EQ(failure("messenger", "getRoom", RpcArgs()),
            "400 Bad request: messenger.getRoom: expected 1 argument keys, got 0");
  // All three keys are present, but "limit" stands where "fromToken" belongs. The order counts,
  // and the message numbers arguments from 1.
  EXPECT_EQ(
      failure("messenger", "listMessages",
              RpcArgs().add("roomId", 1).add("limit", 5).add("fromToken", nullptr)),
      "400 Bad request: messenger.listMessages: argument 2 is \"limit\", expected \"fromToken\"");
  // Number and names of the keys are right here, so the check gets as far as the type of the
  // value.
  EXPECT_EQ(failure("messenger", "getRoom", RpcArgs().add("roomId", "one")),
            "400 Bad request: messenger.getRoom: \"roomId\" is not a int");
  // The key has to be sent although its only accepted value is null; leaving it out would already
  // fail the count.
  EXPECT_EQ(failure("messenger", "getAttachmentUrl",
                    RpcArgs()
                        .add("mxcUrl", "mxc://x/y")
                        .add("thumbnail", false)
                        .add("roomId", 3)
                        .add("messageEventId", nullptr)),
            "400 Bad request: messenger.getAttachmentUrl: \"roomId\" must be null");
  // The bearer never belongs on an unauthenticated method.
  EXPECT_EQ(
      failure("emailAuth", "checkUsernameAvailable",
              RpcArgs().add("username", "ann").add("tenantExternalKey", "kiv"), true),
      "400 Bad request: emailAuth.checkUsernameAvailable is sent without an authorization header");
  // A method outside the table is answered with 501, which tells a wrong name apart from wrong
  // arguments.
  EXPECT_EQ(failure("messenger", "noSuchMethod", RpcArgs()),
            "501 Unknown error, data: messenger.noSuchMethod is no method of the client and not "
            "served by the test server");
  // This call passes all checks of the table and fails in the method itself, so it comes back as a
  // typed exception without a status.
  EXPECT_EQ(failure("messenger", "getRoom", RpcArgs().add("roomId", 424242)),
            "typed RoomUnavailableException");
  EXPECT_EQ(failure("messenger", "presenceHeartbeat", RpcArgs()), "ok");
}

TEST_F(TestServerRoad, FaultsAreInjectedPerMethod) {
  const UserId bob = account("bob");
  account("ann");
  SignedIn ann = signIn("ann");
  const auto room = runSync(ann.client->messenger.createDirect(bob));
  // The last argument is the number of calls to fail. The loop uses up both, and the third call is
  // answered normally.
  server.dispatcher().failNext("messenger", "getRoom", Reply::empty(503), 2);
  for (int i = 0; i < 2; ++i) {
    // Caught by hand to read the status. ADD_FAILURE does not leave the loop, so the second call
    // is tried as well.
    try {
      runSync(ann.client->messenger.getRoom(room.id));
      ADD_FAILURE() << "no fault";
    } catch (const rpc::RpcClientException& e) {
      EXPECT_EQ(e.statusCode(), 503);
    }
  }
  EXPECT_EQ(runSync(ann.client->messenger.getRoom(room.id)).id, room.id);
  EXPECT_EQ(runSync(ann.client->messenger.createDirect(bob)).id, room.id)
      << "direct rooms are reused";

  // Unlike failNext this has no count and holds until clearFaults. The typed error reaches the
  // caller as the matching exception, just as a refusal by the model would.
  server.dispatcher().failAlways(
      "messenger", "sendMessage",
      Reply::typedError("WriteBannedException", Json{{"until", "9999-01-01T00:00:00.000Z"}}, 403));
  EXPECT_THROW(runSync(ann.client->messenger.sendMessage(room.id, "x", "m.text", "t1")),
               proto::WriteBannedException);
  EXPECT_THROW(runSync(ann.client->messenger.sendMessage(room.id, "x", "m.text", "t2")),
               proto::WriteBannedException);
  server.dispatcher().clearFaults();
  // The message goes through once the fault is gone, so the failed attempts changed nothing about
  // the room.
  EXPECT_NO_THROW(runSync(ann.client->messenger.sendMessage(room.id, "x", "m.text", "t3")));
}

TEST_F(TestServerRoad, MessagesAndRoomsPageNewestFirst) {
  const UserId bob = account("bob");
  const UserId cy = account("cyd");
  account("ann");
  SignedIn ann = signIn("ann");
  const UserId me = ann.session.messengerUserId;
  const std::int64_t first = server.model().addDirectRoom(me, bob);
  const std::int64_t second = server.model().addGroupRoom(me, "Second", {bob, cy});
  const std::int64_t third = server.model().addDirectRoom(me, cy);
  // The posts decide the order of the rooms, not their creation: five messages make the second
  // room active, then one more puts the first room ahead. The third has none and comes last,
  // although it was created last.
  for (int i = 1; i <= 5; ++i) server.model().postMessage(second, bob, "m" + std::to_string(i));
  server.model().postMessage(first, bob, "latest");

  auto bodies = [](const proto::MessengerMessageListPage& p) {
    std::string out;
    for (const auto& m : p.messages) out += m.body + " ";
    return out;
  };
  // Five messages in pages of two give m5 m4, then m3 m2, then m1. The first page has no token
  // towards newer messages and the last none towards older ones.
  auto p1 = runSync(ann.client->messenger.listMessages(second, std::nullopt, 2));
  EXPECT_EQ(bodies(p1), "m5 m4 ");
  EXPECT_FALSE(p1.prevToken);
  ASSERT_TRUE(p1.nextToken);
  auto p2 = runSync(ann.client->messenger.listMessages(second, p1.nextToken, 2));
  EXPECT_EQ(bodies(p2), "m3 m2 ");
  auto p3 = runSync(ann.client->messenger.listMessages(second, p2.nextToken, 2));
  EXPECT_EQ(bodies(p3), "m1 ");
  EXPECT_FALSE(p3.nextToken);
  ASSERT_TRUE(p3.prevToken);
  // Going back from the last page gives the page just before it, not the newest one.
  EXPECT_EQ(bodies(runSync(ann.client->messenger.listMessages(second, p3.prevToken, 2))), "m3 m2 ");
  // A token the server did not issue is a bad request, not an empty page.
  EXPECT_THROW(runSync(ann.client->messenger.listMessages(second, std::string("zz"), 2)),
               rpc::RpcBadRequestException);

  // Rooms by latest activity, two per page.
  auto page = runSync(ann.client->messenger.listRoomsPage(std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, 2, std::nullopt));
  ASSERT_EQ(page.rooms.size(), 2u);
  EXPECT_EQ(page.rooms[0].id, first);
  EXPECT_EQ(page.rooms[1].id, second);
  EXPECT_EQ(page.rooms[0].name, "User bob") << "a direct room is named after the peer";
  EXPECT_EQ(page.rooms[0].directPeerMessengerUserId, bob);
  // Three rooms at two per page leave one for the cursor, and the second page then ends the list.
  ASSERT_TRUE(page.nextCursor);
  auto rest = runSync(ann.client->messenger.listRoomsPage(std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, 2, page.nextCursor));
  ASSERT_EQ(rest.rooms.size(), 1u);
  EXPECT_EQ(rest.rooms[0].id, third);
  EXPECT_FALSE(rest.nextCursor);
  // Matches the room named "Second", so the search ignores case and accepts part of a name.
  auto found = runSync(ann.client->messenger.listRooms(
      std::nullopt, std::nullopt, std::string("SEC"), std::nullopt, 10, std::nullopt));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, second);

  // Strangers see nothing of the room.
  account("eve");
  SignedIn eve = signIn("eve");
  EXPECT_THROW(runSync(eve.client->messenger.getRoom(second)), proto::RoomUnavailableException);
  EXPECT_THROW(runSync(eve.client->messenger.listMessages(second, std::nullopt, 5)),
               proto::RoomUnavailableException);
  EXPECT_THROW(runSync(eve.client->messenger.sendMessage(second, "hi", "m.text", "e1")),
               proto::RoomUnavailableException);
  // A user cannot open a direct room with himself; this is refused like a peer that does not
  // exist.
  EXPECT_THROW(runSync(eve.client->messenger.createDirect(eve.session.messengerUserId)),
               proto::PeerUnavailableException);
}

TEST_F(TestServerRoad, RoomPagesOfAnySizeWalkEveryRoomOnceNewestFirst) {
  const UserId bob = account("bob");
  account("ann");
  SignedIn ann = signIn("ann");
  const UserId me = ann.session.messengerUserId;
  std::vector<std::int64_t> rooms;
  // Thirty rooms, so that the limits below cover pages of one, uneven last pages and a page larger
  // than the list.
  for (int i = 0; i < 30; ++i) {
    rooms.push_back(server.model().addGroupRoom(me, "G" + std::to_string(i), {bob}));
  }
  // Activity in an order of its own: every seventh room, round the list, gets a message.
  std::vector<std::int64_t> newestFirst;
  // Since 7 and 30 share no factor, the steps 0, 7, 14, 21, 28, 5 and so on reach all 30 rooms
  // once before they repeat.
  for (int i = 0, at = 0; i < 30; ++i, at = (at + 7) % 30) {
    // One millisecond apart, so that no two rooms share a time and the expected order is
    // unambiguous.
    server.model().advanceTime(1ms);
    server.model().postMessage(rooms[static_cast<std::size_t>(at)], bob, "m");
    // The room just written to is the newest, so it goes to the front.
    newestFirst.insert(newestFirst.begin(), rooms[static_cast<std::size_t>(at)]);
  }
  // With 7 the last page holds 2 rooms, with 29 it holds 1, with 30 the list fits exactly and with
  // 200 it is never filled.
  for (const std::int64_t limit : {1, 7, 29, 30, 200}) {
    std::vector<std::int64_t> walked;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      const auto page =
          server.model().listRoomsPage(me, RoomQuery{.limit = limit, .cursor = cursor});
      for (const auto& r : page.rooms) walked.push_back(r.id);
      cursor = page.nextCursor;
      // The smallest limit needs about 30 pages. A cursor that never ends fails here instead of
      // looping forever.
      ASSERT_LT(++pages, 40) << limit;
    } while (cursor);
    // One comparison covers order, gaps and duplicates.
    EXPECT_EQ(walked, newestFirst) << limit;
  }
}

TEST_F(TestServerRoad, SettingsChangeOnlyWhatIsGiven) {
  account("ann");
  SignedIn ann = signIn("ann");
  auto& m = ann.client->messenger;
  proto::NotificationSettings before = runSync(m.getNotificationSettings());
  EXPECT_TRUE(before.showMessagePreview);
  EXPECT_EQ(before.whoCanMessageMe, "everyone");
  // An empty optional leaves its setting as it is. Given here are the message preview,
  // discoverability and hidden presence; read receipts, who may write and the cards on a call must
  // come back unchanged.
  runSync(m.setNotificationSettings(false, std::nullopt, false, std::nullopt, std::nullopt, true));
  proto::NotificationSettings after = runSync(m.getNotificationSettings());
  EXPECT_FALSE(after.showMessagePreview);
  EXPECT_EQ(after.sendReadReceipts, before.sendReadReceipts);
  EXPECT_EQ(after.discoverable, false);
  EXPECT_EQ(after.whoCanMessageMe, "everyone");
  EXPECT_EQ(after.showCardsOnCall, before.showCardsOnCall);
  EXPECT_EQ(after.presenceHidden, true);
  // The value for who may write is checked against known words, and "friends" is not one of them.
  EXPECT_THROW(
      runSync(m.setNotificationSettings(true, std::nullopt, std::nullopt, std::string("friends"),
                                        std::nullopt, std::nullopt)),
      rpc::RpcBadRequestException);

  // A user who never chose a language has none; the server does not fill in a default.
  EXPECT_EQ(runSync(m.myUiLocale()), std::nullopt);
  runSync(m.setUiLocale("de"));
  EXPECT_EQ(runSync(m.myUiLocale()), "de");
}

TEST_F(TestServerRoad, AnnouncementsSeededByAdminListUnseenInOrder) {
  account("ann");
  account("bob");
  SignedIn ann = signIn("ann");
  auto& m = ann.client->messenger;
  EXPECT_TRUE(runSync(m.listAnnouncements()).empty());
  // The admin address finds the account by its e-mail in the query, with the @ encoded. The
  // announcements below are added to this base.
  const QString base = server.baseUrl() + u"admin/announce?email=ann%40example.test"_s;
  const Fetched first = httpGet(base + u"&kind=text&title=One&body=Hello"_s);
  ASSERT_EQ(first.error, QNetworkReply::NoError);
  // The link itself is encoded, so that its colon and slashes do not disturb the query. The check
  // below expects it decoded again.
  httpGet(base + u"&kind=link&title=Two&body=See&url=https%3A%2F%2Fexample.test%2F&severity=warning"_s);
  // Goes to another user and must not show up in the list read below, which therefore has 2
  // entries and not 3.
  httpGet(server.baseUrl() + u"admin/announce?email=bob%40example.test&title=Bob"_s);
  EXPECT_EQ(httpGet(server.baseUrl() + u"admin/announce?email=nobody%40example.test"_s).error,
            QNetworkReply::ContentNotFoundError);

  auto pending = runSync(m.listAnnouncements());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].title, "One");
  // No severity was given for the first announcement, so this is the default.
  EXPECT_EQ(pending[0].severity, "info");
  EXPECT_EQ(pending[1].url, "https://example.test/");
  EXPECT_EQ(pending[1].severity, "warning");
  // A seen announcement leaves the list, and the one after it moves to the front.
  runSync(m.markAnnouncementSeen(pending[0].id));
  pending = runSync(m.listAnnouncements());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].title, "Two");
  EXPECT_THROW(runSync(m.markAnnouncementSeen(999999)), rpc::RpcBadRequestException);
}

TEST_F(TestServerRoad, MessagesMentioningEveryoneAreMarked) {
  const UserId ann = account("ann");
  const UserId bob = account("bob");
  const auto room = server.model().addGroupRoom(ann, "Team", {bob});
  struct Case {
    const char* body;
    bool mentioned;
  };
  const Case cases[] = {{"@room lunch?", true}, {"ping @all", true}, {"mail @roomy", false},
                        {"a@room.test", false}, {"plain", false}};
  for (const auto& c : cases) {
    OutgoingMessage out;
    out.roomId = room;
    out.body = c.body;
    // Made from the body, so that each case has its own id. A repeated id would count as a resend
    // and give back the earlier message.
    out.clientTxnId = std::string("txn-") + c.body;
    EXPECT_EQ(server.model().sendMessage(ann, out).mentionedRoom, c.mentioned) << c.body;
  }
}

TEST_F(TestServerRoad, AttachmentsUploadAndDownloadOnTheSameServer) {
  const UserId bob = account("bob");
  account("ann");
  account("eve");
  SignedIn ann = signIn("ann");
  SignedIn bobIn = signIn("bob");
  SignedIn eve = signIn("eve");
  // Eight bytes with zeros among them. They merely begin like a picture, and the upload takes the
  // stated type without objecting.
  const proto::Bytes bytes{0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  proto::AttachmentRef ref =
      runSync(ann.client->messenger.uploadAttachment(bytes, "image/png", "dot.png"));
  EXPECT_EQ(ref.sizeBytes, 8);
  // The address has to start with the scheme: a search from position 0 gives 0 only then.
  EXPECT_EQ(ref.mxcUrl.rfind("mxc://", 0), 0u);

  proto::AttachmentUrl url = runSync(ann.client->messenger.getAttachmentUrl(ref.mxcUrl, false));
  EXPECT_EQ(url.contentType, "image/png");
  // The download address lies under the server's own base URL, so a client needs no second host.
  ASSERT_EQ(QString::fromStdString(url.url).left(server.baseUrl().size()), server.baseUrl());
  const Fetched file = httpGet(QString::fromStdString(url.url));
  EXPECT_EQ(file.error, QNetworkReply::NoError);
  // The length is given because the bytes contain a zero; without it the array would end after the
  // first four.
  EXPECT_EQ(file.body, QByteArray("\x89PNG\0\1\2\3", 8));
  EXPECT_EQ(file.contentType, u"image/png");
  // Moves one second past the lifetime of a download address. The stored file is not affected, as
  // the later downloads show.
  server.model().advanceTime(std::chrono::duration_cast<std::chrono::milliseconds>(
      server.model().options().mediaUrlLifetime + 1s));
  EXPECT_EQ(httpGet(QString::fromStdString(url.url)).error, QNetworkReply::ContentNotFoundError)
      << "download addresses expire";

  // Only the uploader, until the file is sent into a room; then that room's members too.
  EXPECT_THROW(runSync(bobIn.client->messenger.downloadAttachment(ref.mxcUrl)),
               proto::AttachmentAccessDeniedException);
  const auto room = runSync(ann.client->messenger.createDirect(bob));
  // The body may be empty because the message carries the file. Sending it is what opens the file
  // to the room's members.
  runSync(ann.client->messenger.sendMessage(room.id, "", "m.image", "a1", std::nullopt,
                                            std::nullopt, ref));
  proto::AttachmentBytes got = runSync(bobIn.client->messenger.downloadAttachment(ref.mxcUrl));
  EXPECT_EQ(got.bytes, bytes);
  EXPECT_EQ(got.contentType, "image/png");
  EXPECT_THROW(runSync(eve.client->messenger.getAttachmentUrl(ref.mxcUrl, true)),
               proto::AttachmentAccessDeniedException);

  // Twice the limit of 1024 bytes set by the fixture. The reason reports both numbers, so a client
  // can tell its user what would fit.
  EXPECT_EQ(reasonOf<proto::AttachmentRejectedException>(ann.client->messenger.uploadAttachment(
                proto::Bytes(2048, 1), "application/pdf", "big.pdf")),
            "AttachmentRejectedException(reason: AttachmentRejectReason.tooLarge, mimeType: "
            "application/pdf, filename: big.pdf, maxBytes: 1024, actualBytes: 2048)");
  proto::AttachmentRef doc =
      runSync(ann.client->messenger.uploadAttachment(proto::Bytes{1}, "application/pdf", "a.pdf"));
  // The uploader may read this file, so the failure is about the missing preview and not about
  // access.
  EXPECT_THROW(runSync(ann.client->messenger.getAttachmentUrl(doc.mxcUrl, true)),
               proto::ThumbnailUnavailableException);
}

// A picture is stored with its size, so that a preview keeps its shape; other bytes have none.
TEST_F(TestServerRoad, UploadedPicturesKeepTheirSize) {
  const UserId bob = account("bob");
  account("ann");
  SignedIn ann = signIn("ann");
  const auto room = runSync(ann.client->messenger.createDirect(bob));
  // Encodes a real picture of the given size, since the server takes the size from the bytes.
  const auto encoded = [](QSize size, const char* format) {
    const QByteArray data = qvtest::encodedPicture(size, format);
    return proto::Bytes(data.begin(), data.end());
  };
  // A size is stored only if the bytes are a readable picture and the stated type is a picture
  // type. The third case fails the first condition, the fourth the second.
  const struct {
    proto::Bytes bytes;
    std::string mime;
    std::optional<std::int64_t> width, height;
  } cases[] = {
      {encoded({64, 40}, "PNG"), "image/png", 64, 40},
      {encoded({30, 48}, "JPEG"), "image/jpeg", 30, 48},
      {proto::Bytes{0x89, 'P', 'N', 'G', 0, 1, 2, 3}, "image/png", std::nullopt, std::nullopt},
      {encoded({64, 40}, "PNG"), "application/octet-stream", std::nullopt, std::nullopt},
  };
  int txn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + ", " + std::to_string(c.bytes.size()) + " bytes");
    // A picture that came out too large would be refused for its length, and the test would no
    // longer be about sizes.
    ASSERT_LE(c.bytes.size(), 1024u) << "within the fixture's upload limit";
    const proto::AttachmentRef ref = runSync(ann.client->messenger.uploadAttachment(c.bytes, c.mime, "p"));
    EXPECT_EQ(ref.width, c.width);
    EXPECT_EQ(ref.height, c.height);
    // The message carries the stored sizes, also when the sender gave none.
    proto::AttachmentRef given = ref;
    // The sizes are removed from the copy only, so those in the listed message can come from
    // nowhere but the server.
    given.width.reset();
    given.height.reset();
    // The counter gives p1, p2 and so on. With one id for all, the later sends would count as
    // resends and store nothing.
    runSync(ann.client->messenger.sendMessage(room.id, "", "m.image", "p" + std::to_string(++txn), std::nullopt,
                                              std::nullopt, given));
    // A limit of 1 gives the newest message, which is the one just sent.
    const auto page = runSync(ann.client->messenger.listMessages(room.id, std::nullopt, 1));
    ASSERT_EQ(page.messages.size(), 1u);
    ASSERT_TRUE(page.messages[0].attachment);
    EXPECT_EQ(page.messages[0].attachment->width, c.width);
    EXPECT_EQ(page.messages[0].attachment->height, c.height);
  }
}

// The room's main timeline leaves a thread's replies out: they page under their root, they are
// not the room's last message and they count nothing unread in the room's row. A deleted last
// message gives way to the one before it.
TEST_F(TestServerRoad, ThreadRepliesAndDeletedMessagesStayOutOfTheTimelineAndThePreview) {
  const UserId bob = account("bob");
  account("ann");
  SignedIn ann = signIn("ann");
  SignedIn bobIn = signIn("bob");
  const UserId me = ann.session.messengerUserId;
  const std::int64_t room = server.model().addGroupRoom(me, "Team", {bob});
  const std::string root = server.model().postMessage(room, bob, "root").matrixEventId;
  // The clock is moved between posts so that each has a time of its own and the order is certain.
  server.model().advanceTime(1s);
  const auto main = server.model().postMessage(room, bob, "main");
  for (int i = 1; i <= 3; ++i) {
    server.model().advanceTime(1s);
    // The root's event id as the last argument makes this a reply in its thread; without it the
    // message would be in the main timeline.
    runSync(bobIn.client->messenger.sendMessage(room, "reply " + std::to_string(i), "m.text",
                                                "r" + std::to_string(i), root));
  }
  server.model().advanceTime(1s);
  runSync(ann.client->messenger.sendMessage(room, "my reply", "m.text", "mine", root));

  auto bodies = [](const proto::MessengerMessageListPage& p) {
    std::string out;
    for (const auto& m : p.messages) out += m.body + ";";
    return out;
  };
  // Four replies are newer than "main", yet it comes first. A limit of 1 also shows that the
  // replies do not use up places on a page.
  const auto first = runSync(ann.client->messenger.listMessages(room, std::nullopt, 1));
  EXPECT_EQ(bodies(first), "main;");
  ASSERT_TRUE(first.nextToken);
  const auto older = runSync(ann.client->messenger.listMessages(room, first.nextToken, 5));
  // Up to five were asked for and only the root is left, so there is no further token.
  EXPECT_EQ(bodies(older), "root;");
  EXPECT_FALSE(older.nextToken);
  EXPECT_EQ(bodies(runSync(ann.client->messenger.listMessages(room, older.prevToken, 5))), "main;");
  // The thread lists its replies newest first, from all senders, and does not repeat the root.
  EXPECT_EQ(bodies(runSync(ann.client->messenger.listThreadMessages(room, root, std::nullopt))),
            "my reply;reply 3;reply 2;reply 1;");

  // Fetches the list again at each call, so it shows the state after the step before it. A missing
  // room is recorded as a failure, and an empty summary lets the test go on.
  const auto row = [&] {
    for (const auto& r : runSync(ann.client->messenger.listRooms(std::nullopt, std::nullopt, std::nullopt,
                                                                 std::nullopt, 20, std::nullopt)))
      if (r.id == room) return r;
    ADD_FAILURE() << "the room is not listed";
    return proto::RoomSummary{};
  };
  EXPECT_EQ(row().lastMessagePreview, "main");
  // The time belongs to the same message as the preview; the newer replies do not move it.
  EXPECT_EQ(row().lastMessageAt, main.serverTimestamp);
  EXPECT_EQ(row().unreadCount, 2) << "root and main; the replies are read in their thread";
  const auto details = runSync(ann.client->messenger.getRoom(room));
  EXPECT_EQ(details.lastMessagePreview, "main");
  EXPECT_EQ(details.unreadCount, 2);
  // Reading the newest message of the timeline leaves nothing unread.
  runSync(ann.client->messenger.markRead(room, main.matrixEventId));
  // Marking the newer message read covers the root as well, which was posted before it.
  EXPECT_EQ(row().unreadCount, 0);

  // Its last message deleted, the room shows the one before; with none left, that it was deleted.
  runSync(bobIn.client->messenger.deleteMessage(room, main.matrixEventId));
  EXPECT_EQ(row().lastMessagePreview, "root");
  EXPECT_EQ(runSync(ann.client->messenger.getRoom(room)).lastMessagePreview, "root");
  runSync(bobIn.client->messenger.deleteMessage(room, root));
  // With both messages of the timeline deleted, the replies still do not step in; the row shows a
  // fixed text and keeps a time.
  EXPECT_EQ(row().lastMessagePreview, "Message deleted");
  EXPECT_TRUE(row().lastMessageAt);
}

TEST_F(TestServerRoad, PresenceKeepsTheLastReportPerUser) {
  const UserId bob = account("bob");
  account("ann");
  SignedIn ann = signIn("ann");
  const UserId me = ann.session.messengerUserId;
  const std::int64_t room = server.model().addDirectRoom(me, bob);
  // No report so far means no value, which differs from a report of being in the background.
  EXPECT_FALSE(server.model().presence(me));

  const auto before = server.model().now();
  runSync(ann.client->messenger.setPresence(room, true));
  auto first = server.model().presence(me);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messengerUserId, me);
  EXPECT_EQ(first->currentRoomId, room);
  EXPECT_TRUE(first->foreground);
  // Compared with "at least" because the model's clock may have moved on between the two readings.
  EXPECT_GE(first->lastSeenAt.micros, before.micros);

  server.model().advanceTime(10min);
  runSync(ann.client->messenger.setPresence(std::nullopt, false));
  auto second = server.model().presence(me);
  ASSERT_TRUE(second);
  // A report replaces the one before it as a whole: without a room the earlier room is cleared,
  // not kept.
  EXPECT_EQ(second->currentRoomId, std::nullopt);
  EXPECT_FALSE(second->foreground);
  // Ten minutes are 600,000,000 microseconds, the unit of these time stamps.
  EXPECT_GE(second->lastSeenAt.micros - first->lastSeenAt.micros,
            std::chrono::microseconds(10min).count());
  EXPECT_FALSE(server.model().presence(bob));
}

TEST_F(TestServerRoad, DeliveryIsRecordedOnceForVisibleMessagesOnly) {
  const UserId bob = account("bob");
  const UserId eve = account("eve");
  account("ann");
  SignedIn ann = signIn("ann");
  SignedIn bobIn = signIn("bob");
  const UserId me = ann.session.messengerUserId;
  const auto room = runSync(ann.client->messenger.createDirect(bob));
  const auto one = runSync(ann.client->messenger.sendMessage(room.id, "one", "m.text", "t1"));
  const auto two = runSync(ann.client->messenger.sendMessage(room.id, "two", "m.text", "t2"));
  // Bob is not in this room, so the message posted there has a real event id that he may not
  // confirm.
  const std::int64_t elsewhere = server.model().addDirectRoom(me, eve);
  const auto hidden = server.model().postMessage(elsewhere, eve, "not for bob");

  // The invisible and the unknown event are passed over without failing the call, and the two
  // others are still recorded. They keep the order of the report, not the order in which they were
  // sent.
  runSync(bobIn.client->messenger.confirmDelivery(
      {two.matrixEventId, hidden.matrixEventId, "$unknown:kiv.local", one.matrixEventId}));
  // The second confirmation of the same event adds nothing.
  runSync(bobIn.client->messenger.confirmDelivery({one.matrixEventId}));
  EXPECT_EQ(server.model().deliveredEventIds(bob),
            (std::vector<std::string>{two.matrixEventId, one.matrixEventId}));
  EXPECT_TRUE(server.model().deliveredEventIds(me).empty());
  // An empty report is accepted.
  runSync(bobIn.client->messenger.confirmDelivery({}));

  // Transaction counts: a resend stores nothing; the same id from another sender is its own.
  runSync(ann.client->messenger.sendMessage(room.id, "one", "m.text", "t1"));
  EXPECT_EQ(server.model().messagesWithClientTxnId("t1"), 1u);
  // Transaction ids belong to their sender, so the same id from Bob stores a message of its own
  // and the count goes from 1 to 2.
  runSync(bobIn.client->messenger.sendMessage(room.id, "mine", "m.text", "t1"));
  EXPECT_EQ(server.model().messagesWithClientTxnId("t1"), 2u);
  EXPECT_EQ(server.model().messagesWithClientTxnId("t1", room.id), 2u);
  // The optional room narrows the count; the other room has no message with this id.
  EXPECT_EQ(server.model().messagesWithClientTxnId("t1", elsewhere), 0u);
  EXPECT_EQ(server.model().messagesWithClientTxnId("t3"), 0u);
}

TEST_F(TestServerRoad, DemoSeedSignsIn) {
  DemoSeed demo = server.seedDemo();
  EXPECT_EQ(demo.contacts.size(), 3u);
  auto pre = client();
  auto ctx =
      runSync(pre->emailAuth.signIn(demo.demo.email, demo.demo.password, kDesktop, "box", "1"));
  auto session = runSync(pre->messenger.session(ctx));
  pre->setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + session.sessionToken));
  auto rooms = runSync(pre->messenger.listRooms(std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, 20, std::nullopt));
  EXPECT_EQ(rooms.size(), 3u);
  EXPECT_EQ(runSync(pre->messenger.listKnownContacts()).size(), 3u);
  // A second server is seeded only to compare passwords. It is never asked over the network, so it
  // does not listen.
  TestServer other(options());
  EXPECT_NE(other.seedDemo().demo.password, demo.demo.password) << "no built-in password";
}

// Looks for one character from U+0400 to U+04FF. Characters in this range take a single QChar
// each, so no pairs have to be joined. An empty text gives false.
bool hasCyrillic(const std::string& text) {
  for (const QChar c : QString::fromStdString(text)) {
    if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
  }
  return false;
}

// The answer words a CRM proposal asks for are the protocol's in every language.
std::string withoutAnswerWords(std::string text) {
  // The words are removed together with their quotation marks. The same words without the marks
  // stay in the text and still count as Cyrillic.
  for (const std::string word : {"«да»", "«нет»"}) {
    // The search starts afresh after each removal and ends because the text gets shorter every
    // time.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word)) text.erase(at, word.size());
  }
  return text;
}

// The program as a newcomer starts it: its address, the demo's sign-in, and a summary that
// counts what the demo account then sees. The demo speaks the interface's first language
// (English) throughout, the chat list's previews included, save the words a CRM proposal asks
// as its answers; an unread count never promises more replies than a thread holds, and no
// seeded message is blank.
TEST(TestServerProgram, PrintsItsAddressTheDemoSignInAndWhatTheDemoHolds) {
  QProcess program;
  // Port 0 lets the system pick a free one, so the test has to read the real address from the
  // program's output.
  program.start(QStringLiteral(QV_TESTSERVER_PROGRAM),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"),
                 QStringLiteral("demo"), QStringLiteral("--password-iterations"),
                 QStringLiteral("1000")});
  ASSERT_TRUE(program.waitForStarted(10'000));
  // Output arrives in pieces and is gathered until the closing words appear. The wait also ends
  // after 30 seconds of silence or when the program exits, and the checks below then print what
  // came.
  QByteArray out;
  while (!out.contains("Stop with") && program.waitForReadyRead(30'000)) out += program.readAll();
  const QList<QByteArray> lines = out.split('\n');
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines[0].startsWith("http://127.0.0.1:")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith("/"));
  EXPECT_TRUE(out.contains("e-mail:   demo@quorvale.test")) << out.toStdString();
  QByteArray password;
  std::optional<std::array<std::size_t, 4>> printed;  // chats, people, tickets, tasks
  for (const QByteArray& line : lines) {
    // The label with its two leading spaces and the one after the colon is 12 characters long; the
    // rest of the line is the password.
    if (line.startsWith("  password: ")) password = line.mid(12).trimmed();
    // The number of deals is matched but not captured, so the four groups are chats, people,
    // tickets and tasks in that order.
    const QRegularExpression summary(QStringLiteral(
        "^Demo account: (\\d+) chats, (\\d+) people, CRM with \\d+ deals, (\\d+) support tickets and (\\d+) tasks\\.$"));
    const auto m = summary.match(QString::fromUtf8(line.trimmed()));
    if (m.hasMatch()) {
      printed = std::array<std::size_t, 4>{m.captured(1).toULong(), m.captured(2).toULong(), m.captured(3).toULong(),
                                           m.captured(4).toULong()};
    }
  }
  ASSERT_FALSE(password.isEmpty()) << out.toStdString();
  ASSERT_TRUE(printed.has_value()) << out.toStdString();

  // The client is built from the printed address and signs in with the printed password, so the
  // output alone is enough to get in.
  Client client(ClientOptions{.connectionTimeout = 8s, .baseUrl = QString::fromUtf8(lines[0].trimmed())});
  const auto ctx = runSync(client.emailAuth.signIn("demo@quorvale.test", password.toStdString(), kDesktop, "box", "1.0"));
  const auto session = runSync(client.messenger.session(ctx));
  client.setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + session.sessionToken));

  std::vector<proto::RoomSummary> rooms;
  std::optional<std::string> cursor;
  // Follows the cursor to its end, because the summary counts all chats and not just the first
  // page.
  do {
    auto page = runSync(client.messenger.listRoomsPage(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 200,
                                                       cursor));
    rooms.insert(rooms.end(), page.rooms.begin(), page.rooms.end());
    cursor = page.nextCursor;
  } while (cursor);
  EXPECT_EQ(rooms.size(), (*printed)[0]);
  EXPECT_EQ(runSync(client.messenger.listKnownContacts()).size(), (*printed)[1]);
  for (const auto& r : rooms) {
    SCOPED_TRACE(r.name.value_or("<no name>"));
    EXPECT_FALSE(hasCyrillic(r.name.value_or("")));
    const std::string preview = r.lastMessagePreview.value_or("");
    EXPECT_FALSE(hasCyrillic(withoutAnswerWords(preview))) << preview;
    // A room with messages says what its last one was; its main timeline holds no thread's
    // replies (they list under their root), so none of them is the preview either.
    if (r.lastMessageAt) {
      EXPECT_NE(QString::fromStdString(preview).trimmed(), QString());
    }
    const auto page = runSync(client.messenger.listMessages(r.id, std::nullopt, 50));
    for (const auto& m : page.messages) {
      EXPECT_FALSE(m.threadId) << m.body;
    }
    // Compared only if the newest message still stands. After a deletion the row shows an earlier
    // message, and the times may differ.
    if (!page.messages.empty() && !page.messages.front().deletedAt) {
      EXPECT_EQ(r.lastMessageAt, page.messages.front().serverTimestamp) << preview;
    }
  }

  const auto tickets = runSync(client.messenger.listMyTickets());
  const auto tasks = runSync(client.messenger.listMyTasks("all"));
  EXPECT_EQ(tickets.size(), (*printed)[2]);
  EXPECT_EQ(tasks.size(), (*printed)[3]);
  // Holds only the rooms of tasks, each once, so that a room with several tasks is read a single
  // time below.
  std::set<std::int64_t> taskRooms;
  for (const auto* list : {&tickets, &tasks}) {
    for (const auto& t : *list) {
      SCOPED_TRACE(t.title.value_or("") + " / " + t.taskTitle.value_or("") + " / " + t.lastEventPreview.value_or(""));
      EXPECT_FALSE(hasCyrillic(t.title.value_or("") + t.taskTitle.value_or("") + t.lastEventPreview.value_or("")));
      // Stays 0 for an entry without a thread, which then may not report anything unread.
      std::size_t replies = 0;
      if (t.threadRootEventId) {
        for (const auto& m : runSync(client.messenger.listThreadMessages(t.roomId, *t.threadRootEventId, std::nullopt))
                                 .messages) {
          // The root is not a reply, so it must not count even if the thread lists it.
          if (m.matrixEventId != *t.threadRootEventId) ++replies;
        }
      }
      // A negative count would turn into a huge number through the cast and fail here as well.
      EXPECT_LE(static_cast<std::size_t>(t.unreadCount), replies);
      if (list == &tasks) taskRooms.insert(t.roomId);
    }
  }
  for (const std::int64_t room : taskRooms) {
    // Looks at up to 50 of the newest messages in each of these rooms.
    for (const auto& m : runSync(client.messenger.listMessages(room, std::nullopt, 50)).messages) {
      EXPECT_NE(QString::fromStdString(m.body).trimmed(), QString()) << "a blank message in room " << room;
    }
  }
  // The program runs until it is stopped. Waiting for its end keeps the process from outliving the
  // test.
  program.kill();
  program.waitForFinished(10'000);
}

}  // namespace
}  // namespace kiv::testserver

namespace kiv::testserver {
namespace {

// Wraps the stream's next() in a task, the form that runSync takes. The stream is held by
// reference and must outlive the task. An empty result means that the stream has ended, while a
// broken one throws.
QCoro::Task<std::optional<proto::MessengerEvent>> nextEvent(
    async::Stream<proto::MessengerEvent>& stream) {
  auto next = co_await stream.next();
  co_return next;
}

// After a cancel: the client's opens have all finished, the server has seen every stream end,
// and the resumptions that this queued have run.
bool streamsSettled(Client& client, TestServer& server) {
  return async::testing::settle([&] {
    // A null pointer means that there is nothing to wait for on the client's side; the server's
    // streams are still checked.
    const auto* streams = client.rpc().methodStreams();
    if (streams && (streams->pendingOpenCount() != 0 || streams->streamCount() != 0)) return false;
    // The server keeps a handle for each stream it was ever asked for, so the state is tested and
    // not the number.
    for (const auto& s : server.http().ws().streams()) {
      if (s->isOpen()) return false;
    }
    return true;
  });
}

// The echo arrives on the user's real event stream over WebSocket, with the sender's
// transaction id, and a resend publishes nothing further.
TEST(TestServerStream, SentMessageEchoesOnTheSendersEventStream) {
  TestServerOptions o;
  o.model.passwordIterations = 1000;
  TestServer server(o);
  ASSERT_TRUE(server.listen());
  server.model().createAccount("eve@example.test", "password-eve", "eve", "Eve", true);

  Client client(ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  auto ctx = runSync(client.emailAuth.signIn("eve@example.test", "password-eve", kDesktop, "box",
                                             "1.0"));
  auto session = runSync(client.messenger.session(ctx));
  client.setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + session.sessionToken));

  std::vector<std::string> names;
  // Subscribes to all event types, so the stream also brings events other than the echo.
  for (auto v : proto::allValues<proto::MessengerEventType>()) names.emplace_back(proto::enumName(v));
  auto stream = client.rpc().callStreamingEndpoint<proto::MessengerEvent>(
      "messenger", "userEventStream", rpc::EndpointMessenger::userEventStreamArgs(names));
  // The room and the messages come only after the server has opened the stream, so that their
  // events have a stream to go to.
  ASSERT_TRUE(async::testing::runUntil([&] {
    auto s = server.http().ws().lastStream("messenger", "userEventStream");
    return s && s->isOpen();
  }));

  const UserId bob =
      server.model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
  auto room = runSync(client.messenger.createGroup("Trip", {bob}, std::nullopt));
  runSync(client.messenger.sendMessage(room.id, "note to self", "m.text", "txn-echo"));
  // Sent twice under one transaction id; the last check finds a single stored message.
  runSync(client.messenger.sendMessage(room.id, "note to self", "m.text", "txn-echo"));

  std::vector<proto::MessengerEvent> created;
  // Bounded: a stream that never brings the echo fails here rather than at the test limit.
  for (int seen = 0; created.empty() && seen < 50; ++seen) {
    auto next = runSync(nextEvent(stream));
    ASSERT_TRUE(next.has_value());
    // Other events, such as the one for the new room, may come first and are passed over.
    if (next->eventType == proto::MessengerEventType::messageCreated) created.push_back(*next);
  }
  ASSERT_FALSE(created.empty()) << "no messageCreated among the first 50 events";
  EXPECT_EQ(created[0].message->clientTxnId, "txn-echo");
  EXPECT_EQ(server.model().messageCount(room.id), 1u);
  stream.cancel();
  EXPECT_TRUE(streamsSettled(client, server));
}


// The count covers all streams asked for so far, ended ones included, so a second stream is
// awaited with 2. It must be at least 1, since back() needs an element.
bool openedStreams(TestServer& server, std::size_t count) {
  const auto& streams = server.http().ws().streams();
  return streams.size() == count && streams.back()->isOpen();
}

// "Unreachable, then back": open connections break, new ones are refused, and the same
// address serves the same state again afterwards.
TEST(TestServerStream, RefusedConnectionsFailUntilAcceptedAgainOnTheSamePort) {
  TestServerOptions o;
  o.model.passwordIterations = 1000;
  TestServer server(o);
  ASSERT_TRUE(server.listen());
  server.model().createAccount("eve@example.test", "password-eve", "eve", "Eve", true);
  const QString base = server.baseUrl();

  Client client(ClientOptions{.connectionTimeout = 8s, .baseUrl = base});
  auto ctx = runSync(client.emailAuth.signIn("eve@example.test", "password-eve", kDesktop, "box",
                                             "1.0"));
  auto session = runSync(client.messenger.session(ctx));
  client.setAuthKeyProvider(std::make_shared<StaticProvider>("Bearer " + session.sessionToken));
  const std::vector<std::string> names{"heartbeat"};
  auto stream = client.rpc().callStreamingEndpoint<proto::MessengerEvent>(
      "messenger", "userEventStream", rpc::EndpointMessenger::userEventStreamArgs(names));
  ASSERT_TRUE(async::testing::runUntil([&] { return openedStreams(server, 1); }));
  runSync(client.messenger.presenceHeartbeat());  // a keep-alive HTTP connection now exists

  server.refuseConnections();
  EXPECT_FALSE(server.isAcceptingConnections());
  EXPECT_EQ(server.baseUrl(), base);
  // The reader gets an exception and not a normal end, so a client can tell a broken connection
  // from a finished stream.
  EXPECT_THROW(runSync(nextEvent(stream)), rpc::MethodStreamError);
  EXPECT_EQ(server.http().ws().openConnectionCount(), 0);
  // Gives "answered", the status as text, or "other: " with the message. A status of -1 stands for
  // a call that got no HTTP answer.
  auto statusOf = [](QCoro::Task<void> call) {
    try {
      runSync(std::move(call));
      return std::string("answered");
    } catch (const rpc::RpcClientException& e) {
      return std::to_string(e.statusCode());
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  };
  EXPECT_EQ(statusOf(client.messenger.presenceHeartbeat()), "-1") << "the kept connection";
  // A fresh client has no connection to reuse, so this covers the opening of a new one. The chosen
  // call needs no session.
  Client fresh(ClientOptions{.connectionTimeout = 8s, .baseUrl = base});
  EXPECT_EQ(statusOf(fresh.emailAuth.resendVerification("x")), "-1") << "a new connection";

  ASSERT_TRUE(server.acceptConnections());
  EXPECT_TRUE(server.isAcceptingConnections());
  EXPECT_EQ(server.baseUrl(), base);
  // The token from before the outage still works: refusing connections did not touch the model.
  EXPECT_EQ(statusOf(client.messenger.presenceHeartbeat()), "answered") << "same session";
  // The broken stream does not come back by itself. The client opens a new one, the second in the
  // server's record.
  auto again = client.rpc().callStreamingEndpoint<proto::MessengerEvent>(
      "messenger", "userEventStream", rpc::EndpointMessenger::userEventStreamArgs(names));
  EXPECT_TRUE(async::testing::runUntil([&] { return openedStreams(server, 2); }));
  again.cancel();
  stream.cancel();
  EXPECT_TRUE(streamsSettled(client, server));
}

}  // namespace
}  // namespace kiv::testserver
