// One-to-one calls end to end: real clients and event buses against the loopback test server,
// linked fake media. A caller, a callee signed in on two devices and a second caller.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "async/testing.h"
#include "calls/call_controller.h"
#include "calls/kiv_messenger_calls.h"
#include "kiv_messenger/tests/server_test_support.h"
#include "kiv_messenger/tests/runtime_test_support.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "kiv_messenger_calls/tests/calls_session_support.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "protocol/errors/peer_unavailable_exception.h"
#include "protocol/errors/room_unavailable_exception.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::runUntil;
using namespace std::chrono_literals;
using namespace call;
using testserver::TestServer;

// Drives complete calls between signed-in devices and checks both the controllers' states and what
// the server recorded. A Device adds controller access to a CallsSession; the fixture owns one
// server and one fake media network, and start() puts each device's adapter on that network.
// Signalling travels through the server while media links up inside the shared network, so the
// tests wait for states with runUntil instead of assuming an order. Event streams must be open
// before a call is placed, and the runtimes are disposed while the fixture's server still exists.
struct Device : CallsSession {
  std::shared_ptr<CallController> calls() const {
    return KivMessengerCalls::callControllerOf(feature);
  }
  // The reference is reached through a temporary shared_ptr, so another owner has to keep the
  // controller alive for as long as the state is read.
  const CallState& state() const { return calls()->state(); }
};

class CallsServerTest : public ::testing::Test {
 protected:
  CallsServerTest() : server(quickPasswords()) {
    // Set before any session starts, so ICE resolution has a STUN entry to offer; the second test
    // counts it as the one server left when the TURN answer cannot be decoded.
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  }

  // The factory copies the shared_ptr to the fixture's network, so every device started here gets
  // an adapter on the same network; with a network each, the two ends could not connect.
  void start(Device& d, const char* email, const char* password) {
    startCallsSession(server, d, email, password,
                      [net = network](std::shared_ptr<ErrorReporter>, async::Scheduler&) {
                        return std::make_shared<FakeWebRtcAdapter>(net);
                      });
  }

  int openStreams() { return openEventStreams(server); }

  TestServer server;
  std::shared_ptr<FakeMediaNetwork> network = std::make_shared<FakeMediaNetwork>();
};

// Reads the state anew on each call, which lets runUntil poll it.
template <class S>
bool is(const Device& d) {
  return std::holds_alternative<S>(d.state());
}

TEST_F(CallsServerTest, CallerAndTwoCalleeDevicesAndABusySecondCaller) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const auto cid = model.createAccount("cid@example.test", "password-cid", "cid", "Cid", true);
  // Bob has a separate direct room with each caller, so the second call reaches him through a
  // different room than the one he is talking in.
  const std::int64_t annBob = model.createDirect(ann.userId, bob.userId).id;
  const std::int64_t cidBob = model.createDirect(cid.userId, bob.userId).id;
  model.setTurnCredentials({{"turn:127.0.0.1:3478"}, "turn-user", "turn-secret", 600});

  Device caller, bob1, bob2, second;
  start(caller, "ann@example.test", "password-ann");
  start(bob1, "bob@example.test", "password-bob");
  start(bob2, "bob@example.test", "password-bob");
  start(second, "cid@example.test", "password-cid");
  // Bob's two sessions count separately, hence four streams for three accounts. Waiting here makes
  // sure the invite can be pushed to both of his devices.
  ASSERT_TRUE(runUntil([&] { return openStreams() == 4; }));
  EXPECT_NE(bob1.calls()->partyId(), bob2.calls()->partyId());

  // Both devices ring; the caller's own sessions hear nothing of it.
  auto placing = async::testing::capture(caller.calls()->startCall("Bob", bob.userId, annBob));
  ASSERT_TRUE(runUntil([&] { return is<CallIncomingRinging>(bob1) && is<CallIncomingRinging>(bob2); }));
  ASSERT_TRUE(runUntil([&] { return placing->done; }));
  EXPECT_FALSE(placing->error);
  // std::get throws unless the caller is in outgoing ringing, so this follows the finished
  // startCall. The id is kept to match the end states and the history rows below.
  const std::string callId = std::get<CallOutgoingRinging>(caller.state()).callId;
  EXPECT_TRUE(std::get<CallOutgoingRinging>(caller.state()).inviteSent);
  EXPECT_TRUE(std::get<CallIncomingRinging>(bob1.state()).callerMatrixUserId);
  EXPECT_TRUE(is<CallIdle>(caller) || is<CallOutgoingRinging>(caller));
  EXPECT_TRUE(caller.feature->isBusy());

  // One answers; the caller picks it and the other device ends as answered elsewhere.
  auto accepting = async::testing::capture(bob1.calls()->accept());
  // Accepting is confirmed by the states on both ends; the other device is awaited separately
  // because its end may arrive later.
  ASSERT_TRUE(runUntil([&] { return is<CallConnected>(caller) && is<CallConnected>(bob1); }));
  ASSERT_TRUE(runUntil([&] { return is<CallEnded>(bob2); }));
  EXPECT_EQ(bob2.state(), CallState(CallEnded{CallEndReason::answeredElsewhere, callId}));

  // A second caller while Bob talks: Bob's busy device rejects it.
  auto secondPlacing = async::testing::capture(second.calls()->startCall(std::nullopt, std::nullopt, cidBob));
  // The second caller sees a plain remote hang-up, while the history below stores the same call as
  // declined. Checking the first pair afterwards shows that the rejection left the running call
  // alone.
  ASSERT_TRUE(runUntil([&] { return is<CallEnded>(second); }));
  EXPECT_EQ(std::get<CallEnded>(second.state()).reason, CallEndReason::remoteHangup);
  EXPECT_TRUE(is<CallConnected>(bob1));
  EXPECT_TRUE(is<CallConnected>(caller));

  // A hang-up ends both sides.
  auto hanging = async::testing::capture(caller.calls()->hangup());
  // Bob's end and the completion of the caller's own hang-up can come in either order, so both are
  // awaited before the states are compared.
  ASSERT_TRUE(runUntil([&] { return is<CallEnded>(bob1) && hanging->done; }));
  EXPECT_EQ(caller.state(), CallState(CallEnded{CallEndReason::localHangup, callId}));
  EXPECT_EQ(bob1.state(), CallState(CallEnded{CallEndReason::remoteHangup, callId}));
  EXPECT_FALSE(caller.feature->isBusy());

  // The history as both parties see it, newest first.
  const auto annRows = model.callHistory(ann.userId, 100);
  ASSERT_EQ(annRows.size(), 1u);
  EXPECT_EQ(annRows[0].callId, callId);
  EXPECT_EQ(annRows[0].status, proto::CallStatus::completed);
  // These are optional values; the check asks that they are present, not what they hold.
  EXPECT_TRUE(annRows[0].answeredAt && annRows[0].endedAt && annRows[0].durationSeconds);
  const auto bobRows = model.callHistory(bob.userId, 100);
  // Bob took part in both calls and Ann in one, so he has two rows. Cid's later call comes first.
  ASSERT_EQ(bobRows.size(), 2u);
  EXPECT_EQ(bobRows[0].callerMessengerUserId, cid.userId);
  EXPECT_EQ(bobRows[0].status, proto::CallStatus::declined);
  EXPECT_EQ(bobRows[1].callId, callId);

  // No TURN secret reached any report.
  for (Device* d : {&caller, &bob1, &bob2, &second}) {
    for (const auto& e : d->reporter->entries) {
      EXPECT_EQ(e.text.find("turn-secret"), std::string::npos) << e.text;
      for (const auto& [k, v] : e.tags) EXPECT_EQ(v.find("turn-secret"), std::string::npos) << v;
    }
  }
  // Each disposal is awaited here, before the local devices and then the fixture's server are
  // destroyed.
  for (Device* d : {&caller, &bob1, &bob2, &second}) finish(d->runtime->dispose());
  async::testing::settle([] { return true; });
}

TEST_F(CallsServerTest, SignallingRulesOfTheServerAndCredentialsKeptOutOfReports) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const auto cid = model.createAccount("cid@example.test", "password-cid", "cid", "Cid", true);
  const std::int64_t annBob = model.createDirect(ann.userId, bob.userId).id;
  // Ann is not a member of this room, which is what makes her signalling in it fail.
  const std::int64_t bobCid = model.createDirect(bob.userId, cid.userId).id;
  Device caller, callee;
  start(caller, "ann@example.test", "password-ann");
  start(callee, "bob@example.test", "password-bob");
  ASSERT_TRUE(runUntil([&] { return openStreams() == 2; }));

  MessengerCallsContext context;
  context.client = caller.runtime->sharedClient();
  // The lambda holds a raw runtime pointer, so the RPC object may be used only while the caller's
  // runtime exists. Going through it directly sends events that no controller state would allow.
  context.sessionManager = [rt = caller.runtime.get()] { return rt->sessionManager(); };
  auto rpc = std::make_shared<ClientCallRpc>(context);

  // Only members signal in a room.
  EXPECT_TRUE((failureOf<proto::RoomUnavailableException>(
      rpc->sendCallEvent("x", proto::CallEventType::hangup, "p", bobCid, {}))));

  // A failing server that echoes the request: the description (ICE passwords, addresses)
  // never reaches the error text.
  const std::string sdp = "v=0\r\na=ice-pwd:Echoed-Ice-Password-123\r\n";
  // Arms a failure for the next sendCallEvent, so it has to come right before the invite. The
  // reply carries a harmless reason and a detail that repeats the description.
  server.dispatcher().failNext(
      "messenger", "sendCallEvent",
      testserver::Reply::typedError("StickerRejectedException",
                                    {{"reason", "bad call event"}, {"detail", "sdp=" + sdp}}, 400));
  auto echoed = async::testing::capture(
      rpc->sendCallEvent("x", proto::CallEventType::invite, "p", annBob, {.sdp = sdp}));
  ASSERT_TRUE(runUntil([&] { return echoed->done; }));
  ASSERT_TRUE(echoed->error);
  try {
    std::rethrow_exception(echoed->error);
  } catch (const std::exception& e) {
    // Both halves matter: the detail must be dropped, yet the reason must survive so that the
    // error stays useful.
    EXPECT_EQ(std::string(e.what()).find("Echoed-Ice-Password"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("bad call event"), std::string::npos) << e.what();
  }

  // An undecodable TURN answer: STUN only, one report, and its cause quotes no credential.
  model.setTurnCredentials({{"turn:127.0.0.1:3478"}, "turn-user-77", "turn-secret-99", 600});
  model.setTurnUndecodable(true);
  const IceServerList servers = finish(resolveIceServers(rpc, caller.reporter));
  EXPECT_EQ(servers.size(), 1u);
  // One entry in total also shows that the two failed sends above reported nothing here. TURN
  // answers stay undecodable for the calls that follow, so the count is taken now.
  ASSERT_EQ(caller.reporter->entries.size(), 1u);
  const std::string cause = caller.reporter->entries[0].tags.at("turn.cause");
  EXPECT_EQ(cause.find("turn-user-77"), std::string::npos) << cause;
  EXPECT_EQ(cause.find("turn-secret-99"), std::string::npos) << cause;
  // QString counts UTF-16 units, so the limit of 190 is measured in those and not in UTF-8 bytes.
  EXPECT_LE(QString::fromStdString(cause).size(), 190);

  // An unreachable peer: the invite fails and the call ends without a hang-up.
  model.setReachable(bob.userId, false);
  finish(caller.calls()->startCall(std::nullopt, std::nullopt, annBob));
  EXPECT_EQ(std::get<CallEnded>(caller.state()).reason, CallEndReason::peerUnavailable);
  // Restored because the invites below go to Bob again.
  model.setReachable(bob.userId, true);

  // Invites without a lifetime, stale invites and malformed records pushed raw.
  std::vector<proto::MessengerEvent> heard;
  // Listening starts before the invite so that heard.back() is that invite; the lambda refers to
  // the local vector and is cancelled before the runtimes go.
  auto listening = callee.runtime->eventBus().events().listen(
      [&](const proto::MessengerEvent& e) { heard.push_back(e); });
  model.setCallLifetime(std::nullopt);
  finish(rpc->sendCallEvent("c-1", proto::CallEventType::invite, "p-1", annBob,
                            {.sdp = "v=0\r\n"}));
  ASSERT_TRUE(runUntil([&] { return is<CallIncomingRinging>(callee); }));
  EXPECT_FALSE(heard.back().callLifetime);
  finish(callee.calls()->decline());

  proto::MessengerEvent stale = heard.back();
  stale.callId = "c-stale";
  // 90,001 ms is one millisecond more than 90 s. The copy still has no lifetime, so the age limit
  // has to hold for such invites too.
  stale.serverTimestamp = proto::Timestamp::fromMillisUtc(stale.serverTimestamp.millis() - 90001);
  server.pushRawEvent(bob.userId, stale.toJson());
  proto::Json malformed = stale.toJson();
  // A number where a string belongs, so the record cannot be read as a normal event.
  malformed["callId"] = 5;
  server.pushRawEvent(bob.userId, malformed);
  runUntil([&] { return heard.size() >= 2; }, 2s);
  // The predicate is never true, so this simply lets 300 ms pass: a ring that must not happen can
  // only be given time to show up.
  runUntil([] { return false; }, 300ms);
  // The state left by the earlier decline is the marker; a ring from either pushed record would
  // have replaced it.
  EXPECT_EQ(callee.state(), CallState(CallEnded{CallEndReason::declined, "c-1"}));
  listening.cancel();
  for (Device* d : {&caller, &callee}) finish(d->runtime->dispose());
  async::testing::settle([] { return true; });
}

}  // namespace
}  // namespace kiv::messenger::testing
