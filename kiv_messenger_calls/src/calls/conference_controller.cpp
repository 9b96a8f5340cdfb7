/*
 * Runs this device's part in a room conference as a mesh, with one peer connection per remote
 * party, kept in Active::pairs under the party id. Rosters arrive as events or as answers to the
 * join and heartbeat requests; applyRoster opens and closes pairs to match them, while onPairEvent
 * moves a single pair through its signalling. The published state goes from ringing or idle to
 * joining, active and ended, and publishActive rebuilds the active view from the shared Active
 * object. Work that waits runs in coroutines, so after a co_await the code has to test the
 * lifetime token, and usually isStale, before it touches the controller or a pair. A pair must be
 * in the map, and the conference in active_, before its offer or answer task starts, because
 * isStale looks for both.
 */
#include "calls/conference_controller.h"

#include <algorithm>
#include <utility>

#include "async/detach.h"
#include "calls/call_controller.h"
#include "calls/call_signalling.h"
#include "protocol/errors/conference_full_exception.h"
#include "protocol/errors/screen_share_busy_exception.h"

namespace kiv::messenger {

using namespace conference;
using proto::CallEventType;
using proto::MessengerEventType;

namespace {

// Handled conference ids are kept oldest first. When the 65th id is added the first one is
// dropped, so a conference that old could ring again.
constexpr std::size_t kMaxHandled = 64;
// Counts failures in a row: two failed beats followed by a good one start again from zero.
constexpr int kMaxHeartbeatFailures = 3;

template <class S>
bool holds(const ConferenceCallState& s) {
  return std::holds_alternative<S>(s);
}

// The client is taken by value, so the coroutine frame keeps it alive and the request can finish
// after the controller is gone. Errors are swallowed because callers have nothing left to undo at
// that point.
QCoro::Task<> leaveQuietly(std::shared_ptr<ConferenceRpc> rpc, std::int64_t roomId) {
  try {
    auto leaving = rpc->leaveConference(roomId);
    co_await leaving;
  } catch (...) {
  }
}

QCoro::Task<> stopShareQuietly(std::shared_ptr<ConferenceRpc> rpc, std::int64_t roomId) {
  try {
    auto stopping = rpc->stopScreenShare(roomId);
    co_await stopping;
  } catch (...) {
  }
}

// Owns the task it waits for, which lets a caller detach it without keeping anything. A failure
// ends here instead of escaping from detached work.
QCoro::Task<> quietly(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

// Accepts null, so callers can pass the result of std::exchange or of an unfinished capture
// without testing it.
void disposeStream(std::shared_ptr<RtcMediaStream> stream) {
  if (stream) async::detach(quietly(stream->dispose()));
}

}  // namespace

// One attempt to link with one remote party. A retry or a newer invite creates a new Pair instead
// of resetting this one, so comparing pointers is enough to tell that work belongs to an abandoned
// attempt.
struct ConferenceCallController::Pair {
  std::string callId;
  std::string partyId;
  bool isCaller = false;
  bool isRetry = false;
  ConferencePairPhase phase = ConferencePairPhase::connecting;
  std::shared_ptr<RtcPeerConnection> peerConnection;
  // True once our invite or answer has been sent. Until then local candidates wait in
  // pendingLocalCandidates, and ending the conference sends this party no hangup.
  bool signalled = false;
  // On the answering side this turns true after our answer has been sent, not directly after
  // setRemoteDescription.
  bool remoteDescriptionSet = false;
  // Used by the calling side. It is set when the answer arrives, before it is applied, so a
  // repeated answer is ignored; on an answering pair it stays false.
  bool answered = false;
  bool closed = false;
  // Non-null means this pair already carries the screen, which is what stops attachScreen from
  // adding the track twice.
  std::shared_ptr<RtcVideoSender> screenSender;
  // True while our own later offer waits for its answer. Incoming offers are ignored meanwhile,
  // and renegotiationTimer clears the flag if no answer comes.
  bool renegotiating = false;
  std::shared_ptr<RtcMediaStream> remoteScreenStream;
  async::TimerHandle renegotiationTimer;
  async::TimerHandle answerTimer;
  async::TimerHandle retryTimer;
  std::vector<RtcIce> pendingLocalCandidates;
  std::vector<RtcIce> pendingRemoteCandidates;
};

// A joined conference, shared with the coroutines working on it. While the leave request runs it
// stays in active_ with ended already true, so a non-null active_ alone does not mean a running
// call.
struct ConferenceCallController::Active {
  std::int64_t roomId = 0;
  std::string confId;
  std::int64_t selfUserId = 0;
  // Decides which side of a pair sends the offer. It starts as local time and is replaced by the
  // roster's value as soon as the roster lists this device.
  proto::Timestamp selfJoinedAt;
  std::int64_t startedAt = 0;
  std::vector<proto::ConferenceMember> members;
  std::map<std::string, PairPtr> pairs;
  std::shared_ptr<RtcMediaStream> localStream;
  std::shared_ptr<RtcMediaStream> screenStream;
  std::optional<std::int64_t> sharerUserId;
  std::optional<std::string> sharerPartyId;
  async::TimerHandle heartbeatTimer;
  int heartbeatFailures = 0;
  bool ended = false;
};

ConferenceCallController::ConferenceCallController(
    std::shared_ptr<CallRpc> callRpc, std::shared_ptr<ConferenceRpc> conferenceRpc,
    ObservedBroadcast<proto::MessengerEvent>& events, std::function<std::int64_t()> currentUserId,
    std::shared_ptr<WebRtcAdapter> adapter, std::shared_ptr<ErrorReporter> reporter,
    async::Scheduler& scheduler, ConferenceControllerOptions options)
    : callRpc_(std::move(callRpc)),
      confRpc_(std::move(conferenceRpc)),
      currentUserId_(std::move(currentUserId)),
      adapter_(std::move(adapter)),
      reporter_(std::move(reporter)),
      scheduler_(&scheduler),
      options_(std::move(options)) {
  // Drawn once and kept for the controller's life, so the first join, the heartbeats and all
  // signalling name the same party.
  selfPartyId_ = drawPartyId(options_.idGen);
  // The listener holds a bare this, so the subscription has to be cancelled before the object goes
  // away; dispose does that, and the destructor calls dispose.
  subscription_ = events.listen([this](const proto::MessengerEvent& e) { onEvent(e); });
}

ConferenceCallController::~ConferenceCallController() {
  dispose();
}

async::Subscription ConferenceCallController::onChanged(std::function<void()> listener) {
  return listenToChanges(changes_, std::move(listener));
}

// For changes that are not part of state_, such as the live rooms and the stream shown by the
// renderer.
void ConferenceCallController::notify() {
  if (!disposed_) changes_.publish(true);
}

// An equal state is dropped, so callers may republish after any step without waking listeners for
// nothing. state_ is replaced before listeners are told, so they read the new value.
void ConferenceCallController::publish(ConferenceCallState state) {
  if (disposed_ || state == state_) return;
  state_ = std::move(state);
  changes_.publish(true);
}

// A throwing callback counts as having no user. Joining then ends as failed, and neither invites
// nor rosters can ring.
std::optional<std::int64_t> ConferenceCallController::readUserId() const {
  try {
    return currentUserId_();
  } catch (...) {
    return std::nullopt;
  }
}

// An id that is already present keeps its place in the queue; adding it again does not make it
// younger.
void ConferenceCallController::addHandled(const std::string& confId) {
  if (!isHandled(confId)) handled_.push_back(confId);
  while (handled_.size() > kMaxHandled) handled_.pop_front();
}

bool ConferenceCallController::isHandled(const std::string& confId) const {
  return std::find(handled_.begin(), handled_.end(), confId) != handled_.end();
}

// An empty member list means the conference is over and removes the room's entry. Otherwise the
// entry holds the id, the member count and the first member's user id, and listeners are told only
// if one of these differs from before.
void ConferenceCallController::setLiveRoom(std::int64_t roomId, const std::string& confId,
                                           const std::vector<proto::ConferenceMember>& members) {
  bool changed = false;
  if (members.empty()) {
    changed = liveRooms_.erase(roomId) > 0;
  } else {
    ConferenceRoomInfo info{confId, static_cast<int>(members.size()),
                            members.front().messengerUserId};
    auto it = liveRooms_.find(roomId);
    if (it == liveRooms_.end() || !(it->second == info)) {
      liveRooms_[roomId] = std::move(info);
      changed = true;
    }
  }
  if (changed) notify();
}

// Holds for what arrived during joining. A failed join has to empty both buffers, or its invites
// and roster would be carried into the next join.
void ConferenceCallController::clearBuffers() {
  bufferedInvites_.clear();
  bufferedRoster_.reset();
}

std::optional<ConferenceRoomInfo> ConferenceCallController::liveConferenceInRoom(
    std::int64_t roomId) const {
  auto it = liveRooms_.find(roomId);
  if (it == liveRooms_.end()) return std::nullopt;
  return it->second;
}

// ---- publishing

void ConferenceCallController::publishActive() {
  // Builds the whole view from the current fields, so callers change the fields first and then
  // call this. An ended conference is skipped, otherwise late work could put an active state over
  // the ended one.
  const ActivePtr conf = active_;
  if (disposed_ || !conf || conf->ended) return;
  const bool presenting = conf->screenStream != nullptr;
  std::vector<ConferenceParticipantView> rows;
  bool hasSelf = false;
  for (const auto& m : conf->members) {
    ConferenceParticipantView row;
    row.messengerUserId = m.messengerUserId;
    row.partyId = m.partyId;
    row.joinedAt = m.joinedAt;
    // Both ids must match: another device of the same user gets a row of its own and is not marked
    // as self.
    row.isSelf = m.messengerUserId == conf->selfUserId && m.partyId == selfPartyId_;
    if (row.isSelf) {
      hasSelf = true;
      row.isSharing = presenting;
      row.phase = ConferencePairPhase::connected;
    } else {
      row.isSharing = conf->sharerUserId == m.messengerUserId && conf->sharerPartyId == m.partyId;
      auto it = conf->pairs.find(m.partyId);
      // A member without a pair is normally one whose invite we are still waiting for, so it shows
      // as connecting.
      row.phase = it == conf->pairs.end() ? ConferencePairPhase::connecting : it->second->phase;
    }
    rows.push_back(std::move(row));
  }
  // A roster may not list this device yet. Its row is then added by hand, placed by the join time
  // known so far.
  if (!hasSelf) {
    rows.push_back(ConferenceParticipantView{conf->selfUserId, selfPartyId_, conf->selfJoinedAt,
                                             ConferencePairPhase::connected, true, presenting});
  }
  // Orders by join time, then by user id. Users 9 and 4 who both joined at 100 give 4, 9, and a
  // user who joined at 50 stands before them. Rows equal in both keep the roster's order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.joinedAt.micros != b.joinedAt.micros) return a.joinedAt.micros < b.joinedAt.micros;
    return a.messengerUserId < b.messengerUserId;
  });
  // A running local capture wins over what the server last reported. The server naming this user
  // without a local capture yields no presenter.
  std::optional<std::int64_t> presenter;
  if (presenting) {
    presenter = conf->selfUserId;
  } else if (conf->sharerUserId && *conf->sharerUserId != conf->selfUserId) {
    presenter = conf->sharerUserId;
  }
  publish(ConferenceActive{conf->roomId, conf->confId, conf->startedAt, std::move(rows), muted_,
                           speakerOn_, true, presenter, presenting, shareStarting_,
                           shareBusyUserId_});
}

// ---- events

void ConferenceCallController::onEvent(const proto::MessengerEvent& event) {
  if (disposed_) return;
  switch (event.eventType) {
    case MessengerEventType::callInvite:
      onInvite(event);
      return;
    case MessengerEventType::callAnswer:
    case MessengerEventType::callCandidates:
    case MessengerEventType::callHangup:
    case MessengerEventType::callReject:
    case MessengerEventType::callNegotiate:
      onPairEvent(event);
      return;
    case MessengerEventType::conferenceUpdated:
      onRosterEvent(event);
      return;
    default:
      return;
  }
}

// Serves three situations: without a conference it starts, updates or stops the ringing; during
// joining it keeps the roster for activate; in a conference it applies the roster or deals with a
// new conference id in the same room.
void ConferenceCallController::onRosterEvent(const proto::MessengerEvent& event) {
  if (!event.conferenceConfId || !event.conferenceMembers || !event.roomId) return;
  const std::int64_t roomId = *event.roomId;
  const std::string& confId = *event.conferenceConfId;
  const auto& members = *event.conferenceMembers;
  // Lets refreshRoomConference notice that an event overtook its request, so it must be counted
  // for rooms without a call too.
  ++rosterEventsSeen_[roomId];
  setLiveRoom(roomId, confId, members);
  if (disposed_) return;  // a listener may have disposed the controller

  const ActivePtr conf = active_;
  if (!conf || conf->ended) {
    // Reads members.front(), so it may be called only after the member list was found not to be
    // empty.
    const auto ringing = [&] {
      return ConferenceIncomingRinging{roomId, confId, members.front().messengerUserId,
                                       static_cast<int>(members.size())};
    };
    if (incoming_ && holds<ConferenceIncomingRinging>(state_)) {
      // While one conference rings, another does not replace it; the live room entry for the other
      // one has already been updated above.
      if (incoming_->confId != confId) return;
      if (members.empty()) {
        incoming_.reset();
        // Everybody left before the call was taken. Marking the id as handled keeps a late invite
        // from ringing for a conference that is over.
        addHandled(confId);
        publish(ConferenceCallIdle{});
      } else {
        publish(ringing());
      }
      return;
    }
    if (holds<ConferenceCallIdle>(state_) || holds<ConferenceCallEnded>(state_)) {
      if (members.empty() || isHandled(confId)) return;
      const auto self = readUserId();
      if (!self) return;
      for (const auto& m : members) {
        // The user is already in the conference, possibly on another device, so this one stays
        // silent.
        if (m.messengerUserId == *self) return;
      }
      incoming_ = Incoming{roomId, confId, {}};
      publish(ringing());
      return;
    }
    // Keeping just the latest roster is enough, because each carries the complete member list.
    // Whether it belongs to the joined conference is known only once the join has answered.
    if (holds<ConferenceJoining>(state_)) bufferedRoster_ = event;
    return;
  }
  if (roomId != conf->roomId) return;
  if (confId == conf->confId) {
    applyRoster(conf, members);
    // applyRoster may have ended the conference, for example because another device took over, and
    // then there is no presenter or view left to update.
    if (!conf->ended) {
      applyPresenter(conf, event.conferenceScreenSharingMessengerUserId,
                     event.conferenceScreenSharingPartyId);
      publishActive();
    }
    return;
  }
  // The room now reports a different conference id. An empty list only says that some other
  // conference ended, so the current call goes on.
  if (members.empty()) return;
  const bool listsThisDevice = std::any_of(members.begin(), members.end(), [&](const auto& m) {
    return m.messengerUserId == conf->selfUserId && m.partyId == selfPartyId_;
  });
  // If the new conference already lists this device, the call moves over to it and keeps the
  // microphone open. If not, the call ends without a leave request or hangups.
  if (listsThisDevice) {
    proto::ConferenceState reborn{};
    reborn.confId = confId;
    reborn.roomId = roomId;
    reborn.members = members;
    adoptReborn(conf, reborn);
  } else {
    teardownDetached(conf, false, false, ConferenceEndReason::conferenceDied);
  }
}

// Once this returns an id, the event's callId, roomId, callSdp and callPartyId are known to be
// set. onInvite and onActiveInvite dereference them without further tests.
std::optional<ConferencePairCallId> ConferenceCallController::checkInvite(
    const proto::MessengerEvent& event) const {
  if (!event.callId || !event.roomId || !event.callSdp) return std::nullopt;
  auto id = ConferencePairCallId::tryParse(*event.callId);
  if (!id) return std::nullopt;
  if (isStaleInvite(event, scheduler_->systemMillis())) return std::nullopt;
  const auto self = readUserId();
  if (!self || *self != id->calleeUserId) return std::nullopt;
  if (!event.callPartyId || event.callPartyId->empty()) return std::nullopt;
  return id;
}

// Tries the states in a fixed order: active conference, handled id, joining, ringing, idle. An
// invite that fits none of them is dropped.
void ConferenceCallController::onInvite(const proto::MessengerEvent& event) {
  const auto id = checkInvite(event);
  if (!id) return;
  const ActivePtr conf = active_;
  if (conf && !conf->ended) {
    if (*event.roomId == conf->roomId && id->confId == conf->confId) onActiveInvite(conf, event);
    return;
  }
  // Must come after the active branch. activate marks the running conference as handled, so
  // testing this first would drop invites from parties who join later.
  if (isHandled(id->confId)) return;
  if (holds<ConferenceJoining>(state_)) {
    // The id of the conference being joined is not known before the join answers, so activate
    // sorts out invites for other conferences.
    bufferedInvites_.push_back(event);
    return;
  }
  if (incoming_ && holds<ConferenceIncomingRinging>(state_)) {
    if (incoming_->confId == id->confId) incoming_->pendingInvites.push_back(event);
    return;
  }
  if (holds<ConferenceCallIdle>(state_) || holds<ConferenceCallEnded>(state_)) {
    // An invite can arrive before the first roster event. The ringing then has no caller and a
    // count of 0 until onRosterEvent publishes it again with the members.
    incoming_ = Incoming{*event.roomId, id->confId, {event}};
    publish(ConferenceIncomingRinging{*event.roomId, id->confId, std::nullopt, 0});
  }
}

void ConferenceCallController::onActiveInvite(const ActivePtr& conf,
                                              const proto::MessengerEvent& event) {
  const std::string& party = *event.callPartyId;
  if (auto it = conf->pairs.find(party); it != conf->pairs.end()) {
    const PairPtr existing = it->second;
    if (existing->callId == *event.callId) return;  // a repeated delivery
    // With our id "a1" and theirs "b2", this side keeps its offer and ignores the invite. The
    // other side compares "b2" < "a1", gets false, closes its own pair and answers "a1", so one
    // connection remains.
    if (existing->isCaller && !existing->answered && !existing->closed &&
        existing->callId < *event.callId) {
      return;  // both offered at once: the smaller call id survives on both sides
    }
    // Reached when the existing pair was answered, closed or incoming, or lost the comparison. A
    // new invite from the same party means it starts over, so the old connection has to go first.
    closePair(existing);
    conf->pairs.erase(party);
  }
  answerInvite(conf, event);
  publishActive();
}

void ConferenceCallController::onPairEvent(const proto::MessengerEvent& event) {
  const ActivePtr conf = active_;
  // An event without a room id fails this comparison too and is dropped.
  if (!conf || conf->ended || !event.callId || event.roomId != conf->roomId) return;
  PairPtr pair;
  // Searches by call id and not by party, so a late event for a replaced attempt finds nothing and
  // cannot disturb the new pair.
  for (const auto& [party, p] : conf->pairs) {
    if (p->callId == *event.callId) {
      pair = p;
      break;
    }
  }
  if (!pair) return;
  const auto alive = lifetime_.watch();
  switch (event.eventType) {
    case MessengerEventType::callAnswer:
      if (!pair->isCaller || pair->answered || pair->closed || !event.callSdp ||
          !pair->peerConnection)
        return;
      // Both steps happen before the answer is applied. The flag turns away a second answer, and
      // stopping the timer keeps a slow setRemoteDescription from counting as no answer.
      pair->answered = true;
      pair->answerTimer.cancel();
      async::detach(takeAnswer(this, alive, conf, pair, *event.callSdp));
      return;
    case MessengerEventType::callCandidates:
      if (!pair->closed) onCandidates(pair, event);
      return;
    case MessengerEventType::callHangup:
    case MessengerEventType::callReject:
      if (pair->closed) return;
      // The remote side ended the link on purpose, so there is no retry. The closed pair stays in
      // the map as failed, which keeps applyRoster from calling the party again, while a new
      // invite from it still replaces the pair.
      closePair(pair);
      pair->phase = ConferencePairPhase::failed;
      publishActive();
      return;
    case MessengerEventType::callNegotiate:
      if (pair->closed || !event.callSdp || !pair->peerConnection) return;
      // Anything other than "answer" is treated as an offer. An answer counts only while our own
      // offer is waiting for one.
      if (event.callSdpType == "answer") {
        if (pair->renegotiating)
          async::detach(takeRenegotiationAnswer(this, alive, conf, pair, *event.callSdp));
      } else if (!pair->renegotiating) {
        async::detach(answerRenegotiation(this, alive, conf, pair, *event.callSdp));
      }
      return;
    default:
      return;
  }
}

void ConferenceCallController::onCandidates(const PairPtr& pair,
                                            const proto::MessengerEvent& event) {
  takeRemoteCandidates(*pair, event);
}

// ---- operations

QCoro::Task<> ConferenceCallController::join(std::int64_t roomId) {
  // Works from idle or ended. Since the state becomes joining before the first wait, a second call
  // returns here.
  if (disposed_ || !(holds<ConferenceCallIdle>(state_) || holds<ConferenceCallEnded>(state_)))
    co_return;
  incoming_.reset();
  // Has to be published before the request starts: this state is what makes onInvite and
  // onRosterEvent keep early events for activate.
  publish(ConferenceJoining{roomId});
  auto activating = activate(this, lifetime_.watch(), roomId);
  co_await activating;
}

QCoro::Task<> ConferenceCallController::accept() {
  if (disposed_ || !incoming_ || !holds<ConferenceIncomingRinging>(state_)) co_return;
  Incoming offer = std::move(*incoming_);
  incoming_.reset();
  // Invites collected while ringing go into the buffer that activate empties, so those parties are
  // answered rather than called.
  for (auto& invite : offer.pendingInvites) bufferedInvites_.push_back(std::move(invite));
  publish(ConferenceJoining{offer.roomId});
  auto activating = activate(this, lifetime_.watch(), offer.roomId);
  co_await activating;
}

// Purely local: no request is sent, and the others learn nothing. The handled list is what stops
// further rosters and invites of this conference from ringing.
void ConferenceCallController::decline() {
  if (disposed_ || !incoming_ || !holds<ConferenceIncomingRinging>(state_)) return;
  const std::string confId = incoming_->confId;
  incoming_.reset();
  addHandled(confId);
  publish(ConferenceCallIdle{});
}

// While ringing this equals a decline. Without an Active object, as during joining, it returns
// without effect.
QCoro::Task<> ConferenceCallController::leave() {
  if (disposed_) co_return;
  if (holds<ConferenceIncomingRinging>(state_)) {
    decline();
    co_return;
  }
  const ActivePtr conf = active_;
  if (!conf) co_return;
  auto ending = teardown(this, lifetime_.watch(), conf, true, true,
                         ConferenceEndReason::localLeave, std::nullopt);
  co_await ending;
}

// Disables the audio tracks instead of removing them, so no pair has to renegotiate. Returns the
// new setting, or false when no conference is active.
bool ConferenceCallController::toggleMute() {
  const ActivePtr conf = active_;
  if (disposed_ || !conf || !holds<ConferenceActive>(state_)) return false;
  muted_ = !muted_;
  if (conf->localStream) {
    for (const auto& track : conf->localStream->audioTracks()) track->setEnabled(!muted_);
  }
  publishActive();
  return muted_;
}

// Without an active conference the current setting is returned unchanged. Unlike muting, the
// speaker choice is not reset by activate and carries over to the next conference.
bool ConferenceCallController::toggleSpeaker() {
  if (disposed_ || !active_ || !holds<ConferenceActive>(state_)) return speakerOn_;
  speakerOn_ = !speakerOn_;
  async::detach(quietly(adapter_->setSpeakerphone(speakerOn_)));
  publishActive();
  return speakerOn_;
}

// A failed listing gives an empty list, so callers cannot tell it from a device with nothing to
// share.
QCoro::Task<std::vector<ScreenShareSource>> ConferenceCallController::listScreenShareSources() {
  if (disposed_) co_return {};
  auto adapter = adapter_;
  std::vector<ScreenShareSource> out;
  try {
    auto listing = adapter->listScreenShareSources();
    auto awaited = co_await listing;
    out = std::move(awaited);
  } catch (...) {
    out.clear();
  }
  co_return out;
}

QCoro::Task<> ConferenceCallController::refreshRoomConference(std::int64_t roomId) {
  if (disposed_) co_return;
  auto alive = lifetime_.watch();
  auto rpc = confRpc_;
  // Remembers how many roster events this room has had, starting at 0 for an unknown room. With 4
  // noted here and 5 found after the wait, an event came in between and the answer is discarded.
  const std::uint64_t eventsBefore = rosterEventsSeen_[roomId];
  std::optional<proto::ConferenceState> found;
  try {
    auto asking = rpc->getConference(roomId);
    auto awaited = co_await asking;
    found = std::move(awaited);
  } catch (...) {
    co_return;  // a failure changes nothing
  }
  if (!alive || disposed_) co_return;
  // A call started while the question was out must not be wiped by the older answer.
  if (rosterEventsSeen_[roomId] != eventsBefore) co_return;
  if (found) {
    setLiveRoom(roomId, found->confId, found->members);
  } else {
    // No conference was found; the empty member list removes the room's entry.
    setLiveRoom(roomId, {}, {});
  }
}

// ---- activation

QCoro::Task<> ConferenceCallController::activate(ConferenceCallController* self,
                                                 async::Alive alive, std::int64_t roomId) {
  // Runs once the state is joining: join on the server, open the microphone, set the audio route,
  // then create the Active object. Whichever step stops, the earlier ones have to be undone, by
  // leaving the conference and disposing the microphone.
  const auto selfUserId = self->readUserId();
  if (!selfUserId) {
    self->clearBuffers();
    self->publish(ConferenceCallEnded{ConferenceEndReason::failed, std::nullopt, std::nullopt,
                                      std::nullopt});
    co_return;
  }
  // Copied before the first wait, because a join that succeeds after the controller is gone still
  // has to be followed by a leave.
  auto rpc = self->confRpc_;
  auto adapter = self->adapter_;
  const std::string party = self->selfPartyId_;

  std::optional<proto::ConferenceState> joined;
  std::exception_ptr failure;
  try {
    auto joining = rpc->joinConference(roomId, party);
    auto awaited = co_await joining;
    joined = std::move(awaited);
  } catch (...) {
    // Kept and examined later, so that the lifetime test comes first for both outcomes and the
    // controller is not touched when it is gone.
    failure = std::current_exception();
  }
  if (!alive || self->disposed_) {
    if (joined) async::detach(leaveQuietly(rpc, roomId));
    co_return;
  }
  if (failure) {
    self->clearBuffers();
    ConferenceCallEnded ended{ConferenceEndReason::failed, roomId, std::nullopt, std::nullopt};
    try {
      std::rethrow_exception(failure);
    } catch (const proto::ConferenceFullException& full) {
      ended.reason = ConferenceEndReason::conferenceFull;
      ended.maxParticipants = static_cast<int>(full.maxParticipants);
    } catch (...) {
    }
    self->publish(std::move(ended));
    co_return;
  }
  // Marks the conference while it is still running. After leaving, the others may go on talking,
  // and their roster events would otherwise ring here again.
  self->addHandled(joined->confId);

  std::shared_ptr<RtcMediaStream> mic;
  try {
    auto opening = adapter->getUserMediaAudio();
    auto awaited = co_await opening;
    mic = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive || self->disposed_) {
    disposeStream(mic);
    async::detach(leaveQuietly(rpc, roomId));
    co_return;
  }
  if (failure) {
    self->clearBuffers();
    // The server join has already succeeded, so a missing microphone must also give that place
    // back.
    async::detach(leaveQuietly(rpc, roomId));
    ConferenceCallEnded ended{ConferenceEndReason::failed, roomId, joined->confId, std::nullopt};
    try {
      std::rethrow_exception(failure);
    } catch (const MicPermissionDeniedException&) {
      ended.reason = ConferenceEndReason::micDenied;
    } catch (...) {
    }
    self->publish(std::move(ended));
    co_return;
  }

  // A failed audio route does not end the call; it goes on with the route the device has.
  try {
    auto routing = adapter->setSpeakerphone(self->speakerOn_);
    co_await routing;
  } catch (...) {
  }
  if (!alive || self->disposed_) {
    disposeStream(mic);
    async::detach(leaveQuietly(rpc, roomId));
    co_return;
  }

  auto conf = std::make_shared<Active>();
  conf->roomId = roomId;
  conf->confId = joined->confId;
  conf->selfUserId = *selfUserId;
  conf->selfJoinedAt = proto::Timestamp::fromMillisUtc(self->scheduler_->systemMillis());
  // The server's join time replaces local time where the roster has it, because it is compared
  // with the other members' server times to decide who offers.
  for (const auto& m : joined->members) {
    if (m.messengerUserId == *selfUserId && m.partyId == party) conf->selfJoinedAt = m.joinedAt;
  }
  conf->startedAt = self->scheduler_->systemMillis();
  conf->localStream = mic;
  // Must be set before invites are answered or offers made: isStale treats work for a conference
  // that is not active_ as abandoned.
  self->active_ = conf;
  self->muted_ = false;

  // Answered before the roster is applied. The parties who already called then have a pair, and
  // applyRoster will not send them an offer as well.
  std::vector<proto::MessengerEvent> invites = std::exchange(self->bufferedInvites_, {});
  for (const auto& invite : invites) {
    if (!invite.callId || !invite.callPartyId || !invite.callSdp) continue;
    const auto id = ConferencePairCallId::tryParse(*invite.callId);
    // If a party sent several invites during joining, the first one is used.
    if (!id || id->confId != conf->confId || conf->pairs.count(*invite.callPartyId)) continue;
    self->answerInvite(conf, invite);
  }

  self->applyRoster(conf, joined->members);
  if (!conf->ended) {
    self->applyPresenter(conf, joined->screenSharingMessengerUserId,
                         joined->screenSharingPartyId);
  }
  // Taken out even if it is not used, so it cannot reach a later join. A roster that belongs to
  // another conference is dropped.
  std::optional<proto::MessengerEvent> buffered = std::exchange(self->bufferedRoster_, {});
  if (!conf->ended && buffered && buffered->conferenceConfId == conf->confId &&
      buffered->conferenceMembers) {
    self->applyRoster(conf, *buffered->conferenceMembers);
    if (!conf->ended) {
      self->applyPresenter(conf, buffered->conferenceScreenSharingMessengerUserId,
                           buffered->conferenceScreenSharingPartyId);
    }
  }
  if (!conf->ended) {
    self->startHeartbeat(conf);
    self->publishActive();
  }
}

// ---- roster and presenter

void ConferenceCallController::applyRoster(const ActivePtr& conf,
                                           const std::vector<proto::ConferenceMember>& members) {
  // Brings the pairs in line with a complete member list. Listed parties that have a pair are left
  // alone, so the same roster on the next heartbeat opens nothing new. It can end the conference,
  // so callers must test conf->ended afterwards.
  if (conf->ended) return;
  if (members.empty()) {
    teardownDetached(conf, false, false, ConferenceEndReason::conferenceDied);
    return;
  }
  const proto::ConferenceMember* own = nullptr;
  for (const auto& m : members) {
    if (m.messengerUserId == conf->selfUserId) own = &m;
  }
  // The user is listed with another party id, meaning another device took the place. No leave is
  // sent, since the entry now belongs to that device.
  if (own && own->partyId != selfPartyId_) {
    teardownDetached(conf, false, false, ConferenceEndReason::displaced);
    return;
  }
  if (own) conf->selfJoinedAt = own->joinedAt;
  conf->members = members;

  for (auto it = conf->pairs.begin(); it != conf->pairs.end();) {
    const bool listed = std::any_of(members.begin(), members.end(),
                                    [&](const auto& m) { return m.partyId == it->first; });
    if (listed) {
      ++it;
    } else {
      // The local pointer keeps the pair alive after the erase until it is closed. No hangup is
      // needed for a party that has already left the roster.
      PairPtr gone = it->second;
      it = conf->pairs.erase(it);
      closePair(gone);
    }
  }
  // If this device joined at 300, it offers to a member who joined at 100 and waits for the invite
  // of one who joined at 500. If both joined at 300, user 7 offers to user 5. The other side gets
  // the opposite result, so one of the two offers.
  for (const auto& m : members) {
    if (m.messengerUserId == conf->selfUserId || conf->pairs.count(m.partyId)) continue;
    // The later joiner calls everyone already present; at equal times the greater user id.
    const bool offering =
        conf->selfJoinedAt.micros > m.joinedAt.micros ||
        (conf->selfJoinedAt.micros == m.joinedAt.micros && conf->selfUserId > m.messengerUserId);
    if (offering) offerPair(conf, m.partyId, m.messengerUserId, false);
  }
}

void ConferenceCallController::applyPresenter(const ActivePtr& conf,
                                              std::optional<std::int64_t> userId,
                                              std::optional<std::string> partyId) {
  conf->sharerUserId = userId;
  conf->sharerPartyId = std::move(partyId);
  const bool namesThisDevice =
      conf->sharerUserId == conf->selfUserId && conf->sharerPartyId == selfPartyId_;
  // During startScreenShare the server can name this device before the capture exists.
  // shareStarting_ keeps that fresh grant from being taken for a leftover.
  if (namesThisDevice && !conf->screenStream && !shareStarting_) {
    // A share the server still holds for this device, which no longer sends one.
    conf->sharerUserId.reset();
    conf->sharerPartyId.reset();
    async::detach(stopShareQuietly(confRpc_, conf->roomId));
  } else if (!namesThisDevice && conf->screenStream) {
    // Someone else, or nobody, is named as presenter while this device still captures, so the
    // local share has to end.
    stopScreenShare();
  }
  syncRenderer();
}

// Keeps the Active object with its microphone and heartbeat but rebuilds the pairs, since their
// call ids contain the old conference id.
void ConferenceCallController::adoptReborn(const ActivePtr& conf,
                                           const proto::ConferenceState& reborn) {
  for (auto& [party, pair] : conf->pairs) closePair(pair);
  conf->pairs.clear();
  // Must change before applyRoster, because offerPair builds the new call ids from it.
  conf->confId = reborn.confId;
  addHandled(reborn.confId);
  applyRoster(conf, reborn.members);
  if (conf->ended) return;
  // No presenter is carried over. If this device was sharing, the empty presenter makes
  // applyPresenter stop the capture.
  applyPresenter(conf, std::nullopt, std::nullopt);
  publishActive();
}

// ---- heartbeat

void ConferenceCallController::startHeartbeat(const ActivePtr& conf) {
  conf->heartbeatTimer.cancel();
  // The timer is stored inside Active, so a strong pointer in its callback would form a cycle and
  // keep the conference alive.
  std::weak_ptr<Active> weak = conf;
  conf->heartbeatTimer =
      scheduler_->callAfter(options_.heartbeatInterval, [this, alive = lifetime_.watch(), weak] {
        ActivePtr c = weak.lock();
        if (!alive || !c || disposed_ || c->ended || active_ != c) return;
        startHeartbeat(c);  // periodic: the next beat does not wait for this one
        async::detach(heartbeat(this, alive, c));
      });
}

// A beat is simply another join with the same party id. Its answer holds the full state, so it
// also makes up for roster events that were missed.
QCoro::Task<> ConferenceCallController::heartbeat(ConferenceCallController* self,
                                                  async::Alive alive, ActivePtr conf) {
  auto rpc = self->confRpc_;
  std::optional<proto::ConferenceState> answer;
  std::exception_ptr failure;
  try {
    auto joining = rpc->joinConference(conf->roomId, self->selfPartyId_);
    auto awaited = co_await joining;
    answer = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive || self->disposed_ || conf->ended || self->active_ != conf) co_return;
  if (answer) {
    conf->heartbeatFailures = 0;
    // The repeated join landed in a new conference under the same room, so the call moves over
    // instead of applying the roster to the old id.
    if (answer->confId != conf->confId) {
      self->adoptReborn(conf, *answer);
      co_return;
    }
    self->applyRoster(conf, answer->members);
    if (!conf->ended) {
      self->applyPresenter(conf, answer->screenSharingMessengerUserId,
                           answer->screenSharingPartyId);
      self->publishActive();
    }
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const proto::ConferenceFullException& full) {
    // The server refused to take this device back, which more beats would not mend, so the call
    // ends at once instead of counting a failure.
    self->teardownDetached(conf, false, false, ConferenceEndReason::conferenceFull,
                           static_cast<int>(full.maxParticipants));
    co_return;
  } catch (...) {
  }
  // The first and second failure in a row are just counted; the third ends the call, with hangups
  // to the peers but without a leave request.
  if (++conf->heartbeatFailures >= kMaxHeartbeatFailures)
    self->teardownDetached(conf, false, true, ConferenceEndReason::failed);
}

// ---- teardown and dispose

void ConferenceCallController::teardownDetached(const ActivePtr& conf, bool leaveCall,
                                                bool hangups, ConferenceEndReason reason,
                                                std::optional<int> maxParticipants) {
  // QCoro tasks start running at once, and teardown waits only when leaveCall is true. With false
  // it is complete when this returns, which is why callers can test conf->ended right afterwards.
  async::detach(teardown(this, lifetime_.watch(), conf, leaveCall, hangups, reason,
                         maxParticipants));
}

void ConferenceCallController::endConferenceMedia(const ActivePtr& conf, bool hangups) {
  // Set first, so that callbacks fired while connections close find the conference stale.
  conf->ended = true;
  conf->heartbeatTimer.cancel();
  for (auto& [party, pair] : conf->pairs) {
    // Has to come before closePair, which sets closed. Parties that have received neither invite
    // nor answer from us know no call to hang up.
    if (hangups && pair->signalled && !pair->closed) {
      async::detach(sendCallEventQuietly(callRpc_, pair->callId, CallEventType::hangup,
                                         selfPartyId_, conf->roomId,
                                         {.hangupReason = std::string("user_hangup")}));
    }
    closePair(pair);
    // A pair waiting for its retry is already closed, and closePair returns early for it, so its
    // timer must be stopped here.
    pair->retryTimer.cancel();
  }
  conf->pairs.clear();
  disposeStream(std::exchange(conf->localStream, nullptr));
  disposeStream(std::exchange(conf->screenStream, nullptr));
}

QCoro::Task<> ConferenceCallController::teardown(ConferenceCallController* self,
                                                 async::Alive alive, ActivePtr conf,
                                                 bool leaveCall, bool hangups,
                                                 ConferenceEndReason reason,
                                                 std::optional<int> maxParticipants) {
  // The first teardown wins: a second one returns here and cannot change the reason or send
  // another leave.
  if (!alive || conf->ended) co_return;
  self->endConferenceMedia(conf, hangups);
  conf->sharerUserId.reset();
  conf->sharerPartyId.reset();
  self->shareStarting_ = false;
  self->shareBusyTimer_.cancel();
  self->shareBusyUserId_.reset();
  self->releaseRenderer();
  // Media has already stopped, so a slow request does not keep the microphone open. The state
  // stays active during the wait, so a new join is refused until the ended state is published.
  if (leaveCall) {
    auto leaving = leaveQuietly(self->confRpc_, conf->roomId);
    co_await leaving;
    if (!alive) co_return;
  }
  if (self->active_ == conf) {
    // Cleared before publishing, so that a listener that joins again right away does not meet the
    // old conference.
    self->active_ = nullptr;
    self->publish(ConferenceCallEnded{reason, conf->roomId, conf->confId, maxParticipants});
  }
}

void ConferenceCallController::dispose() {
  if (disposed_) return;
  // Set before the teardown steps, so that none of them publishes a state. A second call, such as
  // the destructor's, returns above.
  disposed_ = true;
  if (ActivePtr conf = active_; conf && !conf->ended) {
    endConferenceMedia(conf, true);
    async::detach(leaveQuietly(confRpc_, conf->roomId));
  }
  shareBusyTimer_.cancel();
  releaseRenderer();
  active_ = nullptr;
  incoming_.reset();
  clearBuffers();
  subscription_.cancel();
  changes_.close();
}

// ---- screen sharing

QCoro::Task<bool> ConferenceCallController::startScreenShare(std::optional<std::string> sourceId) {
  const ActivePtr conf = active_;
  if (disposed_ || !conf || conf->ended || !holds<ConferenceActive>(state_) ||
      conf->screenStream || shareStarting_)
    co_return false;
  auto alive = lifetime_.watch();
  auto rpc = confRpc_;
  auto adapter = adapter_;
  const std::int64_t roomId = conf->roomId;
  // Set before the first wait. It turns away a second start and tells applyPresenter that a grant
  // naming this device is expected.
  shareStarting_ = true;
  publishActive();

  std::optional<proto::ConferenceState> granted;
  std::exception_ptr failure;
  try {
    auto starting = rpc->startScreenShare(roomId, selfPartyId_);
    auto awaited = co_await starting;
    granted = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive || disposed_ || conf->ended || active_ != conf) {
    // The request may have been granted even though the conference is gone, so the share is handed
    // back whatever the outcome.
    async::detach(stopShareQuietly(rpc, roomId));
    co_return false;
  }
  if (failure) {
    // Cleared before noteShareBusy, which publishes and would otherwise show a share that is still
    // starting.
    shareStarting_ = false;
    try {
      std::rethrow_exception(failure);
    } catch (const proto::ScreenShareBusyException& busy) {
      noteShareBusy(busy.presenterMessengerUserId);
      co_return false;
    } catch (...) {
    }
    publishActive();
    co_return false;
  }
  conf->sharerUserId = granted->screenSharingMessengerUserId;
  conf->sharerPartyId = granted->screenSharingPartyId;

  // The capture comes after the grant, so a room with another presenter is refused before any
  // capture is opened.
  std::shared_ptr<RtcMediaStream> capture;
  try {
    auto capturing = adapter->getDisplayMedia(kScreenShareCaps, std::move(sourceId));
    auto awaited = co_await capturing;
    capture = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive || disposed_) {
    disposeStream(capture);
    async::detach(stopShareQuietly(rpc, roomId));
    co_return false;
  }
  if (failure) {
    // The server already counts this device as presenter, so a failed capture has to give the
    // share back.
    async::detach(stopShareQuietly(rpc, roomId));
    conf->sharerUserId.reset();
    conf->sharerPartyId.reset();
    shareStarting_ = false;
    publishActive();
    co_return false;
  }
  if (conf->ended || active_ != conf) {
    disposeStream(capture);
    async::detach(stopShareQuietly(rpc, roomId));
    co_return false;
  }
  // Must be set before attachScreen, which returns without a stream. Pairs still in their first
  // exchange are skipped there and pick the stream up in runOffer, runAnswer or takeAnswer.
  conf->screenStream = capture;
  for (const auto& [party, pair] : conf->pairs) async::detach(attachScreen(this, alive, conf, pair));
  syncRenderer();
  shareStarting_ = false;
  publishActive();
  co_return true;
}

// Shows who is presenting for the configured time. Another refusal restarts that time, since the
// old timer is cancelled first.
void ConferenceCallController::noteShareBusy(std::int64_t presenterUserId) {
  shareBusyUserId_ = presenterUserId;
  shareBusyTimer_.cancel();
  shareBusyTimer_ = scheduler_->callAfter(options_.shareBusyFor, [this, alive = lifetime_.watch()] {
    if (!alive || disposed_) return;
    shareBusyUserId_.reset();
    publishActive();
  });
  publishActive();
}

void ConferenceCallController::stopScreenShare() {
  const ActivePtr conf = active_;
  if (disposed_ || !conf || conf->ended || !conf->screenStream) return;
  // Taken out before the pairs are handled, so that attach work still under way finds nothing to
  // add.
  auto capture = std::exchange(conf->screenStream, nullptr);
  const auto alive = lifetime_.watch();
  for (const auto& [party, pair] : conf->pairs) {
    auto sender = std::exchange(pair->screenSender, nullptr);
    if (sender && !pair->closed && pair->peerConnection) {
      // Removal is started before the new offer is made, because that offer has to describe the
      // connection without the screen track.
      async::detach(quietly(pair->peerConnection->removeVideoSender(sender)));
      async::detach(renegotiate(this, alive, conf, pair));
    }
  }
  disposeStream(capture);
  // applyPresenter may already have stored another presenter before calling this, and that entry
  // must survive.
  if (conf->sharerUserId == conf->selfUserId) {
    conf->sharerUserId.reset();
    conf->sharerPartyId.reset();
  }
  syncRenderer();
  async::detach(stopShareQuietly(confRpc_, conf->roomId));
  publishActive();
}

// ---- the screen renderer

void ConferenceCallController::syncRenderer() {
  async::detach(syncRendererTask(this, lifetime_.watch()));
}

QCoro::Task<> ConferenceCallController::syncRendererTask(ConferenceCallController* self,
                                                         async::Alive alive) {
  // Worked out anew on each call, because the conference, the presenter and the streams can change
  // while a renderer is created. The local capture comes first, then the presenter's stream; if
  // that has not arrived, its arrival triggers another sync.
  const auto wanted = [self]() -> std::shared_ptr<RtcMediaStream> {
    const ActivePtr conf = self->active_;
    if (!conf || conf->ended) return nullptr;
    if (conf->screenStream) return conf->screenStream;
    if (!conf->sharerPartyId) return nullptr;
    auto it = conf->pairs.find(*conf->sharerPartyId);
    return it == conf->pairs.end() ? nullptr : it->second->remoteScreenStream;
  };
  if (self->disposed_ || wanted() == self->shownStream_) co_return;
  // The renderer is emptied but kept for the next share; releaseRenderer is what disposes it.
  if (!wanted()) {
    self->shownStream_ = nullptr;
    if (self->renderer_) self->renderer_->setSrcObject(nullptr);
    self->notify();
    co_return;
  }
  std::shared_ptr<RtcVideoRenderer> renderer = self->renderer_;
  if (!renderer) {
    // Callers during the creation share it; it may also finish before this returns.
    async::Completion<std::shared_ptr<RtcVideoRenderer>> creation;
    if (self->rendererCreation_) {
      creation = *self->rendererCreation_;
    } else {
      // Stored before the creation starts, since createRenderer compares this handle with its own
      // and would discard its renderer if it finished first.
      self->rendererCreation_ = creation;
      async::detach(createRenderer(self, alive, creation));
    }
    auto awaited = co_await creation;
    renderer = std::move(awaited);
  }
  if (!alive || self->disposed_ || !renderer) co_return;
  const ActivePtr conf = self->active_;
  if (!conf || conf->ended) co_return;
  // Asks again after the wait. If several callers waited for the same renderer, the first sets the
  // stream and the others find it shown and return.
  auto stream = wanted();
  if (stream == self->shownStream_) co_return;
  renderer->setSrcObject(stream);
  self->shownStream_ = stream;
  self->notify();
}

// Both ways out complete the handle, because callers of syncRendererTask wait on it and would hang
// otherwise. A null result tells them that there is no renderer.
QCoro::Task<> ConferenceCallController::createRenderer(
    ConferenceCallController* self, async::Alive alive,
    async::Completion<std::shared_ptr<RtcVideoRenderer>> done) {
  auto adapter = self->adapter_;
  std::shared_ptr<RtcVideoRenderer> renderer;
  try {
    auto creating = adapter->createVideoRenderer();
    auto awaited = co_await creating;
    renderer = std::move(awaited);
    if (renderer) {
      auto initializing = renderer->initialize();
      co_await initializing;
    }
  } catch (...) {
    renderer = nullptr;
  }
  if (!alive || self->disposed_ || !(self->rendererCreation_ == done)) {
    // Finished for a controller that is gone or released it meanwhile.
    if (renderer) async::detach(quietly(renderer->dispose()));
    done.complete(nullptr);
    co_return;
  }
  self->rendererCreation_.reset();  // a failed creation is tried again on the next need
  // Stored before the handle is completed, so that a waiter resumed by it already finds the
  // renderer in place.
  self->renderer_ = renderer;
  done.complete(renderer);
}

void ConferenceCallController::releaseRenderer() {
  // Dropping the handle makes a creation still under way see that it is outdated and dispose its
  // own renderer.
  rendererCreation_.reset();
  shownStream_ = nullptr;
  if (auto renderer = std::exchange(renderer_, nullptr)) {
    renderer->setSrcObject(nullptr);
    async::detach(quietly(renderer->dispose()));
  }
}

// ---- pairs

bool ConferenceCallController::isStale(const async::Alive& alive, const ActivePtr& conf,
                                       const PairPtr& pair) const {
  // The lifetime token is tested before disposed_ and active_, which belong to the controller.
  if (!alive || disposed_ || conf->ended || pair->closed || active_ != conf) return true;
  auto it = conf->pairs.find(pair->partyId);
  // Compares pointers and not just the party id: after a retry or a new invite the same party has
  // another Pair, and work for the old one must stop.
  return it == conf->pairs.end() || it->second != pair;
}

void ConferenceCallController::offerPair(const ActivePtr& conf, const std::string& partyId,
                                         std::int64_t userId, bool isRetry) {
  auto pair = std::make_shared<Pair>();
  // Combines the conference, the called user and a fresh id. The receiver reads the first two back
  // in checkInvite and onInvite to see whether the invite is meant for it.
  pair->callId = ConferencePairCallId::build(conf->confId, userId, options_.idGen());
  pair->partyId = partyId;
  pair->isCaller = true;
  pair->isRetry = isRetry;
  conf->pairs[partyId] = pair;
  async::detach(runOffer(this, lifetime_.watch(), conf, pair));
}

void ConferenceCallController::answerInvite(const ActivePtr& conf,
                                            const proto::MessengerEvent& invite) {
  auto pair = std::make_shared<Pair>();
  // Keeps the caller's id, by which both sides find the pair. isCaller stays false, so this side
  // does not retry on its own.
  pair->callId = *invite.callId;
  pair->partyId = *invite.callPartyId;
  conf->pairs[pair->partyId] = pair;
  async::detach(runAnswer(this, lifetime_.watch(), conf, pair, *invite.callSdp));
}

QCoro::Task<bool> ConferenceCallController::buildPeerConnection(ConferenceCallController* self,
                                                                async::Alive alive,
                                                                ActivePtr conf, PairPtr pair) {
  // Returns false when the pair was abandoned meanwhile, in which case the caller just stops. Real
  // failures come out as exceptions and lead to failOrRetry.
  auto resolving = resolveIceServers(self->callRpc_, self->reporter_);
  auto servers = co_await resolving;
  if (self->isStale(alive, conf, pair)) co_return false;
  auto creating = self->adapter_->createPeerConnection(std::move(servers));
  auto pc = co_await creating;
  if (self->isStale(alive, conf, pair)) {
    // The connection is not stored in the pair yet, so closePair could not have closed it.
    async::detach(quietly(pc->close()));
    co_return false;
  }
  pair->peerConnection = pc;
  // The connection stores these callbacks and the pair owns the connection, so strong pointers
  // would keep all three alive for good.
  std::weak_ptr<Active> weakConf = conf;
  std::weak_ptr<Pair> weakPair = pair;
  pc->onIceCandidate = [self, alive, weakConf, weakPair](const RtcIce& ice) {
    auto c = weakConf.lock();
    auto p = weakPair.lock();
    if (c && p && !self->isStale(alive, c, p)) self->onLocalCandidate(c, p, ice);
  };
  pc->onConnectionState = [self, alive, weakConf, weakPair](RtcConnState s) {
    auto c = weakConf.lock();
    auto p = weakPair.lock();
    if (c && p && !self->isStale(alive, c, p)) self->onPairState(c, p, s);
  };
  pc->onRemoteTrack = [] {};
  pc->onRemoteVideoStream = [self, alive, weakConf,
                             weakPair](std::shared_ptr<RtcMediaStream> stream) {
    auto c = weakConf.lock();
    auto p = weakPair.lock();
    if (!c || !p || self->isStale(alive, c, p)) return;
    // Stored even if this party is not named as presenter yet. The stream and the roster event may
    // come in either order, and the sync shows the stream once both are there.
    p->remoteScreenStream = std::move(stream);
    self->syncRenderer();
  };
  co_return true;
}

QCoro::Task<> ConferenceCallController::runOffer(ConferenceCallController* self,
                                                 async::Alive alive, ActivePtr conf,
                                                 PairPtr pair) {
  // Tracks are added before the offer is made, so that the first description already contains
  // them. The flag moves error handling behind the try block, where one staleness test covers
  // every throwing step.
  bool failed = false;
  try {
    auto building = buildPeerConnection(self, alive, conf, pair);
    const bool built = co_await building;
    if (!built) co_return;
    auto pc = pair->peerConnection;
    if (conf->localStream) {
      auto adding = pc->addLocalStream(conf->localStream);
      co_await adding;
      if (self->isStale(alive, conf, pair)) co_return;
    }
    if (conf->screenStream) {
      // A share that is already running travels in the first offer and needs no second round. One
      // that starts after this point is added by takeAnswer.
      auto adding = pc->addVideoTrack(conf->screenStream);
      auto sender = co_await adding;
      if (self->isStale(alive, conf, pair)) co_return;
      if (sender) {
        pair->screenSender = sender;
        async::detach(quietly(sender->applyScreenShareCaps(kScreenShareCaps)));
      }
    }
    auto describing = setLocalDescriptionOf(pc, LocalDescription::offer, [self, alive, conf, pair] {
      return !self->isStale(alive, conf, pair);
    });
    const auto offer = co_await describing;
    if (!offer) co_return;
    auto sending = self->callRpc_->sendCallEvent(
        pair->callId, CallEventType::invite, self->selfPartyId_, conf->roomId, {.sdp = offer->sdp});
    co_await sending;
    if (self->isStale(alive, conf, pair)) co_return;
    // Set after the invite has been sent, so that candidates found earlier do not reach the peer
    // before the call they belong to.
    pair->signalled = true;
    self->flushLocalCandidates(pair, conf->roomId);
    std::weak_ptr<Active> weakConf = conf;
    std::weak_ptr<Pair> weak = pair;
    // The answer can arrive while the invite request is still pending. There was no timer to
    // cancel then, so the callback has to test answered itself.
    pair->answerTimer = self->scheduler_->callAfter(
        self->options_.answerTimeout, [self, alive, weakConf, weak] {
          auto c = weakConf.lock();
          auto p = weak.lock();
          if (!c || !p || self->isStale(alive, c, p) || p->answered) return;
          self->failOrRetry(c, p);
        });
  } catch (...) {
    failed = true;
  }
  if (failed && !self->isStale(alive, conf, pair)) self->failOrRetry(conf, pair);
}

QCoro::Task<> ConferenceCallController::runAnswer(ConferenceCallController* self,
                                                  async::Alive alive, ActivePtr conf,
                                                  PairPtr pair, std::string sdp) {
  // The remote offer is applied first, then the microphone is added, then the answer is made,
  // since an answer can be created only against an offer already set.
  bool failed = false;
  try {
    auto building = buildPeerConnection(self, alive, conf, pair);
    const bool built = co_await building;
    if (!built) co_return;
    auto pc = pair->peerConnection;
    auto remote = pc->setRemoteDescription({SdpType::offer, std::move(sdp)});
    co_await remote;
    if (self->isStale(alive, conf, pair)) co_return;
    if (conf->localStream) {
      auto adding = pc->addLocalStream(conf->localStream);
      co_await adding;
      if (self->isStale(alive, conf, pair)) co_return;
    }
    auto describing = setLocalDescriptionOf(
        pc, LocalDescription::answer,
        [self, alive, conf, pair] { return !self->isStale(alive, conf, pair); });
    const auto answer = co_await describing;
    if (!answer) co_return;
    auto sending =
        self->callRpc_->sendCallEvent(pair->callId, CallEventType::answer, self->selfPartyId_,
                                      conf->roomId, {.sdp = answer->sdp});
    co_await sending;
    if (self->isStale(alive, conf, pair)) co_return;
    pair->signalled = true;
    pair->remoteDescriptionSet = true;
    self->flushLocalCandidates(pair, conf->roomId);
    self->applyPendingRemote(pair);
    // The screen is left out of the answer and added in a second round. signalled is true by now,
    // so attachScreen accepts the pair.
    if (conf->screenStream) async::detach(attachScreen(self, alive, conf, pair));
  } catch (...) {
    failed = true;
  }
  if (failed && !self->isStale(alive, conf, pair)) self->failOrRetry(conf, pair);
}

QCoro::Task<> ConferenceCallController::takeAnswer(ConferenceCallController* self,
                                                   async::Alive alive, ActivePtr conf,
                                                   PairPtr pair, std::string sdp) {
  bool failed = false;
  try {
    auto setting = pair->peerConnection->setRemoteDescription({SdpType::answer, std::move(sdp)});
    co_await setting;
    if (self->isStale(alive, conf, pair)) co_return;
    pair->remoteDescriptionSet = true;
    self->applyPendingRemote(pair);
    // Covers a share that began after runOffer had passed its own screen test; a pair that already
    // has a sender needs nothing.
    if (conf->screenStream && !pair->screenSender)
      async::detach(attachScreen(self, alive, conf, pair));
  } catch (...) {
    failed = true;
  }
  if (failed && !self->isStale(alive, conf, pair)) self->failOrRetry(conf, pair);
}

// Can be called repeatedly. It neither removes the pair from the map nor sets its phase, as
// callers differ there: some erase the pair, others show it as failed or still connecting.
void ConferenceCallController::closePair(const PairPtr& pair) {
  if (pair->closed) return;
  pair->closed = true;
  pair->answerTimer.cancel();
  pair->retryTimer.cancel();
  endRenegotiation(pair);
  pair->screenSender = nullptr;
  pair->remoteScreenStream = nullptr;
  // Taken out of the pair first, so nothing started later can use a connection that is closing.
  if (auto pc = std::exchange(pair->peerConnection, nullptr)) async::detach(quietly(pc->close()));
}

void ConferenceCallController::failOrRetry(const ActivePtr& conf, const PairPtr& pair) {
  if (pair->closed || conf->ended || disposed_) return;
  closePair(pair);
  // Only the calling side tries again, and once. If the first offer gets no answer, a new pair is
  // offered after the delay with isRetry true; if that fails as well, the party is shown as
  // failed.
  if (!pair->isCaller || pair->isRetry) {
    pair->phase = ConferencePairPhase::failed;
    publishActive();
    return;
  }
  // The pair is closed but stays in the map as connecting, which holds the party's place until the
  // retry is due.
  pair->phase = ConferencePairPhase::connecting;
  publishActive();
  std::weak_ptr<Active> weakConf = conf;
  std::weak_ptr<Pair> weak = pair;
  pair->retryTimer = scheduler_->callAfter(
      options_.retryDelay, [this, alive = lifetime_.watch(), weakConf, weak] {
        auto c = weakConf.lock();
        auto p = weak.lock();
        if (alive && c && p) onRetryDue(c, p);
      });
}

void ConferenceCallController::onRetryDue(const ActivePtr& conf, const PairPtr& pair) {
  if (conf->ended || disposed_) return;
  auto it = conf->pairs.find(pair->partyId);
  // An invite from the party may have replaced the pair during the delay, and then there is
  // nothing left to retry.
  if (it == conf->pairs.end() || it->second != pair) return;
  conf->pairs.erase(it);
  const proto::ConferenceMember* member = nullptr;
  for (const auto& m : conf->members) {
    if (m.partyId == pair->partyId) member = &m;
  }
  // Looks in the current roster, so a party no longer listed gets no new offer.
  if (member) offerPair(conf, member->partyId, member->messengerUserId, true);
  publishActive();
}

void ConferenceCallController::onLocalCandidate(const ActivePtr& conf, const PairPtr& pair,
                                                const RtcIce& ice) {
  // The peer does not know this call id before the invite or answer has been sent, so candidates
  // are held back until flushLocalCandidates.
  if (!pair->signalled) {
    pair->pendingLocalCandidates.push_back(ice);
    return;
  }
  sendCandidate(pair, conf->roomId, ice);
}

void ConferenceCallController::sendCandidate(const PairPtr& pair, std::int64_t roomId,
                                             const RtcIce& ice) {
  proto::CallIceCandidate c;
  c.candidate = ice.candidate;
  c.sdpMid = ice.sdpMid;
  if (ice.sdpMLineIndex) c.sdpMLineIndex = *ice.sdpMLineIndex;
  async::detach(
      sendCallEventQuietly(callRpc_, pair->callId, CallEventType::candidates, selfPartyId_, roomId,
                           {.candidates = std::vector<proto::CallIceCandidate>{std::move(c)}}));
}

void ConferenceCallController::flushLocalCandidates(const PairPtr& pair, std::int64_t roomId) {
  // The queue is emptied before sending, so a candidate cannot go out twice.
  for (const auto& ice : std::exchange(pair->pendingLocalCandidates, {}))
    sendCandidate(pair, roomId, ice);
}

void ConferenceCallController::applyPendingRemote(const PairPtr& pair) {
  addQueuedRemoteCandidates(*pair);
}

void ConferenceCallController::onPairState(const ActivePtr& conf, const PairPtr& pair,
                                           RtcConnState state) {
  switch (state) {
    case RtcConnState::connecting:
      return;
    case RtcConnState::connected:
      pair->phase = ConferencePairPhase::connected;
      async::detach(quietly(adapter_->setSpeakerphone(speakerOn_)));
      publishActive();
      return;
    case RtcConnState::disconnected:
      // A WebRTC connection can recover from this state by itself, so the pair is shown as
      // connecting and kept open.
      pair->phase = ConferencePairPhase::connecting;
      publishActive();
      return;
    case RtcConnState::failed:
    case RtcConnState::closed:
      // Closing a pair ourselves does not lead here, because the callback finds it stale first.
      failOrRetry(conf, pair);
      return;
  }
}

void ConferenceCallController::endRenegotiation(const PairPtr& pair) {
  pair->renegotiating = false;
  // Without this, the timer of a finished round could clear the flag in the middle of the next
  // one.
  pair->renegotiationTimer.cancel();
}

QCoro::Task<> ConferenceCallController::renegotiate(ConferenceCallController* self,
                                                    async::Alive alive, ActivePtr conf,
                                                    PairPtr pair) {
  if (!pair->peerConnection || self->isStale(alive, conf, pair) || pair->renegotiating) co_return;
  pair->renegotiating = true;
  std::weak_ptr<Pair> weak = pair;
  // If the peer's answer is lost, the flag would block later rounds and incoming offers for good,
  // so it is cleared after the guard time.
  pair->renegotiationTimer =
      self->scheduler_->callAfter(self->options_.renegotiationGuard, [alive, weak] {
        auto p = weak.lock();
        if (alive && p) p->renegotiating = false;
      });
  try {
    auto describing = setLocalDescriptionOf(
        pair->peerConnection, LocalDescription::offer,
        [self, alive, conf, pair] { return !self->isStale(alive, conf, pair); });
    const auto offer = co_await describing;
    if (!offer) {
      if (alive) self->endRenegotiation(pair);
      co_return;
    }
    auto sending =
        self->callRpc_->sendCallEvent(pair->callId, CallEventType::negotiate, self->selfPartyId_,
                                      conf->roomId, {.sdp = offer->sdp, .sdpType = "offer"});
    // The flag stays set after sending; takeRenegotiationAnswer or the timer clears it.
    co_await sending;
  } catch (...) {
    if (alive) self->endRenegotiation(pair);
  }
}

QCoro::Task<> ConferenceCallController::takeRenegotiationAnswer(ConferenceCallController* self,
                                                                async::Alive alive,
                                                                ActivePtr conf, PairPtr pair,
                                                                std::string sdp) {
  // An answer that cannot be applied ends the round like a good one. The pair is not closed for
  // it, so a failed screen change does not cost the audio link.
  try {
    auto setting = pair->peerConnection->setRemoteDescription({SdpType::answer, std::move(sdp)});
    co_await setting;
  } catch (...) {
  }
  if (alive && !self->isStale(alive, conf, pair)) self->endRenegotiation(pair);
}

QCoro::Task<> ConferenceCallController::answerRenegotiation(ConferenceCallController* self,
                                                            async::Alive alive, ActivePtr conf,
                                                            PairPtr pair, std::string sdp) {
  try {
    // A local pointer, because closePair can empty the pair's field during the waits below.
    auto pc = pair->peerConnection;
    auto remote = pc->setRemoteDescription({SdpType::offer, std::move(sdp)});
    co_await remote;
    if (self->isStale(alive, conf, pair)) co_return;
    pair->remoteDescriptionSet = true;
    auto describing = setLocalDescriptionOf(
        pc, LocalDescription::answer,
        [self, alive, conf, pair] { return !self->isStale(alive, conf, pair); });
    const auto answer = co_await describing;
    if (!answer) co_return;
    auto sending = sendCallEventQuietly(self->callRpc_, pair->callId, CallEventType::negotiate,
                                        self->selfPartyId_, conf->roomId,
                                        {.sdp = answer->sdp, .sdpType = "answer"});
    co_await sending;
    if (self->isStale(alive, conf, pair)) co_return;
    // Candidates that were queued before the new remote description was set can be added now.
    self->applyPendingRemote(pair);
  } catch (...) {
  }
}

QCoro::Task<> ConferenceCallController::attachScreen(ConferenceCallController* self,
                                                     async::Alive alive, ActivePtr conf,
                                                     PairPtr pair) {
  if (self->isStale(alive, conf, pair) || !conf->screenStream || !pair->peerConnection ||
      pair->screenSender)
    co_return;
  // The first exchange must be complete: the caller needs the answer, the answering side must have
  // sent its own. A pair that is not ready is left alone, and runAnswer or takeAnswer calls this
  // again.
  const bool established = pair->isCaller ? pair->answered : pair->signalled;
  if (!established) co_return;
  try {
    auto adding = pair->peerConnection->addVideoTrack(conf->screenStream);
    auto sender = co_await adding;
    if (!sender || self->isStale(alive, conf, pair)) co_return;
    pair->screenSender = sender;
    async::detach(quietly(sender->applyScreenShareCaps(kScreenShareCaps)));
    // Adding a track changes nothing for the peer until a new offer describes it, hence the second
    // round.
    auto renegotiating = renegotiate(self, alive, conf, pair);
    co_await renegotiating;
  } catch (...) {
  }
}

}  // namespace kiv::messenger
