// Group calls end to end: three accounts (one of them on two devices) with real clients and
// event buses against the loopback test server, each pair of the mesh on linked fake media.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "async/testing.h"
#include "calls/conference_controller.h"
#include "calls/kiv_messenger_calls.h"
#include "chat/chat_screen_model.h"
#include "kiv_messenger/tests/runtime_test_support.h"
#include "kiv_messenger/tests/server_test_support.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "kiv_messenger_calls/tests/calls_session_support.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "protocol/errors/conference_full_exception.h"
#include "protocol/errors/screen_share_busy_exception.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::runUntil;
using namespace std::chrono_literals;
using namespace conference;
using testserver::TestServer;

// One signed-in device: the session that startCallsSession fills in plus the fake adapter it runs
// on. The adapter is set by the factory in start(), so start the device before using any helper
// here.
struct ConferenceDevice : CallsSession {
  std::shared_ptr<FakeWebRtcAdapter> adapter;

  std::shared_ptr<ConferenceCallController> conf() const {
    return KivMessengerCalls::conferenceCallsOf(feature);
  }
  const ConferenceCallState& state() const { return conf()->state(); }
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(state());
  }
  // Every remote row connected and `rows` rows in all.
  bool connectedTo(std::size_t rows) const {
    // get_if makes every state other than an active call read as false, so this can be polled from
    // the moment a join begins. The loop does not skip the device's own row, which must therefore
    // be in the connected phase as well: connectedTo(2) means this device and one peer.
    const auto* a = std::get_if<ConferenceActive>(&state());
    if (!a || a->participants.size() != rows) return false;
    for (const auto& p : a->participants) {
      if (p.phase != ConferencePairPhase::connected) return false;
    }
    return true;
  }
};

class ConferenceServerTest : public ::testing::Test {
 protected:
  ConferenceServerTest() : server(quickPasswords()) {
    // The last argument makes setenv replace a value already in the environment. It is set here so
    // that it is in place before a test body starts its first session.
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  }

  void start(ConferenceDevice& d, const char* email, const char* password) {
    startCallsSession(server, d, email, password,
                      [&d, net = network](std::shared_ptr<ErrorReporter>, async::Scheduler&) {
                        d.adapter = std::make_shared<FakeWebRtcAdapter>(net);
                        return d.adapter;
                      });
  }

  int openStreams() { return openEventStreams(server); }

  // Builds a roster row for rebirthConference. The party id has to be the one the client's
  // controller currently holds, as rows in the second test are matched to live calls that way.
  proto::ConferenceMember party(std::int64_t user, const std::string& partyId) {
    proto::ConferenceMember m{};
    m.messengerUserId = user;
    m.partyId = partyId;
    m.joinedAt = server.model().now();
    return m;
  }

  TestServer server;
  // Shared by the adapters of all devices in a test, because a peer connection can only be linked
  // with one registered in the same network.
  std::shared_ptr<FakeMediaNetwork> network = std::make_shared<FakeMediaNetwork>();
};

// The steps build on each other: each one starts from the roster and the connections the previous
// one left, so moving or dropping a step changes the counts expected later.
TEST_F(ConferenceServerTest, ThreeAccountsRingJoinLateAndASecondDeviceDisplaces) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const auto cid = model.createAccount("cid@example.test", "password-cid", "cid", "Cid", true);
  const std::int64_t room = model.addGroupRoom(bob.userId, "Team", {ann.userId, cid.userId});
  model.setTurnCredentials({{"turn:127.0.0.1:3478"}, "turn-user", "turn-secret", 600});

  ConferenceDevice a1, a2, b, c;
  start(a1, "ann@example.test", "password-ann");
  start(b, "bob@example.test", "password-bob");
  start(c, "cid@example.test", "password-cid");
  // Rings arrive as events, so the call must not start before all three devices have their stream
  // open.
  ASSERT_TRUE(runUntil([&] { return openStreams() == 3; }));

  // B starts the call: A and C ring with B as initiator and one member.
  int annNotified = 0;
  auto annSub = a1.feature->onChanged([&](const bool&) { ++annNotified; });
  finish(b.feature->joinConference(room));
  ASSERT_TRUE(b.is<ConferenceActive>()) << describe(b.state());
  EXPECT_TRUE(b.feature->isInConference(room));
  EXPECT_FALSE(b.feature->isInConference(room + 1));
  EXPECT_TRUE(b.feature->isBusy());
  ASSERT_TRUE(runUntil([&] { return a1.is<ConferenceIncomingRinging>() && c.is<ConferenceIncomingRinging>(); }));
  const std::string confId = *model.conferenceIdOf(room);
  EXPECT_EQ(a1.state(), ConferenceCallState(ConferenceIncomingRinging{room, confId, bob.userId, 1}));
  EXPECT_EQ(c.state(), a1.state());
  EXPECT_EQ(a1.feature->conferenceMemberCount(room), 1);
  EXPECT_GT(annNotified, 0);
  EXPECT_TRUE(a1.feature->isBusy()) << "ringing counts as busy";

  // C declines; A accepts, joins later and offers to B.
  c.conf()->decline();
  EXPECT_TRUE(c.is<ConferenceCallIdle>());
  finish(a1.conf()->accept());
  ASSERT_TRUE(runUntil([&] { return a1.connectedTo(2) && b.connectedTo(2); }))
      << describe(a1.state()) << " / " << describe(b.state());
  // A mesh needs one connection per remote member, so two parties hold one each and C, joining two
  // others, holds two further down. The adapter records each connection it creates, so an exact
  // count also rules out a needless rebuild.
  EXPECT_EQ(a1.adapter->peerConnections.size(), 1u);
  EXPECT_EQ(b.adapter->peerConnections.size(), 1u);
  ASSERT_TRUE(runUntil([&] { return c.feature->conferenceMemberCount(room) == 2; }));
  EXPECT_TRUE(c.is<ConferenceCallIdle>()) << "later rosters do not ring a declined call again";

  // C joins late and offers to both.
  finish(c.feature->joinConference(room));
  ASSERT_TRUE(runUntil([&] { return a1.connectedTo(3) && b.connectedTo(3) && c.connectedTo(3); }))
      << describe(c.state());
  EXPECT_EQ(c.adapter->peerConnections.size(), 2u);
  // This refers into C's live state, so it is only good until that state is next replaced. B
  // opened the call and C joined last, which puts B first and C's own row at the end.
  const auto& rows = std::get<ConferenceActive>(c.state()).participants;
  EXPECT_EQ(rows.front().messengerUserId, bob.userId) << "sorted by join time";
  EXPECT_TRUE(rows.back().isSelf);

  // A screen share of B reaches both others.
  b.adapter->screenAllowed = true;
  // capture is used instead of finish because the returned bool matters. value_or(false) makes a
  // share that ended without a value fail the check, and the refused share below uses
  // value_or(true) for the same reason.
  auto sharing = async::testing::capture(b.conf()->startScreenShare(std::nullopt));
  ASSERT_TRUE(runUntil([&] { return sharing->done; }));
  EXPECT_TRUE(sharing->value.value_or(false));
  ASSERT_TRUE(runUntil([&] {
    return a1.conf()->shownScreenStream() && c.conf()->shownScreenStream();
  }));
  EXPECT_EQ(std::get<ConferenceActive>(a1.state()).presenterUserId, bob.userId);
  // C asking to share meanwhile is refused and names B.
  c.adapter->screenAllowed = true;
  auto refused = async::testing::capture(c.conf()->startScreenShare(std::nullopt));
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  EXPECT_FALSE(refused->value.value_or(true));
  EXPECT_EQ(std::get<ConferenceActive>(c.state()).shareBusyUserId, bob.userId);

  // A's second device joins the same call: the first one is displaced.
  start(a2, "ann@example.test", "password-ann");
  ASSERT_TRUE(runUntil([&] { return openStreams() == 4; }));
  finish(a2.feature->joinConference(room));
  ASSERT_TRUE(runUntil([&] { return a1.is<ConferenceCallEnded>(); }));
  EXPECT_EQ(std::get<ConferenceCallEnded>(a1.state()).reason, ConferenceEndReason::displaced);
  EXPECT_FALSE(a1.feature->isInConference(room));
  EXPECT_TRUE(a2.feature->isInConference(room));

  // Everyone leaves. The displaced device never left: its party stays until it expires.
  const std::string displacedParty = a1.conf()->partyId();
  for (ConferenceDevice* d : {&a2, &b, &c}) finish(d->conf()->leave());
  ASSERT_TRUE(model.conferenceIdOf(room));
  model.dropConferenceParty(room, displacedParty);
  EXPECT_FALSE(model.conferenceIdOf(room));
  // The count becomes empty rather than zero once the conference is gone, and A's first device
  // still learns of it although its own call ended earlier.
  ASSERT_TRUE(runUntil([&] { return !a1.feature->conferenceMemberCount(room); }));
  annSub.cancel();
  for (ConferenceDevice* d : {&a1, &a2, &b, &c}) {
    finish(d->runtime->dispose());
    // No device may have reported an error during the whole scenario, including the displaced one
    // and the one whose share was refused.
    EXPECT_TRUE(d->reporter->entries.empty());
  }
}

// Walks one room through refusals, a tie in join times, two rebirths and expiry. Eve has an
// account but is not in the room, which makes her the outsider.
TEST_F(ConferenceServerTest, ServerRulesLimitsLifetimeAndRebirth) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  model.createAccount("eve@example.test", "password-eve", "eve", "Eve", true);
  const std::int64_t room = model.addGroupRoom(ann.userId, "Team", {bob.userId});
  ConferenceDevice a, b, e;
  start(a, "ann@example.test", "password-ann");
  start(b, "bob@example.test", "password-bob");
  start(e, "eve@example.test", "password-eve");

  // Outsiders get no conference; an empty room has none.
  finish(e.feature->joinConference(room));
  EXPECT_EQ(e.state(), ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::failed, room, std::nullopt, std::nullopt}));
  // Asking the server first makes the missing count an answer and not merely the result of never
  // having asked.
  finish(a.feature->refreshRoomConference(room));
  EXPECT_FALSE(a.feature->conferenceMemberCount(room));

  // A limit of one: the second party is refused as full.
  model.setConferenceMaxParticipants(1);
  finish(a.feature->joinConference(room));
  ASSERT_TRUE(runUntil([&] { return b.is<ConferenceIncomingRinging>(); }));
  finish(b.conf()->accept());
  EXPECT_EQ(b.state(), ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::conferenceFull, room, std::nullopt, 1}));
  // Lifts the limit, because the steps from here on need two parties in the call.
  model.setConferenceMaxParticipants(std::nullopt);

  // Equal join times: the greater user id offers.
  model.pinConferenceClock(proto::Timestamp::fromMillisUtc(1'800'000'000'000));
  // Ann's current join time was taken before the clock was pinned, so she has to leave and join
  // again. Only then do both parties carry the same time and the user id decides who offers.
  finish(a.conf()->leave());
  finish(a.feature->joinConference(room));
  ASSERT_TRUE(runUntil([&] { return b.is<ConferenceIncomingRinging>(); }));
  finish(b.conf()->accept());
  ASSERT_TRUE(runUntil([&] { return a.connectedTo(2) && b.connectedTo(2); }));
  // Picks the roles by comparing ids, so the test does not depend on the order in which the model
  // hands them out. The type of the first local description then shows which side offered.
  const auto* offerer = ann.userId > bob.userId ? &a : &b;
  const auto* answerer = offerer == &a ? &b : &a;
  EXPECT_EQ(offerer->adapter->peerConnections.size(), 1u);
  EXPECT_FALSE(offerer->adapter->pc(0)->localDescriptions.empty());
  EXPECT_EQ(offerer->adapter->pc(0)->localDescriptions[0].type, SdpType::offer);
  EXPECT_EQ(answerer->adapter->pc(0)->localDescriptions[0].type, SdpType::answer);
  model.pinConferenceClock(std::nullopt);

  // Reborn with both: adopted and rebuilt; reborn without B: B's call died.
  const std::string reborn = model.rebirthConference(
      room, {party(ann.userId, a.conf()->partyId()), party(bob.userId, b.conf()->partyId())});
  ASSERT_TRUE(runUntil([&] {
    // The id check is essential: both sides were already connected in the old conference, so
    // connectedTo(2) alone could pass before the rebirth was noticed.
    const auto* s = std::get_if<ConferenceActive>(&a.state());
    return s && s->confId == reborn && a.connectedTo(2) && b.connectedTo(2);
  }));
  model.rebirthConference(room, {party(ann.userId, a.conf()->partyId())});
  ASSERT_TRUE(runUntil([&] { return b.is<ConferenceCallEnded>(); }));
  EXPECT_EQ(std::get<ConferenceCallEnded>(b.state()).reason, ConferenceEndReason::conferenceDied);

  // A party not heard from within the time-to-live drops out and the conference dies.
  model.setConferenceTtl(1000ms);
  // Two seconds exceed the limit of 1000 ms, so Ann's party, the only one left on the roster, is
  // overdue. Bob's refresh shows the conference gone, and Ann's call then ends without the test
  // touching her controller.
  model.advanceTime(2s);
  finish(b.feature->refreshRoomConference(room));
  EXPECT_FALSE(b.feature->conferenceMemberCount(room));
  ASSERT_TRUE(runUntil([&] { return a.is<ConferenceCallEnded>(); }));
  EXPECT_EQ(std::get<ConferenceCallEnded>(a.state()).reason, ConferenceEndReason::conferenceDied);
  for (ConferenceDevice* d : {&a, &b, &e}) finish(d->runtime->dispose());
}

TEST_F(ConferenceServerTest, TheChatPageBannerFollowsAnotherAccountsCallAndItsJoinEntersIt) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const std::int64_t room = model.addGroupRoom(ann.userId, "Team", {bob.userId});
  ConferenceDevice a, b;
  start(a, "ann@example.test", "password-ann");
  start(b, "bob@example.test", "password-bob");
  ASSERT_TRUE(runUntil([&] { return openStreams() == 2; }));

  // Several sessions live in this process: the page reads Ann's feature, not the last one's.
  ChatScreenServices services = ChatScreenServices::fromRuntime(*a.runtime);
  // Has to be replaced before the services are moved into the page below.
  services.calls = [f = a.feature] { return f; };
  ChatScreenModel page(ChatScreenParams{.roomId = room}, std::move(services));
  page.start();
  int changes = 0;
  QObject::connect(&page, &ChatScreenModel::callsChanged, [&] { ++changes; });
  EXPECT_EQ(page.conferenceBannerCount(), std::nullopt);

  finish(b.feature->joinConference(room));
  // An empty optional never equals 1, so the wait goes on while there is no banner.
  ASSERT_TRUE(runUntil([&] { return page.conferenceBannerCount() == 1; }));
  EXPECT_GT(changes, 0);

  // While it rings here the page only says a call is in progress; once the offer is
  // dismissed, the banner stays and its join enters the call. The page's own fetch can show
  // the banner before the roster event that rings reaches Ann.
  ASSERT_TRUE(runUntil([&] { return a.is<ConferenceIncomingRinging>(); })) << describe(a.state());
  int busy = 0;
  QObject::connect(&page, &ChatScreenModel::callBusy, [&] { ++busy; });
  // While the call rings, this neither accepts nor joins; it only emits callBusy, once. The call
  // is still ringing afterwards, which is why the decline below has something to dismiss.
  finish(page.startConferenceCall());
  EXPECT_EQ(busy, 1);
  a.conf()->decline();
  EXPECT_EQ(page.conferenceBannerCount(), 1);
  // The same method as before now joins, because the decline left Ann idle while Bob's conference
  // went on with one member.
  finish(page.startConferenceCall());
  ASSERT_TRUE(runUntil([&] { return a.connectedTo(2) && b.connectedTo(2); }))
      << describe(a.state());
  EXPECT_EQ(page.conferenceBannerCount(), std::nullopt) << "in the call: no banner";
  finish(a.conf()->leave());
  // Bob is still in the call, so the banner returns with a count of 1 as soon as Ann is out of it.
  ASSERT_TRUE(runUntil([&] { return page.conferenceBannerCount() == 1; }));
  finish(b.conf()->leave());
  ASSERT_TRUE(runUntil([&] { return !page.conferenceBannerCount(); }));
  // The page uses services taken from Ann's runtime, so it is disposed before that runtime.
  page.dispose();
  for (ConferenceDevice* d : {&a, &b}) finish(d->runtime->dispose());
}

}  // namespace
}  // namespace kiv::messenger::testing
