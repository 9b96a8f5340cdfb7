// Call signalling: relaying call events between the members of a room, TURN credentials and
// the one-to-one call history.
#include "testserver/model.h"

namespace kiv::testserver {

namespace {

using proto::CallEventType;
using proto::MessengerEventType;

// Passes call signals between room members and records one-to-one calls on the side. sendCallEvent
// finds the other members, refuses an invite if one is unreachable, advances the history row with
// the same call id, and then publishes the event to each of the others. New history rows go to the
// end of callHistory_, which callHistory reads backwards to give the latest added first.
// setReachable and seedCallHistory prepare the state that these calls then meet.
MessengerEventType eventTypeFor(CallEventType type) {
  switch (type) {
    case CallEventType::invite: return MessengerEventType::callInvite;
    case CallEventType::answer: return MessengerEventType::callAnswer;
    case CallEventType::candidates: return MessengerEventType::callCandidates;
    case CallEventType::hangup: return MessengerEventType::callHangup;
    case CallEventType::selectAnswer: return MessengerEventType::callSelectAnswer;
    case CallEventType::reject: return MessengerEventType::callReject;
    case CallEventType::negotiate: return MessengerEventType::callNegotiate;
  }
  // Each case above returns, so only a value that matches none of them gets here and is sent as a
  // hangup.
  return MessengerEventType::callHangup;
}

}  // namespace

// Only the exceptions are stored, so a user never passed to this method counts as reachable.
void Model::setReachable(UserId user, bool reachable) {
  if (reachable) {
    unreachable_.erase(user);
  } else {
    unreachable_.insert(user);
  }
}

void Model::sendCallEvent(UserId sender, std::int64_t roomId, CallEventType type,
                          const std::string& callId, const std::string& partyId,
                          const std::optional<std::string>& sdp,
                          const std::optional<std::vector<proto::CallIceCandidate>>& candidates,
                          const std::optional<std::string>& hangupReason,
                          const std::optional<std::string>& selectedPartyId,
                          const std::optional<std::string>& sdpType) {
  const Room& room = roomFor(sender, roomId);
  std::vector<UserId> others;
  for (const Member& m : room.members) {
    if (m.user != sender) others.push_back(m.user);
  }
  if (type == CallEventType::invite) {
    // One unreachable member refuses the invite for the whole room. This runs before the history
    // and the relay, so a refused invite leaves no row and reaches nobody. Other event types are
    // not checked.
    for (UserId u : others) {
      if (unreachable_.count(u)) throw proto::PeerUnavailableException();
    }
  }
  const proto::Timestamp at = now();

  // The history of one-to-one calls (group calls use "conf:" pair ids).
  if (callId.rfind("conf:", 0) != 0) {
    // A repeated invite finds its row here and then matches no branch below, so a call id gets no
    // second row from this method.
    auto row = std::find_if(callHistory_.begin(), callHistory_.end(),
                            [&](const proto::CallHistoryEntry& e) { return e.callId == callId; });
    // The check for other members also guards others.front() below, which needs at least one
    // element. In a larger room the first other member is recorded as the callee.
    if (type == CallEventType::invite && row == callHistory_.end() && !others.empty()) {
      proto::CallHistoryEntry e{};
      e.id = ++lastId_;
      e.callId = callId;
      e.roomId = roomId;
      e.callerMessengerUserId = sender;
      e.calleeMessengerUserId = others.front();
      e.status = proto::CallStatus::ringing;
      e.startedAt = at;
      callHistory_.push_back(std::move(e));
    } else if (row != callHistory_.end()) {
      // The branches depend on the state so far, so late or repeated events leave the row alone: a
      // reject after the answer changes nothing.
      const bool ringing = row->status == proto::CallStatus::ringing;
      if (type == CallEventType::answer && ringing) {
        row->status = proto::CallStatus::completed;
        row->answeredAt = at;
      } else if (type == CallEventType::reject && ringing) {
        row->status = proto::CallStatus::declined;
        row->endedAt = at;
      } else if (type == CallEventType::hangup && ringing) {
        // The call ended before an answer. The two listed reasons count as missed; any other one,
        // or none at all, counts as failed.
        const std::string code = hangupReason.value_or("");
        row->status = (code == "user_hangup" || code == "invite_timeout")
                          ? proto::CallStatus::missed
                          : proto::CallStatus::failed;
        row->endedAt = at;
      } else if (type == CallEventType::hangup && row->answeredAt && !row->endedAt) {
        row->endedAt = at;
        // Whole seconds, rounded down: answered at 10000 ms and ended at 72900 ms gives 62.
        row->durationSeconds = (at.millis() - row->answeredAt->millis()) / 1000;
      }
    }
  }

  proto::MessengerEvent event{};
  event.eventType = eventTypeFor(type);
  event.serverTimestamp = at;
  event.roomId = roomId;
  event.matrixRoomId = room.matrixRoomId;
  event.callId = callId;
  event.callPartyId = partyId;
  event.callSenderMatrixUserId = users_.at(sender).matrixUserId;
  event.callSdp = sdp;
  event.callCandidates = candidates;
  event.callHangupReason = hangupReason;
  event.callSelectedPartyId = selectedPartyId;
  event.callSdpType = sdpType;
  if (type == CallEventType::invite) event.callLifetime = callLifetime_;
  // Never to the sender's own sessions: the caller's other devices would ring.
  for (UserId u : others) {
    // Counts deliveries to users, not calls of this method: one event in a room of four members
    // adds 3.
    ++relayedCallEvents_;
    publish(u, event);
  }
}

proto::Json Model::turnCredentialsJson() const {
  proto::Json out = turn_.toJson();
  if (turnUndecodable_) {
    // URLs as one text instead of a list: the client cannot decode it.
    out["urls"] = turn_.urls.empty() ? std::string("turn:127.0.0.1:3478") : turn_.urls.front();
  }
  return out;
}

void Model::seedCallHistory(proto::CallHistoryEntry entry) {
  entry.id = ++lastId_;
  // The id must be assigned before this line, because the generated call id contains it: id 17
  // gives "seeded-17".
  if (entry.callId.empty()) entry.callId = "seeded-" + std::to_string(*entry.id);
  // A ringing call has no end yet, so it stays open. For others a missing end is derived from the
  // start: 5000 ms plus 30 seconds gives 35000 ms, and without a duration the end equals the
  // start.
  if (!entry.endedAt && entry.status != proto::CallStatus::ringing) {
    const std::int64_t ms = entry.startedAt.millis() + entry.durationSeconds.value_or(0) * 1000;
    entry.endedAt = proto::Timestamp::fromMillisUtc(ms);
  }
  callHistory_.push_back(std::move(entry));
}

std::vector<proto::CallHistoryEntry> Model::callHistory(UserId viewer, std::int64_t limit) const {
  std::vector<proto::CallHistoryEntry> out;
  for (auto it = callHistory_.rbegin(); it != callHistory_.rend(); ++it) {
    // Tested before each addition, so a limit of zero or less gives an empty list. Calls of other
    // users do not use up the limit.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    if (it->callerMessengerUserId == viewer || it->calleeMessengerUserId == viewer)
      out.push_back(*it);
  }
  return out;
}

}  // namespace kiv::testserver
