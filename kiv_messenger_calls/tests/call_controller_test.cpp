/*
 * Drives a CallController through whole calls on a virtual clock, with a fake RPC and a fake
 * WebRTC adapter in place of the server and the engine. Tests publish remote events or set
 * connection states, let the pending work settle, then check the published states, the signalling
 * sent and what was closed or released. Timer limits are checked from both sides, by stepping to
 * just before the limit and then onto it. Ids come from a counter, so in a fresh fixture "id-1" is
 * the controller's party id and "id-2" the first outgoing call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "async/loop.h"
#include "async/scheduler.h"
#include "calls/call_controller.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "protocol/errors/peer_unavailable_exception.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace call;
using proto::CallEventType;
using proto::MessengerEventType;
using testing::FakeCallRpc;
using testing::FakeWebRtcAdapter;

constexpr std::int64_t kCallRoom = 7;

struct CallFixture : ::testing::Test {
  CallFixture() {
    // Set before the controller exists. The first test expects this address as the first ICE
    // server, ahead of the TURN entry from the RPC.
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
    rpc->turn = proto::TurnCredentials{{"turn:127.0.0.1:3478"}, "u", "c", 60};
    ctrl = std::make_unique<CallController>(events, rpc, adapter, reporter, scheduler,
                                            CallControllerOptions{.idGen = [this] { return nextId(); }});
    // Records a copy of the state at each change, so states.size() also reveals a state that was
    // published twice.
    sub = ctrl->onChanged([this] { states.push_back(ctrl->state()); });
  }
  // The subscription goes first because its callback reads ctrl, which the next line empties. The
  // final settle() lets work that is still pending finish while the scheduler and the fakes exist.
  ~CallFixture() override {
    sub.cancel();
    ctrl.reset();
    settle();
  }

  // Queued ids are handed out first, which lets a test choose the id of the next call. They do not
  // advance the counter.
  std::string nextId() {
    if (ids.empty()) return "id-" + std::to_string(++counter);
    std::string id = ids.front();
    ids.pop_front();
    return id;
  }
  // Work resumed by one queue can post to the other, so the two are drained in turns. Four rounds
  // are a fixed limit: a longer chain of steps would need more. Virtual time is moved only by
  // advance().
  void settle() {
    for (int i = 0; i < 4; ++i) {
      scheduler.flush();
      async::drain();
    }
  }
  void advance(async::Duration d) {
    scheduler.advance(d);
    settle();
  }
  proto::MessengerEvent event(MessengerEventType type, const std::string& callId,
                              std::optional<std::string> party = "peer-party",
                              std::int64_t room = kCallRoom) {
    proto::MessengerEvent e;
    e.eventType = type;
    // Stamped with the current virtual time, so an event counts as fresh unless a test sets an
    // older time.
    e.serverTimestamp = proto::Timestamp::fromMillisUtc(scheduler.systemMillis());
    e.roomId = room;
    e.callId = callId;
    e.callPartyId = std::move(party);
    return e;
  }
  proto::MessengerEvent invite(const std::string& callId, std::int64_t room = kCallRoom) {
    auto e = event(MessengerEventType::callInvite, callId, "caller-party", room);
    e.callSdp = "v=0\r\nm=audio 9 RTP 111\r\na=fake-pc:999\r\n";
    e.callSenderMatrixUserId = "@caller:kiv";
    return e;
  }
  proto::MessengerEvent answerFrom(const std::string& callId, const std::string& party) {
    auto e = event(MessengerEventType::callAnswer, callId, party);
    e.callSdp = "v=0\r\nm=audio 9 RTP 111\r\n";
    return e;
  }
  void deliver(const proto::MessengerEvent& e) {
    events.publish(e);
    settle();
  }
  void start() {
    // The returned task is not awaited; the call proceeds as far as it can inside settle().
    ctrl->startCall("Peer", 42, kCallRoom);
    settle();
  }
  // An outgoing call answered by "callee-1" and connected.
  void connectOutgoing() {
    start();
    deliver(answerFrom(callId(), "callee-1"));
    adapter->lastPc()->setState(RtcConnState::connected);
    settle();
  }
  // The peer connection is fetched only after accept() has settled, so that lastPc() is the one of
  // this call and not of an earlier one.
  void connectIncoming(const std::string& id = "in-1") {
    deliver(invite(id));
    ctrl->accept();
    settle();
    adapter->lastPc()->setState(RtcConnState::connected);
    settle();
  }
  // The `requires` check picks the states that have a callId member; for a state without one the
  // result is an empty string.
  std::string callId() const {
    return std::visit([](const auto& s) -> std::string {
      if constexpr (requires { s.callId; }) return s.callId; else return {};
    }, ctrl->state());
  }
  std::vector<std::string> hangupCodes() const {
    std::vector<std::string> out;
    // The reason is dereferenced unchecked, so a recorded hang-up must carry one.
    for (const auto& s : rpc->ofType(CallEventType::hangup)) out.push_back(*s.extras.hangupReason);
    return out;
  }

  // Members are destroyed in reverse order, so the scheduler, the event stream and the fakes
  // outlive the controller that uses them.
  async::VirtualScheduler scheduler;
  ObservedBroadcast<proto::MessengerEvent> events;
  std::shared_ptr<FakeCallRpc> rpc = std::make_shared<FakeCallRpc>();
  std::shared_ptr<FakeWebRtcAdapter> adapter = std::make_shared<FakeWebRtcAdapter>();
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  std::deque<std::string> ids;
  int counter = 0;
  std::unique_ptr<CallController> ctrl;
  std::vector<CallState> states;
  async::Subscription sub;
};

// Follows one outgoing call through ringing, connecting, connected and ended, with a second callee
// device whose answer and hang-up must both be ignored.
TEST_F(CallFixture, OutgoingCallRingsConnectsAndEndsOnTheChosenDevicesHangup) {
  const std::string party = ctrl->partyId();
  EXPECT_EQ(party, "id-1");
  start();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], CallState(CallOutgoingRinging{"id-2", kCallRoom, 42, "Peer", false}));
  EXPECT_EQ(states[1], CallState(CallOutgoingRinging{"id-2", kCallRoom, 42, "Peer", true}));
  auto invites = rpc->ofType(CallEventType::invite);
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].partyId, party);
  EXPECT_EQ(invites[0].extras.sdp, adapter->pc()->localDescriptions.at(0).sdp);
  // One entry is the STUN address from the environment, the other the TURN credentials set in the
  // fixture.
  EXPECT_EQ(adapter->pc()->iceServers.size(), 2u);
  EXPECT_EQ(adapter->pc()->iceServers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(adapter->speakerCalls, std::vector<bool>{false});

  // Local candidates go one per event; remote ones wait for the remote description.
  adapter->pc()->emitCandidate("candidate:1");
  adapter->pc()->emitCandidate("candidate:2");
  settle();
  auto cands = rpc->ofType(CallEventType::candidates);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[1].extras.candidates->size(), 1u);
  EXPECT_EQ(cands[1].extras.candidates->at(0).candidate, "candidate:2");
  EXPECT_FALSE(cands[1].extras.sdp);

  auto remote = event(MessengerEventType::callCandidates, "id-2", "callee-1");
  remote.callCandidates = std::vector<proto::CallIceCandidate>{{"candidate:r1", "0", 0}};
  deliver(remote);
  // The candidate came before an answer, so it is held back; it shows up as the one added
  // candidate once the first answer has been applied.
  EXPECT_TRUE(adapter->pc()->addedCandidates.empty());

  deliver(answerFrom("id-2", "callee-1"));
  deliver(answerFrom("id-2", "callee-2"));  // the first answer wins
  EXPECT_EQ(ctrl->state(), CallState(CallConnecting{"id-2", kCallRoom}));
  EXPECT_EQ(adapter->pc()->remoteDescriptions.size(), 1u);
  ASSERT_EQ(adapter->pc()->addedCandidates.size(), 1u);
  auto selects = rpc->ofType(CallEventType::selectAnswer);
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].extras.selectedPartyId, "callee-1");

  // Taken before the connection comes up. settle() does not move the virtual clock, so the connect
  // time in the state must match exactly.
  const std::int64_t connectedAt = scheduler.systemMillis();
  adapter->pc()->setState(RtcConnState::connected);
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallConnected{"id-2", kCallRoom, connectedAt, false, false}));

  deliver(event(MessengerEventType::callHangup, "id-2", "callee-2"));  // not the chosen one
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  deliver(event(MessengerEventType::callHangup, "other-call", "callee-1"));
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  deliver(event(MessengerEventType::callHangup, "id-2", "callee-1"));
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::remoteHangup, "id-2"}));
  EXPECT_TRUE(adapter->pc()->closed);
  EXPECT_TRUE(adapter->streams.at(0)->released());
  // The other side ended the call, so no hang-up is sent back.
  EXPECT_TRUE(hangupCodes().empty());
  // Two ringing states, then connecting, connected and ended make five.
  EXPECT_EQ(states.size(), 5u);  // no state published twice
}

TEST_F(CallFixture, IncomingCallAnswersAndAppliesQueuedCandidates) {
  deliver(invite("in-1"));
  EXPECT_EQ(ctrl->state(), CallState(CallIncomingRinging{"in-1", kCallRoom, "@caller:kiv"}));
  // This candidate arrives while the call still rings, before accept(). It must be kept and added
  // once the offer has been set as the remote description.
  auto remote = event(MessengerEventType::callCandidates, "in-1");
  remote.callCandidates = std::vector<proto::CallIceCandidate>{{"candidate:r1", "0", 0}};
  deliver(remote);

  ctrl->accept();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallConnecting{"in-1", kCallRoom}));
  auto pc = adapter->pc();
  ASSERT_EQ(pc->remoteDescriptions.size(), 1u);
  EXPECT_EQ(pc->remoteDescriptions[0].type, SdpType::offer);
  ASSERT_EQ(rpc->ofType(CallEventType::answer).size(), 1u);
  EXPECT_EQ(rpc->ofType(CallEventType::answer)[0].extras.sdp, pc->localDescriptions.at(0).sdp);
  EXPECT_EQ(pc->addedCandidates.size(), 1u);

  // The caller choosing this device changes nothing.
  auto select = event(MessengerEventType::callSelectAnswer, "in-1");
  select.callSelectedPartyId = ctrl->partyId();
  deliver(select);
  pc->setState(RtcConnState::connected);
  settle();
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  ctrl->hangup();
  settle();
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"user_hangup"});
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::localHangup, "in-1"}));
}

// Both sides call each other at once. The ids are compared as strings and the smaller one wins, so
// own "b-call" survives an incoming "c-call", while own "c-call" gives way to "b-call".
TEST_F(CallFixture, GlareKeepsTheSmallerCallId) {
  struct Case {
    std::string own;
    std::string incoming;
    bool ownSurvives;
  };
  const Case cases[] = {{"b-call", "c-call", true}, {"c-call", "b-call", false}};
  for (const auto& c : cases) {
    // The party id was already taken when the fixture was built, so this id goes to the call that
    // start() places.
    ids = {c.own};
    states.clear();
    rpc->sent.clear();
    start();
    deliver(invite(c.incoming));
    if (c.ownSurvives) {
      EXPECT_EQ(callId(), c.own);
      EXPECT_TRUE(hangupCodes().empty());
      // Ends the surviving call so that the next case can place its own. The hang-up it sends is
      // cleared at the top of the loop.
      ctrl->hangup();
      settle();
    } else {
      ASSERT_GE(states.size(), 2u);
      // The lost call must be seen to end before the incoming one starts ringing, hence the last
      // but one state.
      EXPECT_EQ(states[states.size() - 2], CallState(CallEnded{CallEndReason::glareLost, c.own}));
      EXPECT_EQ(ctrl->state(), CallState(CallIncomingRinging{c.incoming, kCallRoom, "@caller:kiv"}));
      EXPECT_EQ(hangupCodes(), std::vector<std::string>{"glare"});
      EXPECT_TRUE(adapter->lastPc()->closed);
    }
  }
}

// A repeat of the ringing call's invite is ignored, while an invite with another id is rejected.
// Neither disturbs the call that rings.
TEST_F(CallFixture, BusyRejectsOtherInvitesAndRepeatsRingOnce) {
  deliver(invite("in-1"));
  deliver(invite("in-1"));  // repeated delivery
  EXPECT_EQ(states.size(), 1u);
  deliver(invite("in-2"));  // same room, while ringing
  deliver(invite("in-3", 99));
  const auto rejects = rpc->ofType(CallEventType::reject);
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].callId, "in-2");
  EXPECT_EQ(rejects[1].callId, "in-3");
  // The reject goes to the room its invite came from, not to the room of the ringing call.
  EXPECT_EQ(rejects[1].roomId, 99);
  EXPECT_EQ(rejects[1].partyId, ctrl->partyId());
  EXPECT_EQ(ctrl->state(), CallState(CallIncomingRinging{"in-1", kCallRoom, "@caller:kiv"}));
  // Calls of group calls belong elsewhere.
  ctrl->decline();
  settle();
  deliver(invite("conf:7:a:b"));
  // The state is still the one left by decline(), so the invite with the "conf:" id did not ring.
  EXPECT_TRUE(std::holds_alternative<CallEnded>(ctrl->state()));
}

TEST_F(CallFixture, StaleInvitesAreDroppedPastLifetimePlusThirtySeconds) {
  struct Case {
    std::optional<std::int64_t> lifetime;
    std::int64_t ageMs;
    bool rings;
  };
  // The limit is the lifetime plus 30000 ms, and the limit itself still rings. A lifetime of 10000
  // allows an age of 40000 but not 40001; without a lifetime the limit is 90000, which matches a
  // default of 60000.
  const Case cases[] = {{std::nullopt, 90000, true},
                        {std::nullopt, 90001, false},
                        {10000, 40000, true},
                        {10000, 40001, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, so that an invite cannot be taken for a repeat of an earlier one.
    auto e = invite("stale-" + std::to_string(++n));
    e.callLifetime = c.lifetime;
    e.serverTimestamp = proto::Timestamp::fromMillisUtc(scheduler.systemMillis() - c.ageMs);
    deliver(e);
    EXPECT_EQ(std::holds_alternative<CallIncomingRinging>(ctrl->state()), c.rings) << n;
    // Only a ringing call needs declining; it would otherwise make the controller busy for the
    // next case.
    if (c.rings) {
      ctrl->decline();
      settle();
    }
  }
}

// Checks three limits in turn: an outgoing call rings for 60 s, an incoming one for the lifetime
// in its invite (5 s here), and an accepted call has 45 s to connect.
TEST_F(CallFixture, RingingAndConnectTimers) {
  start();
  advance(59s);
  EXPECT_TRUE(std::holds_alternative<CallOutgoingRinging>(ctrl->state()));
  advance(1s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::timeout, "id-2"}));
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"invite_timeout"});

  auto e = invite("in-1");
  e.callLifetime = 5000;
  deliver(e);
  advance(5s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::timeout, "in-1"}));
  EXPECT_EQ(hangupCodes().size(), 1u);  // the callee never signalled

  deliver(invite("in-2"));
  ctrl->accept();
  settle();
  advance(44s);
  EXPECT_TRUE(std::holds_alternative<CallConnecting>(ctrl->state()));
  advance(1s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, "in-2"}));
  EXPECT_EQ(hangupCodes().back(), "ice_failed");
}

// A disconnected peer gets 5 s to recover before the caller restarts ICE, while a failed one
// triggers the restart at once. Two restarts are allowed between successful connects.
TEST_F(CallFixture, CallerRestartsIceTwiceThenEnds) {
  connectOutgoing();
  auto pc = adapter->lastPc();
  pc->setState(RtcConnState::disconnected);
  advance(4s);
  EXPECT_EQ(pc->restartOffers, 0);
  advance(1s);
  EXPECT_EQ(pc->restartOffers, 1);
  auto negotiates = rpc->ofType(CallEventType::negotiate);
  ASSERT_EQ(negotiates.size(), 1u);
  EXPECT_EQ(negotiates[0].extras.sdpType, "offer");
  pc->setState(RtcConnState::failed);  // second restart at once
  settle();
  EXPECT_EQ(pc->restartOffers, 2);
  pc->setState(RtcConnState::connected);  // a connect resets the count
  settle();
  // Two failures in a row use up both restarts of the new count, which brings the total to four.
  // The third failure then ends the call.
  pc->setState(RtcConnState::failed);
  pc->setState(RtcConnState::failed);
  settle();
  EXPECT_EQ(pc->restartOffers, 4);
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  pc->setState(RtcConnState::failed);
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, callId().empty() ? "id-2" : callId()}));
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"ice_failed"});
}

// The two roles wait differently. The caller gives a restart 15 s to reconnect; the callee waits
// 20 s and starts again when a new offer arrives.
TEST_F(CallFixture, RestartRecoveryAndCalleeRecoveryWindowEndTheCall) {
  connectOutgoing();
  adapter->lastPc()->setState(RtcConnState::failed);  // restart 1, 15 s to reconnect
  advance(14s);
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  advance(1s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, "id-2"}));

  connectIncoming("in-1");
  auto pc = adapter->lastPc();
  pc->setState(RtcConnState::disconnected);
  // With 15 s of the window used, 5 s are left. Surviving the 19 s after the offer therefore
  // proves that the window was re-armed.
  advance(15s);
  auto reoffer = event(MessengerEventType::callNegotiate, "in-1");
  reoffer.callSdp = "v=0\r\nm=audio 9 RTP 111\r\n";
  deliver(reoffer);  // re-arms the 20 s window
  auto negotiates = rpc->ofType(CallEventType::negotiate);
  ASSERT_FALSE(negotiates.empty());
  // The list also holds the offer from the caller's restart above, so only the last entry is
  // checked.
  EXPECT_EQ(negotiates.back().callId, "in-1");
  EXPECT_EQ(negotiates.back().extras.sdpType, "answer");
  advance(19s);
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  advance(1s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, "in-1"}));
}

TEST_F(CallFixture, NegotiateRetriesAfterOneAndTwoSeconds) {
  connectOutgoing();
  // Each failed attempt lowers this number by one. The first attempt leaves 1, the second after 1
  // s leaves 0, and the third, 2 s later, goes through.
  rpc->failures[CallEventType::negotiate] = 2;
  adapter->lastPc()->setState(RtcConnState::failed);
  settle();
  EXPECT_TRUE(rpc->ofType(CallEventType::negotiate).empty());
  advance(999ms);
  EXPECT_EQ(rpc->failures[CallEventType::negotiate], 1);
  advance(1ms);
  EXPECT_EQ(rpc->failures[CallEventType::negotiate], 0);
  advance(1999ms);
  EXPECT_TRUE(rpc->ofType(CallEventType::negotiate).empty());
  advance(1ms);
  EXPECT_EQ(rpc->ofType(CallEventType::negotiate).size(), 1u);

  // Three failures give up; with a restart left, the restart timer decides.
  rpc->failures[CallEventType::negotiate] = 3;
  adapter->lastPc()->setState(RtcConnState::connected);
  adapter->lastPc()->setState(RtcConnState::failed);
  // Covers the attempts at 0 s, 1 s and 3 s, all of which fail. The 12 s that follow complete the
  // restart's 15 s, and only then does the call end.
  advance(3s);
  EXPECT_TRUE(std::holds_alternative<CallConnected>(ctrl->state()));
  advance(12s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, "id-2"}));
}

// Runs several early failures through one fixture. In the table no hang-up is expected, because
// the failure comes before this side's invite or answer has gone out.
TEST_F(CallFixture, FailuresWhilePlacingOrAnswering) {
  struct Case {
    const char* name;
    bool incoming;
    std::function<void(CallFixture&)> script;
    CallEndReason reason;
    std::vector<std::string> hangups;
  };
  const Case cases[] = {
      {"mic refused", false, [](CallFixture& f) { f.adapter->micDenied = true; },
       CallEndReason::micDenied, {}},
      {"peer unavailable", false,
       [](CallFixture& f) {
         f.rpc->failures[CallEventType::invite] = 1;
         // Replaces the error the fake throws, so the same failed send ends as peerUnavailable
         // here and as plain failed in the next case.
         f.rpc->failWith = std::make_exception_ptr(proto::PeerUnavailableException());
       },
       CallEndReason::peerUnavailable, {}},
      {"invite send fails", false,
       [](CallFixture& f) { f.rpc->failures[CallEventType::invite] = 1; }, CallEndReason::failed,
       {}},
      {"mic refused on answer", true, [](CallFixture& f) { f.adapter->micDenied = true; },
       CallEndReason::micDenied, {}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the faults and the sent events of the previous case are
    // cleared first.
    adapter->micDenied = false;
    rpc->failures.clear();
    rpc->failWith = nullptr;
    rpc->sent.clear();
    c.script(*this);
    if (c.incoming) {
      deliver(invite(std::string("in-") + c.name));
      ctrl->accept();
    } else {
      ctrl->startCall(std::nullopt, std::nullopt, kCallRoom);
    }
    settle();
    ASSERT_TRUE(std::holds_alternative<CallEnded>(ctrl->state())) << c.name;
    EXPECT_EQ(std::get<CallEnded>(ctrl->state()).reason, c.reason) << c.name;
    EXPECT_EQ(hangupCodes(), c.hangups) << c.name;
  }
  // The remote answer refused after the invite went out: failed, with a hang-up.
  adapter->micDenied = false;
  rpc->sent.clear();
  start();
  // Set after start(), because the fault belongs to the peer connection that start() creates.
  adapter->lastPc()->failSetRemote = true;
  deliver(answerFrom(callId(), "callee-1"));
  EXPECT_EQ(std::get<CallEnded>(ctrl->state()).reason, CallEndReason::failed);
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"ice_failed"});
}

TEST_F(CallFixture, HangupBeforeTheInviteWentOutSendsNoHangup) {
  // Holds the invite in the middle of being sent, so the user hangs up before the send has
  // finished.
  rpc->holds[CallEventType::invite] = async::Completion<>();
  start();
  ctrl->hangup();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::localHangup, "id-2"}));
  EXPECT_TRUE(adapter->pc()->closed);
  rpc->holds[CallEventType::invite].complete();
  settle();
  EXPECT_TRUE(hangupCodes().empty());
  EXPECT_EQ(rpc->ofType(CallEventType::invite).size(), 1u);  // the late send changes nothing
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::localHangup, "id-2"}));
}

// Covers both ends of a refusal: the callee sends a reject and no hang-up, and a caller that
// receives a reject ends with remoteHangup.
TEST_F(CallFixture, DeclineSendsRejectAndTheCallerEndsWithRemoteHangup) {
  deliver(invite("in-1"));
  ctrl->decline();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::declined, "in-1"}));
  EXPECT_EQ(rpc->ofType(CallEventType::reject).size(), 1u);
  EXPECT_TRUE(hangupCodes().empty());

  start();
  deliver(event(MessengerEventType::callReject, callId()));
  EXPECT_EQ(std::get<CallEnded>(ctrl->state()).reason, CallEndReason::remoteHangup);
}

// Once the user ends a call it stays ended: an answer arriving while the hang-up is on its way
// publishes nothing, and a decline stops the ringing before its reject has been sent.
TEST_F(CallFixture, AnEndedCallIgnoresLateEventsAndDeclineEndsBeforeTheReject) {
  start();
  const std::string id = callId();
  // Keeps the hang-up unsent while the answer comes in, which is the moment when a late event
  // could revive the call.
  rpc->holds[CallEventType::hangup] = async::Completion<>();
  ctrl->hangup();
  settle();
  const auto published = states.size();
  deliver(answerFrom(id, "callee-1"));
  EXPECT_EQ(states.size(), published);
  rpc->holds[CallEventType::hangup].complete();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::localHangup, id}));
  for (std::size_t i = published; i < states.size(); ++i)
    EXPECT_FALSE(std::holds_alternative<CallConnecting>(states[i]));

  deliver(invite("in-1"));
  // The reject is held too, so the ended state can only come from decline() itself and not from a
  // finished send.
  rpc->holds[CallEventType::reject] = async::Completion<>();
  ctrl->decline();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::declined, "in-1"}));
  // Accepting after declining must neither change the state nor send an answer, even though the
  // reject is still on its way.
  ctrl->accept();
  settle();
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::declined, "in-1"}));
  EXPECT_TRUE(rpc->ofType(CallEventType::answer).empty());
  rpc->holds[CallEventType::reject].complete();
  settle();
  EXPECT_EQ(rpc->ofType(CallEventType::reject).size(), 1u);
}

TEST_F(CallFixture, DisposeMidStepPublishesAndSendsNothing) {
  // Stops the call while it opens the microphone, so dispose() hits a step that is still suspended
  // and finishes only later.
  adapter->micGate = async::Completion<>();
  start();
  const auto published = states.size();
  ctrl->dispose();
  adapter->micGate->complete();
  settle();
  EXPECT_EQ(states.size(), published);
  EXPECT_TRUE(rpc->sent.empty());
  EXPECT_TRUE(adapter->pc()->closed);
  ASSERT_EQ(adapter->streams.size(), 1u);
  EXPECT_TRUE(adapter->streams[0]->released());  // opened after dispose, released at once
  // A disposed controller must no longer react to events, and the second dispose() below must be
  // accepted.
  deliver(invite("in-1"));
  EXPECT_EQ(states.size(), published);
  ctrl->dispose();
}

// Both toggles return the new setting. Outside a connected call they return false and publish
// nothing.
TEST_F(CallFixture, MuteAndSpeakerOnlyWhileConnected) {
  EXPECT_FALSE(ctrl->toggleMute());
  EXPECT_FALSE(ctrl->toggleSpeaker());
  EXPECT_TRUE(states.empty());
  connectOutgoing();
  EXPECT_TRUE(ctrl->toggleMute());
  // Muting disables the local audio track and leaves the stream open, so unmuting can enable the
  // same track again.
  EXPECT_FALSE(adapter->streams[0]->trackEnabled());
  EXPECT_TRUE(std::get<CallConnected>(ctrl->state()).muted);
  EXPECT_FALSE(ctrl->toggleMute());
  EXPECT_TRUE(adapter->streams[0]->trackEnabled());
  EXPECT_TRUE(ctrl->toggleSpeaker());
  settle();
  EXPECT_TRUE(std::get<CallConnected>(ctrl->state()).speakerOn);
  EXPECT_EQ(adapter->speakerCalls.back(), true);
  ctrl->hangup();
  settle();
  // The preference carries over to the next call.
  connectOutgoing();
  EXPECT_TRUE(std::get<CallConnected>(ctrl->state()).speakerOn);
}

// A server that does not answer the hang-up: the call still ends here at once (the in-call
// view goes, the microphone is free), and the hang-up goes out when the server is back, also
// after the controller was disposed meanwhile.
TEST_F(CallFixture, HangupEndsAtOnceWhileTheSendIsHeld) {
  connectOutgoing();
  rpc->holds[CallEventType::hangup] = async::Completion<>();
  ctrl->hangup();
  settle();
  // Checked while the send is still held, so the release of the connection and the microphone
  // cannot depend on the server.
  EXPECT_TRUE(adapter->lastPc()->closed);
  EXPECT_TRUE(adapter->streams.back()->released());
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::localHangup, "id-2"}));
  const auto published = states.size();
  ctrl->dispose();
  rpc->holds[CallEventType::hangup].complete();
  settle();
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"user_hangup"});
  EXPECT_EQ(states.size(), published) << "nothing more once ended";
}

TEST_F(CallFixture, AnotherDeviceAnsweringEndsThisOneAndAnUnchosenAnswerTimesOut) {
  deliver(invite("in-1"));
  auto select = event(MessengerEventType::callSelectAnswer, "in-1");
  select.callSelectedPartyId = "other-device";
  deliver(select);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::answeredElsewhere, "in-1"}));
  // A device that was still ringing drops out silently: neither a reject nor a hang-up is sent.
  EXPECT_TRUE(rpc->sent.empty());

  // Both answered: the caller chose the other; this one waits out its connect timer.
  deliver(invite("in-2"));
  ctrl->accept();
  settle();
  // The event is reused with its other-device choice. Now that this device has answered, the
  // choice no longer ends the call, which runs on until the 45 s connect limit.
  select.callId = "in-2";
  deliver(select);
  EXPECT_TRUE(std::holds_alternative<CallConnecting>(ctrl->state()));
  advance(45s);
  EXPECT_EQ(ctrl->state(), CallState(CallEnded{CallEndReason::failed, "in-2"}));
  EXPECT_EQ(hangupCodes(), std::vector<std::string>{"ice_failed"});
}

}  // namespace
}  // namespace kiv::messenger
