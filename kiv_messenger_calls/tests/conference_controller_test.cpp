// Group calls on virtual time: the state values, the pair ids, and the controller against the
// scriptable server methods and WebRTC fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/conference_controller.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "protocol/errors/conference_full_exception.h"
#include "protocol/errors/screen_share_busy_exception.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace conference;
using proto::CallEventType;
using proto::MessengerEventType;
using testing::FakeCallRpc;
using testing::FakeConferenceRpc;
using testing::FakeWebRtcAdapter;

// Checks group calls without real time, network or media. The fixture builds a controller on fake
// RPCs, a fake WebRTC adapter and a virtual scheduler; tests publish roster and pair events on a
// broadcast, let queued work settle, then read the controller's state and what the fakes recorded.
// Join times decide which side of a pair offers, and pair call ids carry the conference and the
// callee, so the member times and ids in each test are chosen for the outcome they force. Fake
// records accumulate within a test unless it clears or replaces them, so later counts include
// earlier steps.
constexpr std::int64_t kRoom = 7;
// Appears as the callee part of every call id addressed to this device, as in "conf:c1:10:f1".
constexpr std::int64_t kSelf = 10;
// Start of the virtual clock in milliseconds; join times and stale timestamps are offsets from it.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// ---- values

TEST(ConferenceValues, EqualityCoversEveryFieldAndParticipantOrder) {
  const ConferenceParticipantView a{1, "pa", proto::Timestamp::fromMillisUtc(1),
                                    ConferencePairPhase::connected, true, false};
  const ConferenceParticipantView b{2, "pb", proto::Timestamp::fromMillisUtc(2),
                                    ConferencePairPhase::connecting, false, false};
  const ConferenceActive ab{kRoom, "c1", 5, {a, b}};
  ConferenceActive ba = ab;
  // Same members, other order: the row order is part of the value, so a reordering counts as a
  // change.
  ba.participants = {b, a};
  EXPECT_EQ(ConferenceCallState(ab), ConferenceCallState(ab));
  EXPECT_NE(ConferenceCallState(ab), ConferenceCallState(ba));
  ConferenceActive busy = ab;
  busy.shareBusyUserId = 2;
  EXPECT_NE(ab, busy);
  ConferenceActive failedPeer = ab;
  // Changes a field inside one participant row, which shows that the comparison reaches into the
  // list.
  failedPeer.participants[1].phase = ConferencePairPhase::failed;
  EXPECT_NE(ab, failedPeer);
  EXPECT_NE(ConferenceCallState(ConferenceCallIdle{}),
            ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::localLeave}));
  // The two differ in the participant limit alone, 4 against 5.
  EXPECT_NE(ConferenceCallEnded(ConferenceEndReason::conferenceFull, kRoom, "c", 4),
            ConferenceCallEnded(ConferenceEndReason::conferenceFull, kRoom, "c", 5));
}

TEST(ConferenceValues, PairCallIds) {
  // The layout is a fixed prefix, the conference id, the callee's user id and a fresh part that
  // makes each attempt unique.
  EXPECT_EQ(ConferencePairCallId::build("c1", 42, "u-u-i-d"), "conf:c1:42:u-u-i-d");
  struct Case {
    const char* text;
    // The parsed value holds the conference and the callee; the fresh part must be present but is
    // not kept. Exactly four parts are needed: "conf:c:1:42:abc" splits into five and is refused,
    // although "42" and "abc" would be fine by themselves.
    std::optional<ConferencePairCallId> parsed;
  };
  const Case cases[] = {
      {"conf:c1:42:abc", ConferencePairCallId{"c1", 42}},
      {"conf:c1:-3:abc", ConferencePairCallId{"c1", -3}},
      {"conf:c1:42", std::nullopt},          // three parts
      {"conf:c:1:42:abc", std::nullopt},     // a conference id with ":"
      {"conf::42:abc", std::nullopt},        // empty conference id
      {"conf:c1:42:", std::nullopt},         // empty fresh id
      {"conf:c1:4x2:abc", std::nullopt},     // callee not an integer
      {"conf:c1::abc", std::nullopt},
      {"CONF:c1:42:abc", std::nullopt},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", std::nullopt},  // a one-to-one call id
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConferencePairCallId::tryParse(c.text), c.parsed) << c.text;
  }
}

// ---- the controller

proto::ConferenceMember member(std::int64_t user, std::string party, std::int64_t joinedAtMs) {
  proto::ConferenceMember m{};
  m.messengerUserId = user;
  m.partyId = std::move(party);
  m.joinedAt = proto::Timestamp::fromMillisUtc(joinedAtMs);
  return m;
}

// Each helper that delivers an event or starts an action also settles, so a test can assert on the
// next line.
struct ConferenceFixture : ::testing::Test {
  ConferenceFixture() {
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
    callRpc->turn = proto::TurnCredentials{{"turn:127.0.0.1:3478"}, "u", "c", 60};
    // The id generator counts up, giving "id1", "id2" and so on, so runs repeat exactly and ids
    // made by this controller do not collide.
    ctrl = std::make_unique<ConferenceCallController>(
        callRpc, confRpc, events, [this] { return userId(); }, adapter, nullptr, scheduler,
        ConferenceControllerOptions{.idGen = [this] { return "id" + std::to_string(++counter); }});
    // Every notification is counted, but a state is stored only when it differs from the last one.
    // Comparing the two tells a needless notification from a real change.
    sub = ctrl->onChanged([this] {
      ++notifications;
      if (states.empty() || !(states.back() == ctrl->state())) states.push_back(ctrl->state());
    });
  }
  // The subscription goes first because its callback writes to fixture members. The last settle
  // runs work the controller left queued while the fakes and the scheduler are still alive.
  ~ConferenceFixture() override {
    sub.cancel();
    ctrl.reset();
    settle();
  }

  std::int64_t userId() const {
    // Signed out means an exception and not a special id, so the controller has to cope with the
    // throw itself.
    if (!signedIn) throw std::runtime_error("no session");
    return kSelf;
  }
  void settle() {
    // Work run by the scheduler can queue work for the loop and the other way round, so one pass
    // could stop in the middle of a chain. Six rounds is a fixed bound; a longer chain of steps
    // would need more.
    for (int i = 0; i < 6; ++i) {
      scheduler.flush();
      async::drain();
    }
  }
  void advance(async::Duration d) {
    scheduler.advance(d);
    settle();
  }
  void deliver(const proto::MessengerEvent& e) {
    events.publish(e);
    settle();
  }
  proto::MessengerEvent roster(const std::string& confId,
                               std::vector<proto::ConferenceMember> members,
                               std::int64_t room = kRoom,
                               std::optional<std::int64_t> sharerUser = std::nullopt,
                               std::optional<std::string> sharerParty = std::nullopt) {
    proto::MessengerEvent e{};
    e.eventType = MessengerEventType::conferenceUpdated;
    // Stamped from the virtual clock, so an event made after advance() is still fresh.
    e.serverTimestamp = proto::Timestamp::fromMillisUtc(scheduler.systemMillis());
    e.roomId = room;
    e.conferenceConfId = confId;
    e.conferenceMembers = std::move(members);
    e.conferenceScreenSharingMessengerUserId = sharerUser;
    e.conferenceScreenSharingPartyId = std::move(sharerParty);
    return e;
  }
  proto::MessengerEvent pairEvent(MessengerEventType type, const std::string& callId,
                                  const std::string& party) {
    proto::MessengerEvent e{};
    e.eventType = type;
    e.serverTimestamp = proto::Timestamp::fromMillisUtc(scheduler.systemMillis());
    e.roomId = kRoom;
    e.callId = callId;
    e.callPartyId = party;
    return e;
  }
  // An invite from `party` with a fake offer (not linked to any connection here).
  proto::MessengerEvent invite(const std::string& confId, const std::string& party,
                               const std::string& fresh, std::int64_t callee = kSelf) {
    // The callee inside the call id is what addresses an invite; no other field set here names the
    // receiver. Passing a different callee yields an invite meant for somebody else.
    auto e = pairEvent(MessengerEventType::callInvite,
                       ConferencePairCallId::build(confId, callee, fresh), party);
    e.callSdp = "v=0\r\nm=audio 9 RTP 111\r\n";
    // With the 30 s of grace this gives the 90 s age limit that the stale invite below exceeds.
    e.callLifetime = 60000;
    return e;
  }
  proto::ConferenceState conferenceOf(const std::string& confId,
                                      std::vector<proto::ConferenceMember> members) {
    proto::ConferenceState s{};
    s.confId = confId;
    s.roomId = kRoom;
    s.members = std::move(members);
    return s;
  }
  // Joins "c1" where `others` are present; this device joined at kT0 + 100.
  void joinWith(std::vector<proto::ConferenceMember> others, std::int64_t selfAt = kT0 + 100) {
    // The row carries the controller's own party id, which is how it tells this device from the
    // same user elsewhere. The reply is prepared before join() because settling runs the join to
    // its end or to a closed gate.
    others.push_back(member(kSelf, ctrl->partyId(), selfAt));
    confRpc->joined = conferenceOf("c1", others);
    ctrl->join(kRoom);
    settle();
  }
  // Throws when the call is not active, so a test that lost its call stops here instead of reading
  // old data.
  const ConferenceActive& active() const { return std::get<ConferenceActive>(ctrl->state()); }
  ConferencePairPhase phaseOf(const std::string& party) const {
    for (const auto& p : active().participants) {
      if (p.partyId == party) return p.phase;
    }
    // A missing row is recorded as a failure before returning, so a test that expects a failed
    // phase cannot pass by accident.
    ADD_FAILURE() << "no row " << party;
    return ConferencePairPhase::failed;
  }
  // The peer answers this device's latest offer.
  void answerLastOffer(const std::string& party = "p2") {
    // At least one offer must have been sent, since back() on an empty list is undefined. The
    // answer reuses the call id of that offer, which ties it to the pair.
    auto e = pairEvent(MessengerEventType::callAnswer, sentOf(CallEventType::invite).back().callId,
                       party);
    e.callSdp = "v=0\r\n";
    deliver(e);
  }
  bool share(std::optional<std::string> source) {
    auto out = async::testing::capture(ctrl->startScreenShare(std::move(source)));
    settle();
    // A start that has not finished or has thrown has no value and counts as false, the same as a
    // refusal.
    return out->value.value_or(false);
  }
  void refresh(std::int64_t room) {
    ctrl->refreshRoomConference(room);
    settle();
  }
  std::vector<FakeCallRpc::Sent> sentOf(CallEventType type) const { return callRpc->ofType(type); }

  // The scheduler and the broadcast are declared before the controller that uses them, so they are
  // also destroyed after it.
  async::VirtualScheduler scheduler{kT0};
  ObservedBroadcast<proto::MessengerEvent> events;
  std::shared_ptr<FakeCallRpc> callRpc = std::make_shared<FakeCallRpc>();
  std::shared_ptr<FakeConferenceRpc> confRpc = std::make_shared<FakeConferenceRpc>();
  std::shared_ptr<FakeWebRtcAdapter> adapter = std::make_shared<FakeWebRtcAdapter>();
  std::unique_ptr<ConferenceCallController> ctrl;
  async::Subscription sub;
  std::vector<ConferenceCallState> states;
  int notifications = 0;
  int counter = 0;
  // Cleared to make userId() throw, as if there were no session.
  bool signedIn = true;
};

TEST_F(ConferenceFixture, RingsFromRostersUntilDeclinedAndForgetsTheOldestOfSixtyFiveHandledIds) {
  // Rosters naming this user on any device, incomplete events and empty rosters never ring.
  auto noId = roster("c0", {member(2, "p2", kT0)});
  noId.conferenceConfId.reset();
  auto noRoom = roster("c0", {member(2, "p2", kT0)});
  noRoom.roomId.reset();
  auto noRoster = roster("c0", {});
  noRoster.conferenceMembers.reset();
  for (const auto& e : {noId, noRoom, noRoster, roster("c0", {}),
                        roster("c0", {member(2, "p2", kT0), member(kSelf, "other-device", kT0)})})
    deliver(e);
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{}));

  deliver(roster("c1", {member(2, "p2", kT0)}));
  // The last two values are a user id and the member count: user 2, one member. An unchanged user
  // with a new count is still a new state, as the next roster shows.
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceIncomingRinging{kRoom, "c1", 2, 1}));
  deliver(roster("c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 5)}));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceIncomingRinging{kRoom, "c1", 2, 2}));
  // The room info lists the count before the user id, the reverse of the ringing state. Both are 2
  // here, so the order shows only in other checks, such as {"zz", 1, 5} for one member, user 5.
  EXPECT_EQ(ctrl->liveConferenceInRoom(kRoom), (ConferenceRoomInfo{"c1", 2, 2}));
  // A repeated event changes nothing and notifies nobody.
  const int before = notifications;
  deliver(roster("c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 5)}));
  EXPECT_EQ(notifications, before);

  // Declining marks c1 as handled, so its next roster stays silent although the conference goes
  // on.
  ctrl->decline();
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{}));
  deliver(roster("c1", {member(2, "p2", kT0)}));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{}));

  // 64 newer declined conferences push c1 out of the handled ids.
  for (int i = 0; i < 64; ++i) {
    const std::string id = "x" + std::to_string(i);
    deliver(roster(id, {member(2, "p2", kT0)}, 100 + i));
    ASSERT_TRUE(std::holds_alternative<ConferenceIncomingRinging>(ctrl->state())) << i;
    ctrl->decline();
    if (i == 62) {
      deliver(roster("c1", {member(2, "p2", kT0)}));
      EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{})) << "63 newer ids";
    }
  }
  deliver(roster("c1", {member(2, "p2", kT0)}));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceIncomingRinging{kRoom, "c1", 2, 1}));
  // An emptied roster stops the ringing.
  deliver(roster("c1", {}));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{}));
  // Emptying the roster also removes the room's live conference, not just the ringing.
  EXPECT_FALSE(ctrl->liveConferenceInRoom(kRoom));
}

TEST_F(ConferenceFixture, InvitesBeforeAnyRosterRingAndAcceptAnswersThem) {
  struct Ignored {
    const char* why;
    proto::MessengerEvent event;
  };
  auto stale = invite("c1", "p2", "f0");
  // At 90,001 ms the invite is one millisecond beyond its 60,000 ms lifetime plus 30,000 ms.
  stale.serverTimestamp = proto::Timestamp::fromMillisUtc(kT0 - 90001);
  auto noParty = invite("c1", "", "f0");
  const Ignored ignored[] = {
      {"another callee", invite("c1", "p2", "f0", 99)},
      {"older than lifetime + 30 s", stale},
      {"no sender party", noParty},
  };
  for (const auto& c : ignored) {
    deliver(c.event);
    EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{})) << c.why;
  }
  signedIn = false;
  deliver(invite("c1", "p2", "f1"));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallIdle{})) << "no own user id";
  // The same invite is delivered again after signing in and does ring, so the one dropped without
  // a user id was not remembered as seen.
  signedIn = true;

  deliver(invite("c1", "p2", "f1"));
  // An invite tells of a conference but not who is in it, so the user is empty and the count is 0
  // until a roster fills them in.
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceIncomingRinging{kRoom, "c1", std::nullopt, 0}));
  deliver(invite("c1", "p3", "f2"));
  deliver(invite("other", "p4", "f3"));  // another conference while ringing: ignored
  deliver(roster("c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 1)}));
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceIncomingRinging{kRoom, "c1", 2, 2}));
  // Ringing never stops by time.
  advance(10min);
  // Ten minutes exceed the invites' 60 s lifetime, yet both are still answered below: age is
  // judged when an invite arrives, not when the user accepts.
  EXPECT_TRUE(std::holds_alternative<ConferenceIncomingRinging>(ctrl->state()));

  confRpc->joined = conferenceOf(
      "c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 1), member(kSelf, ctrl->partyId(), kT0 + 9)});
  ctrl->accept();
  settle();
  ASSERT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state())) << describe(ctrl->state());
  // Both invites answered, nobody offered to (they joined earlier), no third connection.
  const auto answers = sentOf(CallEventType::answer);
  ASSERT_EQ(answers.size(), 2u);
  // Answers carry the call id of the invite they reply to, in the order the invites came. The
  // ignored "other" invite gets none.
  EXPECT_EQ(answers[0].callId, "conf:c1:10:f1");
  EXPECT_EQ(answers[1].callId, "conf:c1:10:f2");
  // By join time this device would be the one to offer to both; the invites already held gave each
  // party its pair, so a second offer would only cause glare.
  EXPECT_TRUE(sentOf(CallEventType::invite).empty());
  EXPECT_EQ(adapter->peerConnections.size(), 2u);
  // This device has a row of its own, hence three rows for two connections.
  EXPECT_EQ(active().participants.size(), 3u);
  EXPECT_TRUE(active().participants[2].isSelf);
}

TEST_F(ConferenceFixture, WhileJoiningOnlyTheLastRosterOfTheJoinedConferenceCounts) {
  // The gate holds back the server's join reply, so events can be delivered while the controller
  // is still joining.
  confRpc->joinGate.emplace();
  confRpc->joined = conferenceOf("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 5)});
  ctrl->join(kRoom);
  settle();
  // Only the room is known at this point. The conference id comes with the reply, so invites and
  // rosters that arrive meanwhile have to be kept and matched against it afterwards.
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceJoining{kRoom}));
  ctrl->join(kRoom);  // a second join while joining does nothing
  settle();
  EXPECT_EQ(confRpc->count("join:7"), 1u);
  deliver(invite("c1", "p3", "f1"));
  deliver(invite("old", "p9", "f9"));  // another conference: not answered after joining
  deliver(roster("c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 1),
                        member(kSelf, ctrl->partyId(), kT0 + 5)}));
  deliver(roster("old", {member(9, "p9", kT0)}));  // the last event, another conference
  confRpc->joinGate->complete();
  settle();
  ASSERT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state()));
  // One roster is kept while joining. The "old" one replaced c1's and was then dropped for its id,
  // which leaves the two members of the join reply.
  EXPECT_EQ(active().participants.size(), 2u) << "the buffered roster was not c1's";
  ASSERT_EQ(sentOf(CallEventType::answer).size(), 1u);
  // User 3 is answered although no member list in force names it yet; the invite itself is enough
  // to build the pair.
  EXPECT_EQ(sentOf(CallEventType::answer)[0].callId, "conf:c1:10:f1");

  // Now a roster of c1 adds user 3 (joined before us): we wait for its invite.
  deliver(roster("c1", {member(2, "p2", kT0), member(3, "p3", kT0 + 1),
                        member(kSelf, ctrl->partyId(), kT0 + 5)}));
  EXPECT_EQ(active().participants.size(), 3u);
}

// This device is user 10, joined at +100. User 2 came earlier and user 3 at the same time with a
// smaller id, so both get an offer; users 20 and 4 get none, and their own offers are awaited.
TEST_F(ConferenceFixture, TheLaterJoinerOffersAndEqualTimesGoToTheGreaterUserId) {
  // Earlier joiner 2, equal-time joiners 3 (smaller id: we offer) and 20 (greater: it offers),
  // and a later joiner 4 (it offers).
  joinWith({member(2, "p2", kT0), member(3, "p3", kT0 + 100), member(20, "p20", kT0 + 100),
            member(4, "p4", kT0 + 200)});
  const auto invites = sentOf(CallEventType::invite);
  ASSERT_EQ(invites.size(), 2u);
  std::vector<std::string> callees;
  for (const auto& i : invites) {
    callees.push_back(ConferencePairCallId::tryParse(i.callId)->confId + "/" +
                      std::to_string(ConferencePairCallId::tryParse(i.callId)->calleeUserId));
    EXPECT_EQ(i.partyId, ctrl->partyId());
    EXPECT_EQ(i.roomId, kRoom);
  }
  // Sorted because the order in which the offers leave is not part of the rule.
  std::sort(callees.begin(), callees.end());
  EXPECT_EQ(callees, (std::vector<std::string>{"c1/2", "c1/3"}));
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::connecting);
}

// Plain text order decides, so both ends pick the same winner without another message.
// "conf:c1:100:" and "conf:c1:10:" first differ at "0" against ":", and "0" sorts lower, so our
// offer to 100 wins. "conf:c1:10:" and "conf:c1:2:" differ at "1" against "2", so the offer from 2
// wins. Numeric order of the user ids would give other results.
TEST_F(ConferenceFixture, PairGlareKeepsTheCallIdThatSortsFirstOnBothSides) {
  // We offer to both earlier joiners. Their offers to us carry callee 10: "conf:c1:10:..."
  // sorts after our "conf:c1:100:..." and before our "conf:c1:2:...".
  joinWith({member(100, "p100", kT0), member(2, "p2", kT0)});
  ASSERT_EQ(adapter->peerConnections.size(), 2u);
  std::map<std::string, std::shared_ptr<testing::FakePeerConnection>> ours;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto callee = ConferencePairCallId::tryParse(sentOf(CallEventType::invite)[i].callId)->calleeUserId;
    // The connection at each index is taken to belong to the invite at that index, so the map is
    // keyed by the callee read from the call id.
    ours[callee == 2 ? "p2" : "p100"] = adapter->pc(i);
  }
  struct Case {
    const char* party;
    bool oursSurvives;
  };
  for (const Case c : {Case{"p100", true}, Case{"p2", false}}) {
    SCOPED_TRACE(c.party);
    const auto answersBefore = sentOf(CallEventType::answer).size();
    deliver(invite("c1", c.party, std::string("theirs-") + c.party));
    // Losing means our connection is closed and theirs is answered; winning means their offer is
    // dropped without a reply.
    EXPECT_EQ(sentOf(CallEventType::answer).size(), answersBefore + (c.oursSurvives ? 0 : 1));
    EXPECT_EQ(ours[c.party]->closed, !c.oursSurvives);
  }
  // A repeated delivery of the winner is ignored.
  deliver(invite("c1", "p2", "theirs-p2"));
  EXPECT_EQ(sentOf(CallEventType::answer).size(), 1u);
  // Two connections for our offers and one for the winning offer of p2; neither the losing offer
  // nor the repeat created one.
  EXPECT_EQ(adapter->peerConnections.size(), 3u);
}

// The clock runs as follows: at 60 s the first offer times out and its connection closes, at 62 s
// a second offer goes out, at 122 s that one times out too, and at 124 s, when another retry would
// have been due, there are still two invites.
TEST_F(ConferenceFixture, AnOfferUnansweredIsRetriedOnceUnderANewIdThenFails) {
  joinWith({member(2, "p2", kT0)});
  ASSERT_EQ(sentOf(CallEventType::invite).size(), 1u);
  const std::string first = sentOf(CallEventType::invite)[0].callId;
  advance(59s);
  EXPECT_EQ(sentOf(CallEventType::invite).size(), 1u);
  advance(1s);
  // The row stays connecting during the 2 s pause, so the user does not see a failure while a
  // retry is still planned.
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::connecting);
  EXPECT_TRUE(adapter->pc(0)->closed);
  advance(2s);
  ASSERT_EQ(sentOf(CallEventType::invite).size(), 2u);
  const std::string retry = sentOf(CallEventType::invite)[1].callId;
  // A fresh id keeps late events for the abandoned attempt from being taken for the new one.
  EXPECT_NE(retry, first);
  EXPECT_EQ(ConferencePairCallId::tryParse(retry)->calleeUserId, 2);
  advance(62s);
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::failed);
  EXPECT_EQ(sentOf(CallEventType::invite).size(), 2u) << "one retry only";

  // A new invite from that party replaces the failed pair.
  deliver(invite("c1", "p2", "again"));
  // Failed is not final: the other side can start over, and its invite is answered like any other.
  EXPECT_EQ(sentOf(CallEventType::answer).size(), 1u);
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::connecting);
}

TEST_F(ConferenceFixture, AnsweringPairsAreNotRetriedAndAHangupLeavesAFailedPairUntilANewInvite) {
  // Both others joined after this device, so they are the ones to offer and this device only
  // answers.
  joinWith({member(2, "p2", kT0 + 500), member(3, "p3", kT0 + 600)});
  deliver(invite("c1", "p2", "f2"));
  deliver(invite("c1", "p3", "f3"));
  ASSERT_EQ(adapter->peerConnections.size(), 2u);
  // Connections are created in the order the invites came, so index 0 is p2's and index 1 is p3's.
  adapter->pc(0)->setState(RtcConnState::connected);
  settle();
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::connected);
  adapter->pc(1)->setState(RtcConnState::failed);
  settle();
  EXPECT_EQ(phaseOf("p3"), ConferencePairPhase::failed);
  advance(5s);
  // Five seconds is more than the 2 s retry pause. The retry belongs to the side that made the
  // offer, so an answering pair waits for a new invite.
  EXPECT_TRUE(sentOf(CallEventType::invite).empty());

  deliver(pairEvent(MessengerEventType::callHangup, "conf:c1:10:f2", "p2"));
  // The row remains, marked failed, because the member is still in the conference; only the media
  // link has gone.
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::failed);
  EXPECT_TRUE(adapter->pc(0)->closed);
  // The roster step does not offer to it again while it stays in the roster.
  deliver(roster("c1", {member(2, "p2", kT0 + 500), member(3, "p3", kT0 + 600),
                        member(kSelf, ctrl->partyId(), kT0 + 100)}));
  EXPECT_TRUE(sentOf(CallEventType::invite).empty());
  deliver(invite("c1", "p2", "f4"));
  EXPECT_EQ(phaseOf("p2"), ConferencePairPhase::connecting);
  // The new invite gets a connection of its own; the one closed by the hang-up is not reused.
  EXPECT_EQ(adapter->peerConnections.size(), 3u);
}

// WebRTC cannot take remote candidates before the remote description is set, so early ones have to
// be held, in order, until the answer arrives.
TEST_F(ConferenceFixture, CandidatesBeforeTheAnswerAreAppliedAfterIt) {
  joinWith({member(2, "p2", kT0)});
  const std::string callId = sentOf(CallEventType::invite).at(0).callId;
  auto candidates = pairEvent(MessengerEventType::callCandidates, callId, "p2");
  candidates.callCandidates = std::vector<proto::CallIceCandidate>{
      proto::CallIceCandidate{"candidate:1", "0", 0}, proto::CallIceCandidate{"candidate:2", "0", 0}};
  deliver(candidates);
  // The candidates were delivered but not handed to the connection, and they are not lost: both
  // appear after the answer.
  EXPECT_TRUE(adapter->pc(0)->addedCandidates.empty());
  // Local candidates go out once signalled.
  adapter->pc(0)->emitCandidate("candidate:local");
  settle();
  EXPECT_EQ(sentOf(CallEventType::candidates).size(), 1u);
  auto answer = pairEvent(MessengerEventType::callAnswer, callId, "p2");
  answer.callSdp = "v=0\r\n";
  deliver(answer);
  ASSERT_EQ(adapter->pc(0)->addedCandidates.size(), 2u);
  EXPECT_EQ(adapter->pc(0)->addedCandidates[0].candidate, "candidate:1");
  // The answer stops the timeout: no retry a minute later.
  advance(2min);
  // Without the cancelled timeout, a second invite would have gone out at 62 s.
  EXPECT_EQ(sentOf(CallEventType::invite).size(), 1u);
  // Events of another room or an unknown call id touch nothing.
  auto elsewhere = candidates;
  // The call id is still the right one; the foreign room alone is enough to have the event
  // ignored.
  elsewhere.roomId = 99;
  deliver(elsewhere);
  EXPECT_EQ(adapter->pc(0)->addedCandidates.size(), 2u);
}

TEST_F(ConferenceFixture, HeartbeatFailuresFullAndReset) {
  // A heartbeat is a repeated join call, so failed beats are queued as join failures. An empty end
  // means the call must still be running.
  struct Case {
    const char* name;
    std::vector<bool> beats;  // true: a failed beat
    bool full = false;
    std::optional<ConferenceEndReason> end;
    bool hangups = false;
  };
  const Case cases[] = {
      {"two failures then a success reset the count", {true, true, false, true, true}, false,
       std::nullopt},
      {"three failures in a row", {true, true, true}, false, ConferenceEndReason::failed, true},
      {"full", {}, true, ConferenceEndReason::conferenceFull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old controller goes before its fakes are replaced. Fresh RPC fakes start each case with
    // zero counts, while the adapter and the events broadcast are shared by the cases.
    ctrl.reset();
    settle();
    callRpc = std::make_shared<FakeCallRpc>();
    callRpc->turn = proto::TurnCredentials{{"turn:127.0.0.1:3478"}, "u", "c", 60};
    confRpc = std::make_shared<FakeConferenceRpc>();
    ctrl = std::make_unique<ConferenceCallController>(callRpc, confRpc, events,
                                                      [this] { return userId(); }, adapter,
                                                      nullptr, scheduler);
    joinWith({member(2, "p2", kT0)});
    ASSERT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state()));
    // An unanswered pair would time out after 60 s, in the middle of the beats, and send a retry
    // of its own.
    answerLastOffer();
    for (bool failing : c.beats) {
      // The beats are 45 s apart. In the first case the count of failures goes 1, 2, 0, 1, 2 and
      // never reaches three, so the call lives on. A null entry still makes its beat fail.
      if (failing) confRpc->joinFailures.push_back(nullptr);
      advance(45s);
    }
    if (c.full) {
      // A full conference ends the call on a single beat, without waiting for three failures.
      confRpc->joinFailures.push_back(std::make_exception_ptr(proto::ConferenceFullException(4)));
      advance(45s);
    }
    if (!c.end) {
      EXPECT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state()));
      continue;
    }
    ConferenceCallEnded expected{*c.end, kRoom, "c1", std::nullopt};
    // The limit is taken from the exception, so the interface can show it.
    if (c.full) expected.maxParticipants = 4;
    EXPECT_EQ(ctrl->state(), ConferenceCallState(expected));
    EXPECT_EQ(confRpc->count("leave:7"), 0u);
    // Giving up after three failures still tells the connected peer with a hang-up; a full
    // conference sends none. Neither ending calls leave on the server.
    EXPECT_EQ(sentOf(CallEventType::hangup).size(), c.hangups ? 1u : 0u);
  }
}

TEST_F(ConferenceFixture, JoinFailuresEndWithTheirReasons) {
  // The ended state fills up with progress: no room without a user id, a room but no conference id
  // when the join fails, and both when the microphone is refused afterwards.
  struct Case {
    const char* name;
    std::exception_ptr joinFailure;
    bool micDenied = false;
    bool signedIn = true;
    ConferenceCallEnded end;
    bool leaves = false;
  };
  const Case cases[] = {
      {"no own user id", nullptr, false, false,
       {ConferenceEndReason::failed, std::nullopt, std::nullopt, std::nullopt}},
      {"full", std::make_exception_ptr(proto::ConferenceFullException(3)), false, true,
       {ConferenceEndReason::conferenceFull, kRoom, std::nullopt, 3}},
      {"server failure", std::make_exception_ptr(std::runtime_error("x")), false, true,
       {ConferenceEndReason::failed, kRoom, std::nullopt, std::nullopt}},
      {"microphone refused", nullptr, true, true,
       {ConferenceEndReason::micDenied, kRoom, "c1", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One controller runs through all the cases, each starting from the ended state of the last,
    // so the record is cleared to count the leave calls of this case alone.
    confRpc->calls.clear();
    signedIn = c.signedIn;
    adapter->micDenied = c.micDenied;
    if (c.joinFailure) confRpc->joinFailures.push_back(c.joinFailure);
    joinWith({member(2, "p2", kT0)});
    EXPECT_EQ(ctrl->state(), ConferenceCallState(c.end));
    // Leaving is needed only after the server has accepted the join. The microphone is asked for
    // later than that, so a refusal must undo the membership.
    EXPECT_EQ(confRpc->count("leave:7"), c.leaves ? 1u : 0u);
  }
}

TEST_F(ConferenceFixture, RebornConferenceIsAdoptedAndOneWithoutThisDeviceDies) {
  joinWith({member(2, "p2", kT0)});
  ASSERT_EQ(adapter->peerConnections.size(), 1u);
  // Events of other rooms change only the live rooms.
  deliver(roster("zz", {member(5, "p5", kT0)}, 99));
  // The running call in room 7 is untouched; the roster merely records one member, user 5, for
  // room 99.
  EXPECT_EQ(ctrl->liveConferenceInRoom(99), (ConferenceRoomInfo{"zz", 1, 5}));
  deliver(roster("c2", {}));  // another id, empty roster: nothing
  EXPECT_EQ(active().confId, "c1");

  deliver(roster("c2", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 100)}));
  // The new conference lists this device's party id, so the controller moves over to it and stays
  // active instead of ending.
  EXPECT_EQ(active().confId, "c2");
  EXPECT_TRUE(adapter->pc(0)->closed);
  // Pair call ids contain the conference id, so a connection made under c1 cannot serve c2: the
  // old one is closed and a new offer goes out.
  ASSERT_EQ(adapter->peerConnections.size(), 2u) << "the pair is rebuilt";
  EXPECT_EQ(ConferencePairCallId::tryParse(sentOf(CallEventType::invite).back().callId)->confId, "c2");

  deliver(roster("c3", {member(2, "p2", kT0)}));
  EXPECT_EQ(ctrl->state(),
            ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::conferenceDied, kRoom, "c2", std::nullopt}));
  EXPECT_TRUE(adapter->pc(1)->closed);
  // Nothing is sent to the server or the peer when the conference is already gone.
  EXPECT_EQ(confRpc->count("leave:7"), 0u);
  EXPECT_TRUE(sentOf(CallEventType::hangup).empty());
}

TEST_F(ConferenceFixture, DisplacedByTheOwnUserOnAnotherDeviceAndLocalLeave) {
  joinWith({member(2, "p2", kT0)});
  deliver(roster("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 100),
                        member(kSelf, "my-other-device", kT0 + 300)}));
  // Another party id of the same user with a later join time, +300 against +100, takes over, and
  // this device steps back.
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::displaced, kRoom, "c1", std::nullopt}));

  // A new join is accepted straight from the ended state.
  joinWith({member(2, "p2", kT0)});
  answerLastOffer();
  ctrl->leave();
  settle();
  EXPECT_EQ(ctrl->state(), ConferenceCallState(ConferenceCallEnded{ConferenceEndReason::localLeave, kRoom, "c1", std::nullopt}));
  // The count covers the whole test, so one leave also proves that being displaced sent none. The
  // hang-up count below shows the same.
  EXPECT_EQ(confRpc->count("leave:7"), 1u);
  EXPECT_EQ(sentOf(CallEventType::hangup).size(), 1u);
  EXPECT_EQ(sentOf(CallEventType::hangup)[0].extras.hangupReason, "user_hangup");
}

TEST_F(ConferenceFixture, ScreenShareStartBusyAndStopWithRenegotiation) {
  adapter->screenAllowed = true;
  joinWith({member(2, "p2", kT0)});
  const std::string callId = sentOf(CallEventType::invite).at(0).callId;
  auto answer = pairEvent(MessengerEventType::callAnswer, callId, "p2");
  answer.callSdp = "v=0\r\n";
  deliver(answer);

  // Refused while user 2 shares: named for 4 s.
  confRpc->shareFailure = std::make_exception_ptr(proto::ScreenShareBusyException(2));
  EXPECT_FALSE(share(std::nullopt));
  // The user comes from the exception and is shown for 4 s of virtual time: still there at 3,900
  // ms, gone at 4,000 ms.
  EXPECT_EQ(active().shareBusyUserId, 2);
  EXPECT_FALSE(active().shareStarting);
  advance(3900ms);
  EXPECT_EQ(active().shareBusyUserId, 2);
  advance(100ms);
  EXPECT_FALSE(active().shareBusyUserId);

  // The failure is cleared and the gate is set, so the next start gets through but stops at the
  // server's reply.
  confRpc->shareFailure = nullptr;
  confRpc->shareGate.emplace();
  ctrl->startScreenShare(std::string("screen-1"));
  settle();
  EXPECT_TRUE(active().shareStarting);
  // Refused at once while the first start is still waiting at the gate; that start later completes
  // unharmed.
  EXPECT_FALSE(share(std::nullopt)) << "a second start while one starts";
  confRpc->shareGate->complete();
  settle();
  EXPECT_TRUE(active().isPresenting);
  EXPECT_EQ(active().presenterUserId, kSelf);
  // One entry for the whole test: neither the refused start nor the second attempt got as far as
  // capturing the screen.
  ASSERT_EQ(adapter->displayCaps.size(), 1u);
  EXPECT_EQ(adapter->displayCaps[0].maxBitrate, 800000);
  ASSERT_EQ(adapter->pc(0)->videoSenders.size(), 1u);
  ASSERT_EQ(adapter->pc(0)->videoSenders[0]->appliedCaps.size(), 1u);
  EXPECT_EQ(adapter->pc(0)->videoSenders[0]->appliedCaps[0].maxFrameRate, 15);
  // The video is added to the existing connection by a new offer under negotiate, so the call goes
  // on without another invite.
  ASSERT_EQ(sentOf(CallEventType::negotiate).size(), 1u);
  EXPECT_EQ(sentOf(CallEventType::negotiate)[0].extras.sdpType, "offer");
  ASSERT_EQ(adapter->renderers.size(), 1u);
  // The presenter sees its own capture through the same renderer that would show somebody else's
  // screen.
  EXPECT_EQ(adapter->renderers[0]->source, adapter->captures[0]);

  // The renegotiation answer ends it; then stopping removes the sender and renegotiates.
  auto negotiated = pairEvent(MessengerEventType::callNegotiate, callId, "p2");
  negotiated.callSdp = "v=0\r\n";
  negotiated.callSdpType = "answer";
  // With the first exchange closed, stopping can send an offer of its own, which brings the
  // negotiate count to two.
  deliver(negotiated);
  ctrl->stopScreenShare();
  settle();
  EXPECT_FALSE(active().isPresenting);
  EXPECT_EQ(adapter->pc(0)->removedSenders.size(), 1u);
  EXPECT_EQ(sentOf(CallEventType::negotiate).size(), 2u);
  EXPECT_TRUE(adapter->captures[0]->released());
  EXPECT_EQ(confRpc->count("unshare:7"), 1u);
  // The renderer stays in place and only its source is cleared, so no stopped capture remains on
  // show.
  EXPECT_FALSE(adapter->renderers[0]->source);
}

TEST_F(ConferenceFixture, PresenterFromRostersAndTheRendererSharedAndRetried) {
  joinWith({member(2, "p2", kT0)});
  // A share naming this device without a stream is stopped on the server.
  deliver(roster("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 100)}, kRoom,
                 kSelf, ctrl->partyId()));
  // The server believes this device is sharing while it has no capture, so the controller corrects
  // the server and shows no presenter.
  EXPECT_EQ(confRpc->count("unshare:7"), 1u);
  EXPECT_FALSE(active().presenterUserId);

  // User 2 shares; nothing shows until its pair delivered video.
  deliver(roster("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 100)}, kRoom,
                 2, "p2"));
  EXPECT_EQ(active().presenterUserId, 2);
  // The presenter is known from the roster at once, but a renderer is requested only when there is
  // video to put in it.
  EXPECT_EQ(adapter->rendererRequests, 0);
  auto pc = adapter->pc(0);
  adapter->rendererGate.emplace();
  // The next creation is set to fail, and the gate keeps it pending until the second video
  // callback has arrived.
  adapter->rendererFailures = 1;
  auto video = std::make_shared<testing::FakeMediaStream>(true);
  pc->onRemoteVideoStream(video);
  pc->onRemoteVideoStream(video);  // a second need while creating shares the creation
  settle();
  // Two callbacks led to one request: the later one joined the creation already under way.
  EXPECT_EQ(adapter->rendererRequests, 1);
  adapter->rendererGate->complete();
  settle();
  EXPECT_TRUE(adapter->renderers.empty()) << "the creation failed";
  // Without the gate the next creation finishes while settling.
  adapter->rendererGate.reset();
  // A failed creation is not final; the next video stream starts another.
  pc->onRemoteVideoStream(std::make_shared<testing::FakeMediaStream>(true));
  settle();
  ASSERT_EQ(adapter->renderers.size(), 1u) << "tried again";
  EXPECT_TRUE(adapter->renderers[0]->source);
  EXPECT_EQ(ctrl->shownScreenStream(), adapter->renderers[0]->source);
  // The share ends: the renderer detaches.
  deliver(roster("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 100)}));
  // The roster without a sharer is enough to detach the renderer, even though the pair and its
  // video stream still exist.
  EXPECT_FALSE(adapter->renderers[0]->source);
  EXPECT_FALSE(active().presenterUserId);
}

TEST_F(ConferenceFixture, DisposeDuringActivationAndDuringACallPublishesNothing) {
  confRpc->joinGate.emplace();
  confRpc->joined = conferenceOf("c1", {member(2, "p2", kT0), member(kSelf, ctrl->partyId(), kT0 + 5)});
  ctrl->join(kRoom);
  settle();
  // Taken after the joining state was published, so any later state would raise the number.
  const auto published = states.size();
  ctrl->dispose();
  confRpc->joinGate->complete();
  settle();
  EXPECT_EQ(states.size(), published);
  // The server accepted the join after the controller was disposed, so the membership has to be
  // given back or the user would stay listed.
  EXPECT_EQ(confRpc->count("leave:7"), 1u) << "the late join is undone";
  // The microphone was never opened, since disposal came before that step.
  EXPECT_TRUE(adapter->streams.empty());

  // A running call: hangups for signalled pairs, the leave not awaited, nothing published.
  ctrl = std::make_unique<ConferenceCallController>(callRpc, confRpc, events,
                                                    [this] { return userId(); }, adapter, nullptr,
                                                    scheduler);
  int changes = 0;
  // The fixture's subscription belonged to the controller just replaced, so changes of the new one
  // are counted separately.
  auto counting = ctrl->onChanged([&] { ++changes; });
  // With the gate still in place the join would wait on it instead of going through.
  confRpc->joinGate.reset();
  joinWith({member(2, "p2", kT0)});
  ASSERT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state()));
  // Reset after joining, so only what follows disposal is counted.
  changes = 0;
  ctrl->dispose();
  settle();
  deliver(roster("c1", {}));
  EXPECT_EQ(changes, 0);
  // The state keeps its last value; disposal frees the call without announcing an end, and the
  // roster delivered afterwards is ignored.
  EXPECT_TRUE(std::holds_alternative<ConferenceActive>(ctrl->state()));
  EXPECT_EQ(sentOf(CallEventType::hangup).size(), 1u);
  // One leave from the undone join above and one from this disposal.
  EXPECT_EQ(confRpc->count("leave:7"), 2u);
  // The undone join created no connection, so index 0 belongs to this call.
  EXPECT_TRUE(adapter->pc(0)->closed);
  EXPECT_TRUE(adapter->streams.back()->released());
}

TEST_F(ConferenceFixture, MuteSpeakerAndRefresh) {
  EXPECT_FALSE(ctrl->toggleMute()) << "not in a call";
  joinWith({member(2, "p2", kT0)});
  EXPECT_TRUE(ctrl->toggleMute());
  EXPECT_TRUE(active().muted);
  // Muting disables the local track and keeps the stream, so unmuting needs no new microphone
  // request.
  EXPECT_FALSE(adapter->streams.back()->trackEnabled());
  EXPECT_TRUE(ctrl->toggleSpeaker());
  EXPECT_TRUE(active().speakerOn);

  // Room 8 is not the room of the running call, so refreshing it changes only the record of live
  // conferences.
  confRpc->current = conferenceOf("c9", {member(4, "p4", kT0), member(5, "p5", kT0)});
  refresh(8);
  EXPECT_EQ(ctrl->liveConferenceInRoom(8), (ConferenceRoomInfo{"c9", 2, 4}));
  confRpc->getFails = true;
  refresh(8);
  EXPECT_TRUE(ctrl->liveConferenceInRoom(8)) << "a failure changes nothing";
  confRpc->getFails = false;
  confRpc->current.reset();
  refresh(8);
  // A successful answer of "none" removes the entry, unlike the failed request above, which says
  // nothing about the room.
  EXPECT_FALSE(ctrl->liveConferenceInRoom(8));

  // A call starts while an answer of "none" is on its way: the older answer loses.
  confRpc->getGate.emplace();
  // The request is sent and then held at the gate, so the roster delivered next is newer than the
  // answer it will get.
  refresh(8);
  deliver(roster("c10", {member(4, "p4", kT0)}, 8));
  confRpc->getGate->complete();
  settle();
  // The held answer would have cleared the room; it is dropped because the roster changed the room
  // after the request had started.
  EXPECT_EQ(ctrl->liveConferenceInRoom(8), (ConferenceRoomInfo{"c10", 1, 4}));
  confRpc->getGate.reset();
  refresh(8);
  // This request began after the roster, so its "none" is the latest word and clears the entry.
  EXPECT_FALSE(ctrl->liveConferenceInRoom(8)) << "a later answer still applies";
}

}  // namespace
}  // namespace kiv::messenger
