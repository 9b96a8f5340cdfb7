// Group calls: the roster of each room's conference, presence by repeated joins, the screen
// sharer, and conferenceUpdated to every session of every room member on each change.
#include <algorithm>

#include "testserver/model.h"

namespace kiv::testserver {

// Keeps at most one conference per room in conferences_ and turns it into the ConferenceState that
// callers receive and events are built from. The calls made for a user check membership through
// roomFor, then run pruneConference, and only then look the conference up, since pruning may erase
// it. Each change stamps updatedAt and goes out through publishConference. When the last party
// goes, the empty roster is published first and the entry erased afterwards, so the next join
// opens a conference with a new confId. rebirthConference and dropConferenceParty change a roster
// without a user's request.
proto::ConferenceState Model::conferenceState(std::int64_t roomId, const Conference& c) const {
  proto::ConferenceState out{};
  out.confId = c.confId;
  out.roomId = roomId;
  for (const auto& p : c.parties) out.members.push_back(p.member);
  out.createdAt = c.createdAt;
  out.updatedAt = c.updatedAt;
  // The sharer is stored as a party id alone, so the user comes from the roster. If no party
  // matches, both output fields stay unset.
  if (c.sharerPartyId) {
    for (const auto& p : c.parties) {
      if (p.member.partyId == *c.sharerPartyId) {
        out.screenSharingMessengerUserId = p.member.messengerUserId;
        out.screenSharingPartyId = p.member.partyId;
      }
    }
  }
  return out;
}

void Model::publishConference(std::int64_t roomId, const Conference& c) const {
  auto room = rooms_.find(roomId);
  // Without the room there are no members to address, so nothing is sent.
  if (room == rooms_.end()) return;
  const proto::ConferenceState state = conferenceState(roomId, c);
  proto::MessengerEvent event{};
  event.eventType = proto::MessengerEventType::conferenceUpdated;
  event.serverTimestamp = now();
  event.roomId = roomId;
  event.matrixRoomId = room->second.matrixRoomId;
  event.conferenceConfId = state.confId;
  event.conferenceMembers = state.members;
  event.conferenceScreenSharingMessengerUserId = state.screenSharingMessengerUserId;
  event.conferenceScreenSharingPartyId = state.screenSharingPartyId;
  publishToMembers(room->second, event);
}

// Removes parties whose last join is too old and ends the share if the sharer was among them. The
// entry may be erased here, so callers must look it up afterwards and not keep an iterator or
// reference from before.
void Model::pruneConference(std::int64_t roomId) {
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) return;
  Conference& c = it->second;
  // The lifetime is held in milliseconds and the clock in microseconds. A lifetime of 30000 puts
  // the cutoff 30000000 microseconds back, and a party last seen exactly then is already removed.
  const std::int64_t cutoff = now().micros - conferenceTtl_.count() * 1000;
  const auto before = c.parties.size();
  std::erase_if(c.parties, [&](const ConferenceParty& p) { return p.lastSeenAt.micros <= cutoff; });
  // Without this return every read through getConference would stamp updatedAt and send an event.
  if (c.parties.size() == before) return;
  if (c.sharerPartyId &&
      std::none_of(c.parties.begin(), c.parties.end(),
                   [&](const auto& p) { return p.member.partyId == *c.sharerPartyId; }))
    c.sharerPartyId.reset();
  c.updatedAt = now();
  // Has to come before the erase, because c refers to the map entry.
  publishConference(roomId, c);
  if (c.parties.empty()) conferences_.erase(it);
}

proto::ConferenceState Model::joinConference(UserId user, const std::string& session,
                                             std::int64_t roomId, const std::string& partyId) {
  roomFor(user, roomId);  // members only
  pruneConference(roomId);
  const proto::Timestamp at = now();
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) {
    Conference fresh;
    // The counter is shared by all rooms and never reused for a later conference: with
    // lastConference_ at 4, room 7 gets "room7-call5".
    fresh.confId = "room" + std::to_string(roomId) + "-call" + std::to_string(++lastConference_);
    fresh.createdAt = at;
    it = conferences_.emplace(roomId, std::move(fresh)).first;
  }
  Conference& c = it->second;
  // A party is identified by user and party id together, so one user can be present several times
  // under different party ids.
  auto party = std::find_if(c.parties.begin(), c.parties.end(), [&](const ConferenceParty& p) {
    return p.member.messengerUserId == user && p.member.partyId == partyId;
  });
  if (party == c.parties.end()) {
    // Applies to new parties only, so a refresh still succeeds in a full conference. With a limit
    // of 4 the fourth party is accepted and the fifth refused.
    if (conferenceMax_ && static_cast<int>(c.parties.size()) >= *conferenceMax_) {
      // The entry may have been created a few lines above; with a limit of zero it would otherwise
      // stay behind without parties.
      if (c.parties.empty()) conferences_.erase(it);
      throw proto::ConferenceFullException(*conferenceMax_);
    }
    proto::ConferenceMember m{};
    m.messengerUserId = user;
    m.partyId = partyId;
    // conferenceClock_ replaces only the join time that clients see. The presence time next to it
    // uses the model's clock, so expiry is not affected.
    m.joinedAt = conferenceClock_.value_or(at);
    c.parties.push_back(ConferenceParty{std::move(m), session, at});
  } else {
    // A repeated join refreshes the presence; the join time stays the first one.
    party->lastSeenAt = at;
    // The party now belongs to the latest session, so leaveConference from the earlier one no
    // longer removes it.
    party->session = session;
  }
  // Reached by refreshes as well, so a repeated join also stamps the conference and sends an
  // event.
  c.updatedAt = at;
  publishConference(roomId, c);
  return conferenceState(roomId, c);
}

void Model::leaveConference(UserId user, const std::string& session, std::int64_t roomId) {
  roomFor(user, roomId);
  pruneConference(roomId);
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) return;
  Conference& c = it->second;
  const auto before = c.parties.size();
  std::erase_if(c.parties, [&](const ConferenceParty& p) {
    // The session has to match too: all parties this user joined from it go at once, while those
    // from the user's other sessions stay.
    if (p.member.messengerUserId != user || p.session != session) return false;
    // Clears the share while the party is still at hand, so the sharer id does not outlive its
    // party.
    if (c.sharerPartyId == p.member.partyId) c.sharerPartyId.reset();
    return true;
  });
  if (c.parties.size() == before) return;
  c.updatedAt = now();
  publishConference(roomId, c);
  if (c.parties.empty()) conferences_.erase(it);
}

// Although it only asks for the state, the pruning can remove parties and send an event to the
// room. No conference and an empty one both give an empty result.
std::optional<proto::ConferenceState> Model::getConference(UserId viewer, std::int64_t roomId) {
  roomFor(viewer, roomId);
  pruneConference(roomId);
  auto it = conferences_.find(roomId);
  if (it == conferences_.end() || it->second.parties.empty()) return std::nullopt;
  return conferenceState(roomId, it->second);
}

proto::ConferenceState Model::startScreenShare(UserId user, const std::string& session,
                                               std::int64_t roomId, const std::string& partyId) {
  roomFor(user, roomId);
  pruneConference(roomId);
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) throw proto::RoomUnavailableException();
  Conference& c = it->second;
  // An empty stored session matches any caller session. rebirthConference leaves it empty for
  // members who were not in the old roster.
  auto party = std::find_if(c.parties.begin(), c.parties.end(), [&](const ConferenceParty& p) {
    return p.member.messengerUserId == user && p.member.partyId == partyId &&
           (p.session.empty() || p.session == session);
  });
  if (party == c.parties.end()) throw proto::RoomUnavailableException();
  // The current sharer may start again without an error. For another party the exception needs the
  // sharer to be in the roster, and it carries that user's id.
  if (c.sharerPartyId && *c.sharerPartyId != partyId) {
    for (const auto& p : c.parties) {
      if (p.member.partyId == *c.sharerPartyId)
        throw proto::ScreenShareBusyException(p.member.messengerUserId);
    }
  }
  c.sharerPartyId = partyId;
  c.updatedAt = now();
  publishConference(roomId, c);
  return conferenceState(roomId, c);
}

void Model::stopScreenShare(UserId user, const std::string& session, std::int64_t roomId) {
  roomFor(user, roomId);
  pruneConference(roomId);
  auto it = conferences_.find(roomId);
  if (it == conferences_.end() || !it->second.sharerPartyId) return;
  Conference& c = it->second;
  // Only the sharing user, from the session that holds the party, can stop the share; a call from
  // anyone else returns without a change or an event.
  const bool callersShare = std::any_of(c.parties.begin(), c.parties.end(), [&](const auto& p) {
    return p.member.partyId == *c.sharerPartyId && p.member.messengerUserId == user &&
           (p.session.empty() || p.session == session);
  });
  if (!callersShare) return;
  c.sharerPartyId.reset();
  c.updatedAt = now();
  publishConference(roomId, c);
}

// Replaces the room's conference by one with a new confId and the given members. An active share
// is not carried over, and each member starts with a full presence lifetime.
std::string Model::rebirthConference(std::int64_t roomId,
                                     const std::vector<proto::ConferenceMember>& members) {
  const proto::Timestamp at = now();
  // Remembers which session held each party, so members who carry on can still leave or share from
  // it. A lookup for a new member yields an empty session.
  std::map<std::pair<UserId, std::string>, std::string> sessions;
  if (auto old = conferences_.find(roomId); old != conferences_.end()) {
    for (const auto& p : old->second.parties)
      sessions[{p.member.messengerUserId, p.member.partyId}] = p.session;
  }
  Conference c;
  c.confId = "room" + std::to_string(roomId) + "-call" + std::to_string(++lastConference_);
  c.createdAt = at;
  c.updatedAt = at;
  for (const auto& m : members) {
    c.parties.push_back(ConferenceParty{m, sessions[{m.messengerUserId, m.partyId}], at});
  }
  // Stores a copy, so the local c remains valid for the event and the returned id even if the
  // entry is erased below.
  conferences_[roomId] = c;
  publishConference(roomId, c);
  if (c.parties.empty()) conferences_.erase(roomId);
  return c.confId;
}

// Matches the party id alone, whichever user or session holds it, and neither checks membership
// nor prunes first. An unknown party changes nothing and sends no event.
void Model::dropConferenceParty(std::int64_t roomId, const std::string& partyId) {
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) return;
  Conference& c = it->second;
  const auto before = c.parties.size();
  std::erase_if(c.parties, [&](const ConferenceParty& p) { return p.member.partyId == partyId; });
  if (c.parties.size() == before) return;
  if (c.sharerPartyId == partyId) c.sharerPartyId.reset();
  c.updatedAt = now();
  publishConference(roomId, c);
  if (c.parties.empty()) conferences_.erase(it);
}

// Does not prune, so it can still return the id of a conference whose parties have all passed
// their lifetime.
std::optional<std::string> Model::conferenceIdOf(std::int64_t roomId) const {
  auto it = conferences_.find(roomId);
  if (it == conferences_.end()) return std::nullopt;
  return it->second.confId;
}

}  // namespace kiv::testserver
