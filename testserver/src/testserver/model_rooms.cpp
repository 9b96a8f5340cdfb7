// The model's room operations beyond listing and creating: settings, the user's own view of a
// room, members and bans, people search, products and support rooms, chat folders, saved chats
// and the admin helpers of room tests.
#include <algorithm>

#include <QString>

#include "testserver/model.h"
#include "testserver/support_model.h"

namespace kiv::testserver {

namespace {

using proto::MessengerEvent;
using proto::MessengerEventType;
using proto::RoomMemberRole;

// owner > admin > member
int rank(RoomMemberRole role) {
  switch (role) {
    case RoomMemberRole::owner:
      return 2;
    case RoomMemberRole::admin:
      return 1;
    default:
      return 0;
  }
}


}  // namespace

// ---- helpers

MessengerEvent Model::roomEvent(MessengerEventType type, const Room& room) const {
  // Fills in the fields that room events share; callers then add what is specific to their event
  // type.
  MessengerEvent e;
  e.eventType = type;
  e.serverTimestamp = now();
  e.roomId = room.id;
  e.matrixRoomId = room.matrixRoomId;
  return e;
}

// The viewer's own membership changed; the event names the field, as the stream does.
MessengerEvent Model::membershipEvent(const Room& room, const char* field) const {
  MessengerEvent e = roomEvent(MessengerEventType::roomMembershipUpdated, room);
  e.membershipChangedField = field;
  return e;
}

// Recipients are whoever is in the room at the moment of the call, so callers must publish before
// erasing a member who should hear the event and after adding one who should.
void Model::publishToMembers(const Room& room, const MessengerEvent& event) const {
  for (const Member& m : room.members) publish(m.user, event);
}

// Mutable lookup for changing one member's own fields. The reference points into room.members, so
// it must not be used after a member is added or erased.
Model::Member& Model::memberRef(Room& room, UserId userId) {
  for (Member& m : room.members) {
    if (m.user == userId) return m;
  }
  throw proto::RoomUnavailableException();
}

// The gate for moderated actions: a non-member gets the same error as in memberRef, while a member
// of too low a rank gets InsufficientPowerException. With least set to admin, an owner (2) and an
// admin (1) pass and a plain member (0) does not. The returned reference has the same lifetime
// limits as the one from memberRef.
const Model::Member& Model::requireRole(const Room& room, UserId viewer,
                                        RoomMemberRole least) const {
  const Member* me = memberOf(room, viewer);
  if (!me) throw proto::RoomUnavailableException();
  if (rank(me->role) < rank(least)) throw proto::InsufficientPowerException();
  return *me;
}

// Shared last step of leaving, kicking, banning and dissolving. It checks no permissions and does
// not protect the last owner; callers do that first. References and pointers into room.members are
// stale once it returns.
void Model::removeMember(Room& room, UserId userId, MessengerEventType type) {
  MessengerEvent e = roomEvent(type, room);
  e.membershipMessengerUserId = userId;
  e.membershipMatrixUserId = user(userId).matrixUserId;
  // The one who goes hears it too.
  publishToMembers(room, e);
  std::erase_if(room.members, [userId](const Member& m) { return m.user == userId; });
  // The room also drops out of the departing user's folders, so no folder keeps listing a room its
  // owner is no longer in.
  for (Folder& f : user(userId).folders) std::erase(f.roomIds, room.id);
}

// ---- settings and the user's own view

void Model::renameRoom(UserId viewer, std::int64_t roomId, const std::string& newName) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  // The name is trimmed only for this check: a name of spaces is refused, but an accepted name is
  // stored exactly as given.
  if (QString::fromStdString(newName).trimmed().isEmpty()) throw BadRequest("a name is needed");
  room.name = newName;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "name";
  e.roomStateNewValue = newName;
  publishToMembers(room, e);
}

std::string Model::setRoomAvatar(UserId viewer, std::int64_t roomId, const proto::Bytes& bytes,
                                 const std::string& mimeType) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  // Searching backwards from position 0 makes rfind a prefix test: "image/png" passes, while
  // "application/image/x" does not because the match is not at the start.
  if (bytes.empty() || mimeType.rfind("image/", 0) != 0) throw BadRequest("an image is needed");
  const proto::AttachmentRef ref = uploadAttachment(viewer, bytes, mimeType, "avatar");
  room.avatarUrl = ref.mxcUrl;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "avatar";
  e.roomStateNewValue = ref.mxcUrl;
  publishToMembers(room, e);
  return ref.mxcUrl;
}

void Model::setRoomCustomName(UserId viewer, std::int64_t roomId, const std::string& customName) {
  Room& room = roomFor(viewer, roomId);
  Member& me = memberRef(room, viewer);
  // An empty name removes the override instead of storing an empty string. Only the viewer is
  // told, since the custom name is part of their own view.
  if (customName.empty()) {
    me.customName.reset();
  } else {
    me.customName = customName;
  }
  publish(viewer, membershipEvent(room, "customName"));
}

// Takes no viewer, checks no role and sends no event. An unknown room id makes at() throw
// std::out_of_range.
void Model::setParticipantsListCap(std::int64_t roomId, std::optional<std::size_t> cap) {
  rooms_.at(roomId).participantsListCap = cap;
}

void Model::setParticipantsHidden(UserId viewer, std::int64_t roomId, bool hidden) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  room.participantsHidden = hidden;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "participantsHidden";
  e.roomStateNewValue = hidden ? "true" : "false";
  publishToMembers(room, e);
}

proto::RoomDetails Model::setRoomAutoCleanupTtl(UserId viewer, std::int64_t roomId,
                                                std::optional<std::int64_t> ttlSeconds) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  // An absent value clears the setting and is published as an empty string. Zero and negatives are
  // refused, so a stored TTL is always positive; 3600 goes out as "3600".
  if (ttlSeconds && *ttlSeconds <= 0) throw BadRequest("ttlSeconds must be positive");
  room.autoCleanupTtlSeconds = ttlSeconds;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "autoCleanupTtlSeconds";
  e.roomStateNewValue = ttlSeconds ? std::to_string(*ttlSeconds) : "";
  publishToMembers(room, e);
  return details(room, viewer);
}

// Accepts either an absolute end time or a duration counted from now. If both are given the
// absolute time wins and the duration is not even checked; if neither is given the call fails.
void Model::muteRoom(UserId viewer, std::int64_t roomId, std::optional<proto::Timestamp> mutedUntil,
                     std::optional<std::int64_t> muteForSeconds) {
  Room& room = roomFor(viewer, roomId);
  Member& me = memberRef(room, viewer);
  if (mutedUntil) {
    me.mutedUntil = mutedUntil->toUtc();
  } else if (muteForSeconds) {
    if (*muteForSeconds <= 0) throw BadRequest("muteForSeconds must be positive");
    me.mutedUntil = after(std::chrono::seconds(*muteForSeconds));
  } else {
    throw BadRequest("mutedUntil or muteForSeconds is needed");
  }
  publish(viewer, membershipEvent(room, "mutedUntil"));
}

void Model::unmuteRoom(UserId viewer, std::int64_t roomId) {
  Room& room = roomFor(viewer, roomId);
  memberRef(room, viewer).mutedUntil.reset();
  // The event names the same field as muting does, because both are changes to mutedUntil.
  publish(viewer, membershipEvent(room, "mutedUntil"));
}

void Model::setRoomPinned(UserId viewer, std::int64_t roomId, bool pinned) {
  Room& room = roomFor(viewer, roomId);
  Member& me = memberRef(room, viewer);
  // Pinning a room that is already pinned keeps its first pin time and skips the limit check,
  // though the event below still goes out.
  if (pinned && !me.pinnedAt) {
    std::int64_t count = 0;
    // Pins live on each membership, so the viewer's total has to be counted across all rooms. This
    // room is not yet among them: with a limit of 5, the fifth pin sees a count of 4 and succeeds,
    // and the sixth sees 5 and throws.
    for (const auto& [id, r] : rooms_) {
      const Member* m = memberOf(r, viewer);
      if (m && m->pinnedAt) ++count;
    }
    if (count >= pinnedRoomsLimit_) throw proto::PinnedRoomsLimitException(pinnedRoomsLimit_);
    me.pinnedAt = now();
  } else if (!pinned) {
    me.pinnedAt.reset();
  }
  publish(viewer, membershipEvent(room, "pinnedAt"));
}

void Model::setRoomArchived(UserId viewer, std::int64_t roomId, bool archived) {
  Room& room = roomFor(viewer, roomId);
  memberRef(room, viewer).archived = archived;
  publish(viewer, membershipEvent(room, "archived"));
}

// A sole owner cannot walk out on other members of a non-direct room; another owner must be
// appointed first. An owner who is alone in the room may leave, and so may either side of a direct
// chat.
void Model::leaveRoom(UserId viewer, std::int64_t roomId) {
  Room& room = roomFor(viewer, roomId);
  const Member& me = memberRef(room, viewer);
  if (me.role == RoomMemberRole::owner && room.members.size() > 1 &&
      room.type != proto::RoomType::direct) {
    const auto owners = std::count_if(room.members.begin(), room.members.end(), [](const Member& m) {
      return m.role == RoomMemberRole::owner;
    });
    if (owners == 1) throw proto::LastOwnerCannotDemoteException();
  }
  removeMember(room, viewer, MessengerEventType::membershipLeft);
}

void Model::dismissRoom(UserId viewer, std::int64_t roomId) {
  Room& room = roomFor(viewer, roomId);
  memberRef(room, viewer).dismissed = true;
  // The event uses the name dismissedUntilMessage, which differs from the model's own field, so
  // the two must not be assumed to match.
  publish(viewer, membershipEvent(room, "dismissedUntilMessage"));
}

// Removes everyone else one by one, marks the room deleted, then removes the owner. The room's
// entry stays in rooms_ with its state set to deleted.
void Model::dissolveRoom(UserId viewer, std::int64_t roomId) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::owner);
  if (room.type == proto::RoomType::direct) throw BadRequest("a direct chat cannot be dissolved");
  // The ids are copied first because removeMember erases from room.members, which would break a
  // loop running over it.
  std::vector<UserId> others;
  for (const Member& m : room.members) {
    if (m.user != viewer) others.push_back(m.user);
  }
  const auto total = static_cast<std::int64_t>(others.size());
  std::int64_t kicked = 0;
  for (UserId other : others) {
    // A failure that can be arranged in advance. With three others and a value of 2, two are
    // removed and the exception reports 2 of 3. The setting is cleared before throwing, so it
    // fires once; those already removed stay out, and a second call finds one person left and
    // completes.
    if (dissolveFailsAfter_ && kicked >= *dissolveFailsAfter_) {
      dissolveFailsAfter_.reset();
      throw proto::RoomDissolvePartialException(kicked, total, "kick failed");
    }
    removeMember(room, other, MessengerEventType::membershipRemoved);
    ++kicked;
  }
  room.state = proto::RoomState::deleted;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "state";
  e.roomStateNewValue = "deleted";
  // Only the viewer is still a member here, so the others learn of the end through their own
  // membershipRemoved events.
  publishToMembers(room, e);
  // Goes straight to removeMember, as the last-owner rule in leaveRoom is about leaving other
  // members behind and none remain.
  removeMember(room, viewer, MessengerEventType::membershipLeft);
}

// ---- members, bans and people

void Model::inviteToRoom(UserId viewer, std::int64_t roomId, UserId target) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  if (!users_.count(target)) throw proto::PeerUnavailableException();
  if (room.type == proto::RoomType::direct) throw BadRequest("no invites into a direct chat");
  // Inviting someone who is already in the room is a silent no-op: no error and no event.
  if (memberOf(room, target)) return;
  // An invitation lifts an earlier ban, which keeps a user from being both a member and banned.
  room.banned.erase(target);
  // Added before the event is published, so the newcomer receives the join event along with the
  // others.
  room.members.push_back(Member{target, RoomMemberRole::member});
  MessengerEvent e = roomEvent(MessengerEventType::membershipJoined, room);
  e.membershipMessengerUserId = target;
  e.membershipMatrixUserId = user(target).matrixUserId;
  publishToMembers(room, e);
}

void Model::kickUser(UserId viewer, std::int64_t roomId, UserId target) {
  Room& room = roomFor(viewer, roomId);
  const Member& me = requireRole(room, viewer, RoomMemberRole::admin);
  const Member* them = memberOf(room, target);
  if (!them) throw proto::PeerUnavailableException();
  // Power must be strictly greater: an admin can remove plain members but not another admin, and
  // one owner cannot remove another. Removing oneself is refused here, as leaveRoom has its own
  // checks.
  if (target == viewer || rank(them->role) >= rank(me.role))
    throw proto::InsufficientPowerException();
  removeMember(room, target, MessengerEventType::membershipRemoved);
}

// Also works on a known user who is not in the room, in which case it only records the ban and
// sends no event. A member must be outranked and is removed first.
void Model::banUser(UserId viewer, std::int64_t roomId, UserId target) {
  Room& room = roomFor(viewer, roomId);
  const Member& me = requireRole(room, viewer, RoomMemberRole::admin);
  if (!users_.count(target) || target == viewer) throw proto::PeerUnavailableException();
  if (const Member* them = memberOf(room, target)) {
    if (rank(them->role) >= rank(me.role)) throw proto::InsufficientPowerException();
    removeMember(room, target, MessengerEventType::membershipRemoved);
  }
  room.banned.insert(target);
}

void Model::unbanUser(UserId viewer, std::int64_t roomId, UserId target) {
  Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  // Lifting a ban does not bring the user back into the room, and lifting one that does not exist
  // changes nothing.
  room.banned.erase(target);
}

std::vector<proto::RoomParticipant> Model::bannedUsers(UserId viewer, std::int64_t roomId) const {
  const Room& room = roomFor(viewer, roomId);
  requireRole(room, viewer, RoomMemberRole::admin);
  std::vector<proto::RoomParticipant> out;
  // Banned users have no membership record, so a temporary one with the plain member role is built
  // just to describe them.
  for (UserId id : room.banned) out.push_back(participant(Member{id, RoomMemberRole::member}));
  return out;
}

// Changes a role under three rules: others must be strictly below the caller, nobody can grant a
// role above the caller's own, and the last owner cannot step down. An admin may therefore promote
// a member to admin but not to owner, and may demote themselves.
void Model::setRoomMemberRole(UserId viewer, std::int64_t roomId, UserId target,
                              RoomMemberRole newRole) {
  Room& room = roomFor(viewer, roomId);
  const Member& me = requireRole(room, viewer, RoomMemberRole::admin);
  Member& them = memberRef(room, target);
  const bool self = target == viewer;
  if (!self && rank(them.role) >= rank(me.role)) throw proto::InsufficientPowerException();
  if (rank(newRole) > rank(me.role)) throw proto::InsufficientPowerException();
  // Only an owner acting on themselves gets this far, because the rank check above already refuses
  // changing another owner. If they are the only one, they must promote someone else first.
  if (them.role == RoomMemberRole::owner && newRole != RoomMemberRole::owner) {
    const auto owners = std::count_if(room.members.begin(), room.members.end(), [](const Member& m) {
      return m.role == RoomMemberRole::owner;
    });
    if (owners == 1) throw proto::LastOwnerCannotDemoteException();
  }
  // Saved before the assignment, since the event reports both roles.
  const RoomMemberRole old = them.role;
  them.role = newRole;
  MessengerEvent e = roomEvent(MessengerEventType::membershipRoleChanged, room);
  e.membershipMessengerUserId = target;
  e.membershipMatrixUserId = user(target).matrixUserId;
  e.oldRole = std::string(proto::enumName(old));
  e.newRole = std::string(proto::enumName(newRole));
  publishToMembers(room, e);
}

// Silences a member without removing them. The target must be strictly below the caller, as with
// kicking.
void Model::setWriteBan(UserId viewer, std::int64_t roomId, UserId target, bool banned,
                        std::optional<std::int64_t> untilSeconds) {
  Room& room = roomFor(viewer, roomId);
  const Member& me = requireRole(room, viewer, RoomMemberRole::admin);
  Member& them = memberRef(room, target);
  if (target == viewer || rank(them.role) >= rank(me.role))
    throw proto::InsufficientPowerException();
  if (!banned) {
    them.writeBannedUntil.reset();
  } else if (untilSeconds) {
    if (*untilSeconds <= 0) throw BadRequest("untilSeconds must be positive");
    them.writeBannedUntil = after(std::chrono::seconds(*untilSeconds));
  } else {
    // A ban with no duration still stores a timestamp, because an empty value is what lifting the
    // ban leaves behind.
    them.writeBannedUntil = proto::Timestamp::fromMicros(253'370'764'800'000'000, true);
  }
  // Unlike the other uses of this event, it goes to the whole room and concerns someone other than
  // the caller, so the target's id has to be added.
  MessengerEvent e = membershipEvent(room, "writeBannedUntil");
  e.membershipMessengerUserId = target;
  publishToMembers(room, e);
}

// Matches a case-insensitive part of the username or display name, or a full e-mail address, and
// leaves out the viewer. An out-of-range limit is an error, but another tenant key or a blank
// query just gives an empty list.
std::vector<proto::RoomParticipant> Model::searchUsers(UserId viewer, const std::string& query,
                                                       std::int64_t limit,
                                                       const std::string& tenantExternalKey) const {
  if (limit <= 0 || limit > options_.maxPageSize) throw BadRequest("limit out of range");
  std::vector<proto::RoomParticipant> out;
  if (tenantExternalKey != kTenantKey) return out;
  const QString q = QString::fromStdString(query).trimmed();
  if (q.isEmpty()) return out;
  // A whole e-mail address finds its user too: the find-user screens take "an email or username".
  const std::optional<UserId> byEmail = userIdForEmail(q.toStdString());
  // Results follow the order of users_ and stop at the limit, with no ranking. When no user has
  // that address byEmail is empty and compares unequal to every id, so only the name tests count.
  for (const auto& [id, u] : users_) {
    if (id == viewer) continue;
    if (!QString::fromStdString(u.username).contains(q, Qt::CaseInsensitive) &&
        !QString::fromStdString(u.displayName).contains(q, Qt::CaseInsensitive) &&
        byEmail != id)
      continue;
    out.push_back(participant(Member{id, RoomMemberRole::member}));
    if (static_cast<std::int64_t>(out.size()) == limit) break;
  }
  return out;
}

// Exact lookup that throws when nothing is found, where searchUsers would return an empty list.
// Another tenant key ends in the same exception, and the viewer may find themselves.
proto::RoomParticipant Model::findUserByEmail(UserId viewer, const std::string& email,
                                              const std::string& tenantExternalKey) const {
  (void)viewer;
  auto id = tenantExternalKey == kTenantKey ? userIdForEmail(email) : std::nullopt;
  if (!id) throw proto::PeerUnavailableException();
  return participant(Member{*id, RoomMemberRole::member});
}

// ---- products and support rooms

std::vector<proto::Product> Model::availableProducts(UserId viewer) {
  return support().availableProducts(viewer);
}

proto::RoomDetails Model::openSupportChat(UserId viewer, const std::string& productExternalKey,
                                          const std::string& contextId) {
  if (productExternalKey != "quorvale") throw proto::ProductNotFoundException();
  // One support room per user, product and context: viewer 7 with context "a" gets the key
  // "7|quorvale|a". Asking again with the same three returns the existing room, unless the viewer
  // is no longer in it, in which case a new one is made.
  const std::string key =
      std::to_string(viewer) + "|" + productExternalKey + "|" + contextId;
  for (const auto& [id, room] : rooms_) {
    if (room.supportKey == key && memberOf(room, viewer)) return details(room, viewer);
  }
  const std::int64_t id =
      createRoom(proto::RoomType::support, "Support", 1, viewer, std::vector<UserId>{});
  Room& room = rooms_.at(id);
  room.supportKey = key;
  // Done before the room is announced, so that the creation event and the returned details already
  // show the requester as a plain member.
  room.members.front().role = RoomMemberRole::member;
  publishRoomCreated(room);
  return details(room, viewer);
}

void Model::releaseSupportOperator(UserId viewer, std::int64_t roomId) {
  Room& room = roomFor(viewer, roomId);
  if (room.type != proto::RoomType::support) throw BadRequest("not a support room");
  room.operatorAttached = false;
  MessengerEvent e = roomEvent(MessengerEventType::roomStateChanged, room);
  e.roomStateField = "supportOperator";
  // An empty value tells clients that no operator is attached any more.
  e.roomStateNewValue = "";
  publishToMembers(room, e);
}

// Replaces both lists but adds nobody to the room; that happens when escalate runs.
void Model::setEscalationUsers(std::int64_t roomId, std::vector<UserId> seniorOperators,
                               std::vector<UserId> supportTeam) {
  Room& room = rooms_.at(roomId);
  room.seniorOperators = std::move(seniorOperators);
  room.supportTeam = std::move(supportTeam);
}

void Model::setDirectChatsRefused(UserId user, bool refused) {
  if (refused) {
    refusingDirect_.insert(user);
  } else {
    refusingDirect_.erase(user);
  }
}

// Adds the chosen list to the room and reports who was new. A user listed twice is added once and
// then counted as already present, since the check sees members added earlier in the loop.
// Repeating the call adds no one and leaves systemMessagePosted false.
proto::EscalationResult Model::escalate(UserId viewer, std::int64_t roomId, bool team) {
  Room& room = roomFor(viewer, roomId);
  proto::EscalationResult result;
  result.roomId = roomId;
  for (UserId u : team ? room.supportTeam : room.seniorOperators) {
    if (memberOf(room, u)) {
      ++result.alreadyPresent;
      continue;
    }
    Member added;
    added.user = u;
    added.role = RoomMemberRole::member;
    room.members.push_back(added);
    result.addedMessengerUserIds.push_back(u);
  }
  result.systemMessagePosted = !result.addedMessengerUserIds.empty();
  return result;
}

proto::EscalationResult Model::escalateSupportRoom(UserId viewer, std::int64_t roomId) {
  return escalate(viewer, roomId, false);
}

proto::EscalationResult Model::escalateToSupportTeam(UserId viewer, std::int64_t roomId) {
  return escalate(viewer, roomId, true);
}

// ---- chat folders

Model::Folder& Model::folderOf(UserId viewer, std::int64_t folderId) {
  for (Folder& f : user(viewer).folders) {
    if (f.id == folderId) return f;
  }
  throw BadRequest("unknown folder");
}

// The event carries no folder data; it only signals that the list has to be read again.
void Model::publishFoldersChanged(UserId viewer) const {
  MessengerEvent e;
  e.eventType = MessengerEventType::chatFoldersChanged;
  e.serverTimestamp = now();
  publish(viewer, e);
}

std::vector<proto::ChatFolderView> Model::listChatFolders(UserId viewer) const {
  std::vector<proto::ChatFolderView> out;
  for (const Folder& f : user(viewer).folders)
    out.push_back({.id = f.id, .name = f.name, .sortOrder = f.sortOrder, .roomIds = f.roomIds});
  return out;
}

proto::ChatFolderView Model::createChatFolder(UserId viewer, const std::string& name) {
  if (QString::fromStdString(name).trimmed().isEmpty()) throw BadRequest("a name is needed");
  auto& folders = user(viewer).folders;
  // The sort order is the number of folders already there, so a new folder goes last: the first
  // gets 0, the third gets 2.
  Folder f{nextId(), name, static_cast<std::int64_t>(folders.size()), {}};
  folders.push_back(f);
  publishFoldersChanged(viewer);
  return {.id = f.id, .name = f.name, .sortOrder = f.sortOrder, .roomIds = f.roomIds};
}

proto::ChatFolderView Model::renameChatFolder(UserId viewer, std::int64_t folderId,
                                              const std::string& name) {
  if (QString::fromStdString(name).trimmed().isEmpty()) throw BadRequest("a name is needed");
  Folder& f = folderOf(viewer, folderId);
  f.name = name;
  publishFoldersChanged(viewer);
  return {.id = f.id, .name = f.name, .sortOrder = f.sortOrder, .roomIds = f.roomIds};
}

void Model::deleteChatFolder(UserId viewer, std::int64_t folderId) {
  (void)folderOf(viewer, folderId);
  // The lookup above has already thrown for an unknown id, so an event is sent only when a folder
  // really goes. The rooms inside are not touched.
  std::erase_if(user(viewer).folders, [folderId](const Folder& f) { return f.id == folderId; });
  publishFoldersChanged(viewer);
}

void Model::setRoomInChatFolder(UserId viewer, std::int64_t folderId, std::int64_t roomId,
                                bool in) {
  Folder& f = folderOf(viewer, folderId);
  // Adding goes through the room lookup for this viewer, while removing does not, so an id can be
  // taken out whatever has become of its room. Adding a room twice keeps a single entry.
  if (in) {
    (void)roomFor(viewer, roomId);
    if (std::find(f.roomIds.begin(), f.roomIds.end(), roomId) == f.roomIds.end())
      f.roomIds.push_back(roomId);
  } else {
    std::erase(f.roomIds, roomId);
  }
  publishFoldersChanged(viewer);
}

// ---- saved chats

proto::RoomDetails Model::getOrCreateSelfRoom(UserId viewer) {
  User& u = user(viewer);
  if (!u.selfRoom) {
    u.selfRoom = createRoom(proto::RoomType::saved, "Saved messages", std::nullopt, viewer, {});
    publishRoomCreated(rooms_.at(*u.selfRoom));
  }
  return details(rooms_.at(*u.selfRoom), viewer);
}

proto::RoomDetails Model::createSavedChat(UserId viewer, const std::string& name) {
  const QString trimmed = QString::fromStdString(name).trimmed();
  // Length is measured after trimming, in QString's UTF-16 units: 64 is accepted, 65 is not.
  if (trimmed.isEmpty() || trimmed.size() > 64) throw BadRequest("saved_chat_name_invalid");
  std::size_t saved = 0;
  for (const auto& [id, room] : rooms_) {
    // The room from getOrCreateSelfRoom has the same type, so it counts towards the limit and its
    // name is taken as well.
    if (room.type != proto::RoomType::saved || !memberOf(room, viewer)) continue;
    ++saved;
    // Both names are trimmed and compared without regard to case, so "Ideas " clashes with
    // "ideas". This is found before the limit is tested, so a taken name is the error reported
    // when both apply.
    if (room.name && QString::fromStdString(*room.name).trimmed().compare(trimmed, Qt::CaseInsensitive) == 0)
      throw BadRequest("saved_chat_name_taken");
  }
  if (saved >= kSavedChatLimit) throw BadRequest("saved_chat_limit");
  const std::int64_t id = createRoom(proto::RoomType::saved, name, std::nullopt, viewer, {});
  publishRoomCreated(rooms_.at(id));
  return details(rooms_.at(id), viewer);
}

std::vector<proto::RoomSummary> Model::listSavedChats(UserId viewer) const {
  std::vector<proto::RoomSummary> out;
  for (const auto& [id, room] : rooms_) {
    if (room.type == proto::RoomType::saved && memberOf(room, viewer))
      out.push_back(summary(room, viewer));
  }
  return out;
}

// ---- admin helpers

std::vector<std::int64_t> Model::addManyGroupRooms(UserId owner, int count) {
  (void)user(owner);
  // Older than every room already there, a second apart: the room list comes newest activity
  // first, so a client that reads only part of it loses some of these, not the rooms in use.
  std::int64_t oldest = now().micros;
  for (const auto& [id, room] : rooms_) oldest = std::min(oldest, activityMicros(room));
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::int64_t id = createRoom(proto::RoomType::group, "Room " + std::to_string(i + 1),
                                       std::nullopt, owner, {});
    // Counts back from the oldest activity: with a count of 3 the rooms are dated 3, 2 and 1
    // seconds before it, so "Room 1" is the oldest. The rooms are not announced with an event.
    rooms_.at(id).createdAt.micros = oldest - std::int64_t{1'000'000} * (count - i);
    ids.push_back(id);
  }
  return ids;
}

// Sends the typing list as given and stores nothing. Ids and names are filled in the same loop, so
// equal positions describe the same user; an empty input sends empty lists.
void Model::setTyping(std::int64_t roomId, const std::vector<UserId>& typing) {
  const Room& room = rooms_.at(roomId);
  MessengerEvent e = roomEvent(MessengerEventType::typingChanged, room);
  std::vector<std::string> ids, names;
  for (UserId t : typing) {
    ids.push_back(user(t).matrixUserId);
    names.push_back(user(t).displayName);
  }
  e.typingMatrixUserIds = ids;
  e.typingDisplayNames = names;
  e.typingBotMatrixUserIds = std::vector<std::string>{};
  publishToMembers(room, e);
}

std::int64_t Model::addSupportRoom(const std::string& name, std::int64_t productId,
                                   const std::vector<UserId>& operators, SupportFields fields) {
  const std::int64_t id =
      createRoom(proto::RoomType::support, name, productId, fields.requester, operators);
  // Set before the room is announced, so that listeners do not meet a support room without its
  // fields. The requester was read from fields above, before this move.
  rooms_.at(id).support = std::move(fields);
  publishRoomCreated(rooms_.at(id));
  return id;
}

// Sends the event alone; no contact data is changed in the model.
void Model::touchContactMeta(UserId userId) {
  MessengerEvent e;
  e.eventType = MessengerEventType::contactMetaChanged;
  e.serverTimestamp = now();
  publish(userId, e);
}

// An unknown room and a user who is not a member both give an empty result, and neither throws.
std::optional<proto::RoomMemberRole> Model::roleOf(std::int64_t roomId, UserId userId) const {
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return std::nullopt;
  const Member* m = memberOf(it->second, userId);
  if (!m) return std::nullopt;
  return m->role;
}

}  // namespace kiv::testserver
