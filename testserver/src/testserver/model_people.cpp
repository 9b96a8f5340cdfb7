// The model's people: contact requests, relations and blocks, private meta and labels, trust
// tokens, nearby meetings, own contact cards, own teams, profile translations and avatars.
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>

#include "testserver/model.h"

namespace kiv::testserver {

// The tables behind the methods below, gathered in one struct that the model reaches through
// people(). Where a key is a pair of users the first is the one who acted or owns the row and the
// second the other side, so the reverse pair is a separate row.
struct PeopleRows {
  struct Meta {
    std::string customName;
    std::string note;
  };
  struct Label {
    proto::ContactLabel view;
  };
  struct Token {
    UserId issuer = 0;
    proto::TrustTokenKind kind = proto::TrustTokenKind::invite;
    proto::Timestamp expiresAt;
  };
  struct Team {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    proto::TeamKind kind = proto::TeamKind::private_;
    UserId owner = 0;
    std::vector<UserId> members;  // owner first
  };
  // When a request was last let through from the first user to the second. The entry outlives the
  // request itself, so the waiting time still holds after a request was declined.
  std::map<std::pair<UserId, UserId>, proto::Timestamp> lastRequest;
  std::map<std::pair<UserId, UserId>, Meta> meta;
  std::set<std::pair<UserId, UserId>> blocks;
  std::vector<proto::ContactLabel> labels;
  std::vector<proto::ContactLabelAssignment> assignments;
  std::map<std::string, Token> tokens;  // by SHA-256 digest: the token itself is never kept
  // Confirmations still waiting for the other side, with their time; a match removes both rows.
  std::map<std::pair<UserId, UserId>, proto::Timestamp> nearby;
  // A user without a row has the default card; a row of none means the card was deleted.
  std::map<UserId, std::optional<proto::ContactCard>> cards;
  std::map<std::int64_t, Team> teams;
  // By user and then by locale, so a user has at most one translation for each locale.
  std::map<UserId, std::map<std::string, proto::ProfileTranslation>> translations;
  // Picture bytes and their type under the random name that ends the avatar's address; avatarUrls
  // holds the full address in use by each user.
  std::map<std::string, std::pair<proto::Bytes, std::string>> avatarFiles;
  std::map<UserId, std::string> avatarUrls;
};

// The shared_ptr gets its deleter here, where the struct is complete, so code that holds the
// pointer can do with a forward declaration.
std::shared_ptr<PeopleRows> makePeopleRows() { return std::make_shared<PeopleRows>(); }

namespace {

std::string peopleToken() {
  // 24 bytes make exactly 32 Base64 characters. The URL alphabet matters because the result also
  // serves as the last part of an avatar's address.
  QByteArray raw(24, Qt::Uninitialized);
  QRandomGenerator::system()->generate(raw.begin(), raw.end());
  return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// Gives the hex digest under which a token is stored. Issuing and redeeming must both go through
// it, or the lookup won't match.
std::string peopleDigest(const std::string& token) {
  return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Strictly later: equal times give false, which decides what happens at the exact end of each
// window below.
bool laterThan(const proto::Timestamp& a, const proto::Timestamp& b) { return a.micros > b.micros; }

proto::Timestamp plus(const proto::Timestamp& t, std::chrono::seconds s) {
  // Timestamps count microseconds, so a window of 30 seconds adds 30,000,000.
  return proto::Timestamp::fromMicros(t.micros + s.count() * 1'000'000, true);
}

std::string trimmed(const std::string& s) {
  return QString::fromStdString(s).trimmed().toStdString();
}

}  // namespace

void Model::sendContactRequest(UserId from, UserId to) {
  // A sender whom the addressee has blocked gets the same answer as for an unknown account, and so
  // doesn't learn of the block.
  if (from == to || !users_.count(to) || isBlocked(to, from)) throw proto::PeerUnavailableException();
  PeopleRows& p = people();
  const auto key = std::make_pair(from, to);
  // The wait ends just after the window, not at its end: with a 60 second window and a request at
  // second 100, one at second 160 is still refused. A refused attempt throws before the time is
  // stored, so it doesn't prolong the wait.
  if (auto it = p.lastRequest.find(key);
      it != p.lastRequest.end() &&
      !laterThan(now(), plus(it->second, options_.contactRequestWindow))) {
    throw proto::RateLimitExceededException(options_.contactRequestWindow.count(),
                                            std::string("sendContactRequest"));
  }
  // The time is stored before looking for a pending request, so a repeat that adds no new row
  // still starts the window again.
  p.lastRequest[key] = now();
  for (const auto& row : contactRequests_) {
    if (row.from == from && row.to == to) return;  // one pending request is enough
  }
  addContactRequest(from, to);
}

proto::RoomDetails Model::acceptContactRequest(UserId viewer, std::int64_t requestId) {
  const auto it = std::find_if(contactRequests_.begin(), contactRequests_.end(),
                               [&](const ContactRequestRow& r) { return r.id == requestId; });
  // A request addressed to someone else is reported like one that doesn't exist.
  if (it == contactRequests_.end() || it->to != viewer) throw BadRequest("no such request");
  // The sender is copied first, since removeContactRequest erases the row that the iterator points
  // at.
  const UserId from = it->from;
  removeContactRequest(requestId);
  contacts_[viewer].insert(from);
  contacts_[from].insert(viewer);
  // removeContactRequest has already told the viewer, as the addressee. This second event is for
  // the sender, whose relation has changed too.
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::contactRequestChanged;
  e.serverTimestamp = now();
  publish(from, e);
  // An existing direct room is used again. Just a newly created one is announced, and that happens
  // before its details are returned.
  if (auto existing = directRoomBetween(viewer, from)) return details(rooms_.at(*existing), viewer);
  const std::int64_t id = createRoom(proto::RoomType::direct, std::nullopt, std::nullopt, viewer, {from});
  publishRoomCreated(rooms_.at(id));
  return details(rooms_.at(id), viewer);
}

void Model::declineContactRequest(UserId viewer, std::int64_t requestId) {
  const auto it = std::find_if(contactRequests_.begin(), contactRequests_.end(),
                               [&](const ContactRequestRow& r) { return r.id == requestId; });
  if (it == contactRequests_.end() || it->to != viewer) throw BadRequest("no such request");
  // The event from this goes to the viewer alone; the sender gets none, unlike on acceptance. The
  // check above is needed because removeContactRequest itself doesn't look at the addressee.
  removeContactRequest(requestId);
}

// Both flags are seen from the viewer's side. That the other user has blocked the viewer is not
// part of the answer. Asking about oneself is allowed, unlike in contactProfile.
proto::ContactRelation Model::contactRelation(UserId viewer, UserId other) const {
  if (!users_.count(other)) throw proto::PeerUnavailableException();
  return proto::ContactRelation{.otherMessengerUserId = other,
                                .isContact = isContact(viewer, other),
                                .blockedByMe = isBlocked(viewer, other)};
}

proto::ContactProfileView Model::contactProfile(UserId viewer, UserId contact) const {
  if (!users_.count(contact) || contact == viewer) throw proto::PeerUnavailableException();
  const User& u = user(contact);
  const PeopleRows& p = people();
  proto::ContactProfileView v;
  v.contactMessengerUserId = contact;
  v.displayName = u.displayName;
  v.username = u.username;
  v.avatarUrl = avatarUrlOf(contact);
  if (auto it = p.meta.find({viewer, contact}); it != p.meta.end()) {
    // Empty texts are stored by setContactMeta to mean "not set", so they are left out here
    // instead of being sent as empty strings.
    if (!it->second.customName.empty()) v.customName = it->second.customName;
    if (!it->second.note.empty()) v.note = it->second.note;
  }
  // An assignment doesn't name its owner, so the label has to be looked up to make sure it belongs
  // to the viewer. Otherwise labels that other users put on this contact would show.
  for (const auto& a : p.assignments) {
    for (const auto& l : p.labels) {
      if (l.id == a.labelId && l.ownerMessengerUserId == viewer && a.contactMessengerUserId == contact)
        v.labelIds.push_back(a.labelId);
    }
  }
  for (const auto& [id, team] : p.teams) {
    // A team counts just when both users are in it. The name of each shared team is listed,
    // whether the team is private or of the org kind.
    const bool both = std::count(team.members.begin(), team.members.end(), viewer) &&
                      std::count(team.members.begin(), team.members.end(), contact);
    if (both) v.knownViaTeamNames.push_back(team.name);
  }
  v.knownViaSharedRoom = shareRoom(viewer, contact);
  v.knownViaManualContact = isContact(viewer, contact);
  return v;
}

proto::ContactProfileView Model::setContactMeta(UserId viewer, UserId contact,
                                                const std::string& customName, const std::string& note) {
  if (!users_.count(contact) || contact == viewer) throw proto::PeerUnavailableException();
  // Both values are replaced together, so an empty one clears what was there. The name is trimmed,
  // which makes a blank name count as none, while the note keeps its blanks.
  people().meta[{viewer, contact}] = {trimmed(customName), note};
  touchContactMeta(viewer);
  return contactProfile(viewer, contact);
}

// The block works in one direction and leaves the contact lists alone, so a blocked user can still
// be a contact. Blocking twice changes nothing, as the rows form a set.
void Model::blockUser(UserId viewer, UserId target) {
  if (!users_.count(target) || target == viewer) throw proto::PeerUnavailableException();
  people().blocks.insert({viewer, target});
}

void Model::unblockUser(UserId viewer, UserId target) {
  if (!users_.count(target)) throw proto::PeerUnavailableException();
  people().blocks.erase({viewer, target});
}

// The first argument is the one who blocks. A check whether a sender is blocked by a receiver
// therefore passes the receiver first, as sendContactRequest does.
bool Model::isBlocked(UserId by, UserId target) const { return people().blocks.count({by, target}) > 0; }

std::vector<proto::ContactLabel> Model::contactLabels(UserId viewer) const {
  std::vector<proto::ContactLabel> out;
  for (const auto& l : people().labels) {
    if (l.ownerMessengerUserId == viewer) out.push_back(l);
  }
  return out;
}

proto::ContactLabel Model::createContactLabel(UserId viewer, const std::string& name) {
  const std::string n = trimmed(name);
  // The limit counts bytes after trimming, not letters: 64 Latin letters fit, but just 32 Cyrillic
  // ones, which take two bytes each in UTF-8.
  if (n.empty() || n.size() > 64) throw BadRequest("a label needs a name");
  proto::ContactLabel l;
  l.id = nextId();
  l.ownerMessengerUserId = viewer;
  l.name = n;
  // The new label goes to the end of the viewer's own list: the first gets 0, and one added to two
  // others gets 2.
  l.sortOrder = static_cast<std::int64_t>(contactLabels(viewer).size());
  l.createdAt = now();
  people().labels.push_back(l);
  touchContactMeta(viewer);
  return l;
}

proto::ContactLabel Model::renameContactLabel(UserId viewer, std::int64_t labelId, const std::string& name) {
  const std::string n = trimmed(name);
  if (n.empty() || n.size() > 64) throw BadRequest("a label needs a name");
  // The loop variable is a reference so that the new name reaches the stored label; the caller
  // gets a copy. Another user's label ends in the same error as a missing one.
  for (auto& l : people().labels) {
    if (l.id == labelId && l.ownerMessengerUserId == viewer) {
      l.name = n;
      touchContactMeta(viewer);
      return l;
    }
  }
  throw BadRequest("no such label");
}

void Model::deleteContactLabel(UserId viewer, std::int64_t labelId) {
  PeopleRows& p = people();
  const auto before = p.labels.size();
  std::erase_if(p.labels, [&](const proto::ContactLabel& l) {
    return l.id == labelId && l.ownerMessengerUserId == viewer;
  });
  // Nothing having been erased means the label is missing or not the viewer's. This must be
  // settled before the next step, which goes by label id alone and would otherwise strip another
  // user's assignments.
  if (p.labels.size() == before) throw BadRequest("no such label");
  std::erase_if(p.assignments, [&](const proto::ContactLabelAssignment& a) { return a.labelId == labelId; });
  touchContactMeta(viewer);
}

std::vector<proto::ContactLabelAssignment> Model::contactLabelAssignments(UserId viewer) const {
  std::vector<proto::ContactLabelAssignment> out;
  // Assignments carry no owner, so the viewer's are found by way of the viewer's labels.
  const auto mine = contactLabels(viewer);
  for (const auto& a : people().assignments) {
    for (const auto& l : mine) {
      if (l.id == a.labelId) out.push_back(a);
    }
  }
  return out;
}

void Model::setContactLabelAssigned(UserId viewer, std::int64_t labelId, UserId contact, bool assigned) {
  PeopleRows& p = people();
  const auto mine = contactLabels(viewer);
  // This check keeps a user from assigning another's label. The contact just has to be an existing
  // account; it need not be in the viewer's contact list.
  if (std::none_of(mine.begin(), mine.end(), [&](const proto::ContactLabel& l) { return l.id == labelId; }))
    throw BadRequest("no such label");
  if (!users_.count(contact)) throw proto::PeerUnavailableException();
  auto same = [&](const proto::ContactLabelAssignment& a) {
    return a.labelId == labelId && a.contactMessengerUserId == contact;
  };
  const bool present = std::any_of(p.assignments.begin(), p.assignments.end(), same);
  if (assigned && !present) {
    p.assignments.push_back({.id = nextId(), .labelId = labelId, .contactMessengerUserId = contact, .createdAt = now()});
  } else if (!assigned && present) {
    std::erase_if(p.assignments, same);
  } else {
    // Asking for the state that already holds changes nothing and so doesn't touch the contact
    // meta.
    return;
  }
  touchContactMeta(viewer);
}

proto::TrustTokenIssued Model::issueTrustToken(UserId viewer, proto::TrustTokenKind kind) {
  (void)user(viewer);
  const std::string token = peopleToken();
  const proto::Timestamp expires = plus(now(), options_.trustTokenLifetime);
  // Just the digest is stored, so the token can't be read back later: the value returned here is
  // the caller's one chance to get it.
  people().tokens[peopleDigest(token)] = {viewer, kind, expires};
  return proto::TrustTokenIssued{.token = token, .expiresAt = expires};
}

std::optional<proto::TrustRedeemResult> Model::redeemTrustToken(UserId viewer, const std::string& token) {
  PeopleRows& p = people();
  const auto it = p.tokens.find(peopleDigest(token));
  // An unknown token and an expired one give the same empty result. The token is still good at the
  // exact moment of expiresAt.
  if (it == p.tokens.end() || laterThan(now(), it->second.expiresAt)) return std::nullopt;
  const UserId issuer = it->second.issuer;
  // Users who redeem their own token get their own data back but don't become their own contact.
  if (issuer != viewer) {
    contacts_[viewer].insert(issuer);
    contacts_[issuer].insert(viewer);
  }
  const User& u = user(issuer);
  return proto::TrustRedeemResult{
      .contactMessengerUserId = issuer, .displayName = u.displayName, .avatarUrl = avatarUrlOf(issuer)};
}

proto::NearbyConfirmResult Model::confirmNearby(UserId viewer, UserId peer) {
  if (!users_.count(peer) || peer == viewer) throw proto::PeerUnavailableException();
  PeopleRows& p = people();
  // The viewer's confirmation is stored before looking for the peer's, so that whoever comes
  // second finds the first. With a 30 second window, confirmations at seconds 0 and 20 match. At 0
  // and 31 they don't, but the later row stays and can match when the first user confirms again at
  // 40.
  p.nearby[{viewer, peer}] = now();
  const auto other = p.nearby.find({peer, viewer});
  if (other == p.nearby.end() || laterThan(now(), plus(other->second, options_.nearbyWindow))) {
    return proto::NearbyConfirmResult{.matched = false};
  }
  // Both rows go once they have matched, so the next match needs a fresh confirmation from each
  // side.
  p.nearby.erase(other);
  p.nearby.erase({viewer, peer});
  contacts_[viewer].insert(peer);
  contacts_[peer].insert(viewer);
  const User& u = user(peer);
  return proto::NearbyConfirmResult{.matched = true,
                                    .contactMessengerUserId = peer,
                                    .displayName = u.displayName,
                                    .avatarUrl = avatarUrlOf(peer)};
}

std::optional<proto::ContactCard> Model::myContactCard(UserId viewer) const {
  (void)user(viewer);
  const auto& cards = people().cards;
  // A deleted card and one that was never set both come back as none here; contactCardFor is where
  // the two differ.
  if (auto it = cards.find(viewer); it != cards.end()) return it->second;
  return std::nullopt;
}

proto::ContactCard Model::setMyContactCard(UserId viewer, proto::ContactCard card) {
  (void)user(viewer);
  static const std::set<std::string> kFields{"about", "jobTitle", "company", "phone", "email", "website"};
  // The names are checked before the row is touched, so a refused card leaves the stored one as it
  // was. They must be the same names that contactCardFor passes to its shown helper, or a field
  // would not be hidden.
  for (const auto& f : card.contactsOnlyFields) {
    if (!kFields.count(f)) throw BadRequest("unknown card field");
  }
  auto& slot = people().cards[viewer];
  // Changing a card keeps its id and creation time. After a deletion the slot is empty, so the
  // next card gets a new id and starts anew.
  card.id = slot && slot->id ? slot->id : std::optional<std::int64_t>(nextId());
  card.messengerUserId = viewer;  // the caller's card, whatever it claims
  card.createdAt = slot ? slot->createdAt : now();
  card.updatedAt = now();
  slot = card;
  return card;
}

void Model::deleteMyContactCard(UserId viewer) {
  (void)user(viewer);
  // The row is set to none and not erased, since without a row the default card would come back.
  people().cards[viewer] = std::nullopt;
}

std::optional<proto::ContactCardInfo> Model::contactCardFor(UserId viewer, UserId owner) const {
  auto base = contactCard(owner);
  if (!base) return std::nullopt;
  const auto& cards = people().cards;
  const auto it = cards.find(owner);
  if (it == cards.end()) return base;  // the default card every account starts with
  if (!it->second) return std::nullopt;
  const proto::ContactCard& c = *it->second;
  // What counts is that the owner has the viewer as a contact. Viewers who merely add the owner to
  // their own list gain nothing.
  const bool mayAll = viewer == owner || isContact(owner, viewer);
  proto::ContactCardInfo info = *base;
  info.avatarUrl = avatarUrlOf(owner);
  info.template_ = c.template_;
  info.backgroundMxc = c.backgroundMxc;
  info.gradientStart = c.gradientStart;
  info.gradientEnd = c.gradientEnd;
  info.nameFontStyle = c.nameFontStyle;
  info.nameColor = c.nameColor;
  info.updatedAt = c.updatedAt;
  info.hasHiddenFields = false;
  const auto shown = [&](const char* name, const std::optional<std::string>& value) {
    const bool hidden = !mayAll && std::count(c.contactsOnlyFields.begin(), c.contactsOnlyFields.end(), name);
    // The flag is raised just when a value was really withheld: a phone marked as for contacts
    // only but left empty doesn't set it.
    if (hidden && value) info.hasHiddenFields = true;
    return hidden ? std::nullopt : value;
  };
  info.about = shown("about", c.about);
  info.jobTitle = shown("jobTitle", c.jobTitle);
  info.company = shown("company", c.company);
  info.phone = shown("phone", c.phone);
  info.email = shown("email", c.email);
  info.website = shown("website", c.website);
  return info;
}

std::vector<proto::TeamView> Model::myTeams(UserId viewer) const {
  std::vector<proto::TeamView> out;
  for (const auto& [id, t] : people().teams) {
    if (!std::count(t.members.begin(), t.members.end(), viewer)) continue;
    out.push_back({.id = id,
                   .name = t.name,
                   .description = t.description,
                   .kind = t.kind,
                   .memberCount = static_cast<std::int64_t>(t.members.size()),
                   .myRole = t.owner == viewer ? proto::TeamMemberRole::owner : proto::TeamMemberRole::member});
  }
  return out;
}

proto::TeamView Model::createMyTeam(UserId viewer, const std::string& name,
                                    const std::optional<std::string>& description) {
  const std::string n = trimmed(name);
  if (n.empty() || n.size() > 100) throw BadRequest("a team needs a name");
  // The owner is entered as the first member too, because the membership checks look at the member
  // list alone.
  PeopleRows::Team t{nextId(), n, description, proto::TeamKind::private_, viewer, {viewer}};
  people().teams[t.id] = t;
  // Teams are ordered by id, so the last of the viewer's teams is the new one as long as nextId()
  // gives rising ids.
  return myTeams(viewer).back();
}

namespace {

// Every call on a single team goes through here. A missing team, a non-member and, where the owner
// is asked for, a plain member all get the same exception. The reference points into the map and
// holds until that team is erased.
PeopleRows::Team& teamFor(PeopleRows& p, std::int64_t teamId, UserId viewer, bool owner) {
  auto it = p.teams.find(teamId);
  if (it == p.teams.end()) throw proto::TeamAccessDeniedException(teamId);
  PeopleRows::Team& t = it->second;
  const bool member = std::count(t.members.begin(), t.members.end(), viewer) > 0;
  if (!member || (owner && t.owner != viewer)) throw proto::TeamAccessDeniedException(teamId);
  return t;
}

}  // namespace

void Model::deleteMyTeam(UserId viewer, std::int64_t teamId) {
  PeopleRows::Team& t = teamFor(people(), teamId, viewer, true);
  // An org team can't be deleted even by its owner. The kind is read before the erase, after which
  // the reference is dead.
  if (t.kind == proto::TeamKind::org) throw proto::TeamAccessDeniedException(teamId);
  people().teams.erase(teamId);
}

std::vector<proto::TeamMemberView> Model::myTeamMembers(UserId viewer, std::int64_t teamId) const {
  PeopleRows::Team& t = teamFor(people(), teamId, viewer, false);
  std::vector<proto::TeamMemberView> out;
  for (UserId m : t.members) {
    out.push_back({.messengerUserId = m,
                   .displayName = user(m).displayName,
                   .avatarUrl = avatarUrlOf(m),
                   .role = m == t.owner ? proto::TeamMemberRole::owner : proto::TeamMemberRole::member});
  }
  return out;
}

void Model::addMyTeamMember(UserId viewer, std::int64_t teamId, UserId member) {
  PeopleRows::Team& t = teamFor(people(), teamId, viewer, true);
  if (!users_.count(member)) throw proto::TeamPeerUnknownException(member);
  // Adding someone who is already a member changes nothing and raises no error.
  if (std::count(t.members.begin(), t.members.end(), member)) return;
  t.members.push_back(member);
}

void Model::removeMyTeamMember(UserId viewer, std::int64_t teamId, UserId member) {
  PeopleRows::Team& t = teamFor(people(), teamId, viewer, true);
  if (!std::count(t.members.begin(), t.members.end(), member))
    throw proto::TeamPeerUnknownException(member);
  // Owners can't take themselves out, as that would leave a team whose owner isn't a member;
  // deleteMyTeam ends the team instead.
  if (member == t.owner) throw proto::TeamAccessDeniedException(teamId);
  std::erase(t.members, member);
}

void Model::leaveMyTeam(UserId viewer, std::int64_t teamId) {
  PeopleRows::Team& t = teamFor(people(), teamId, viewer, false);
  // For the same reason the owner can't leave, while any other member may do so without the
  // owner's consent.
  if (t.owner == viewer) throw proto::TeamAccessDeniedException(teamId);
  std::erase(t.members, viewer);
}

std::int64_t Model::seedOrgTeam(UserId owner, const std::string& name, const std::vector<UserId>& members) {
  PeopleRows::Team t{nextId(), name, std::nullopt, proto::TeamKind::org, owner, {owner}};
  for (UserId m : members) {
    // The owner already stands first, so a list that names the owner again doesn't enter them
    // twice.
    if (m != owner) t.members.push_back(m);
  }
  people().teams[t.id] = t;
  return t.id;
}

std::set<UserId> Model::teamMates(UserId viewer) const {
  std::set<UserId> out;
  for (const auto& [id, t] : people().teams) {
    if (!std::count(t.members.begin(), t.members.end(), viewer)) continue;
    for (UserId m : t.members) {
      // The set lists someone who shares several teams with the viewer once, and the viewer is not
      // their own team mate.
      if (m != viewer) out.insert(m);
    }
  }
  return out;
}

std::vector<proto::ProfileTranslation> Model::profileTranslations(UserId viewer) const {
  std::vector<proto::ProfileTranslation> out;
  const auto& all = people().translations;
  if (auto it = all.find(viewer); it != all.end()) {
    // The inner map is sorted by locale, so the result comes in that order and not in the order of
    // entry.
    for (const auto& [locale, t] : it->second) out.push_back(t);
  }
  return out;
}

std::optional<proto::ProfileTranslation> Model::setProfileTranslation(
    UserId viewer, const std::string& locale, const std::optional<std::string>& displayName,
    const std::optional<std::string>& about, const std::optional<std::string>& jobTitle,
    const std::optional<std::string>& company) {
  (void)user(viewer);
  if (locale.empty() || locale.size() > 35) throw BadRequest("not a locale");
  auto& mine = people().translations[viewer];
  // A call without any text removes the translation, and the empty result tells the caller that
  // none is left. An empty string still counts as a text.
  if (!displayName && !about && !jobTitle && !company) {
    mine.erase(locale);
    return std::nullopt;
  }
  proto::ProfileTranslation& t = mine[locale];
  // Updating a translation keeps its id; a new one is drawn just for a new row. The texts below
  // are replaced together, so one that is left out is cleared and doesn't keep its earlier value.
  if (!t.id) t.id = nextId();
  t.messengerUserId = viewer;
  t.locale = locale;
  t.displayName = displayName;
  t.about = about;
  t.jobTitle = jobTitle;
  t.company = company;
  t.updatedAt = now();
  return t;
}

void Model::deleteProfileTranslation(UserId viewer, const std::string& locale) {
  (void)user(viewer);
  // A locale that isn't there is no error, so deleting twice is fine.
  people().translations[viewer].erase(locale);
}

std::string Model::uploadUserAvatar(UserId viewer, const proto::Bytes& bytes, const std::string& mimeType) {
  (void)user(viewer);
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > options_.maxAttachmentBytes)
    throw BadRequest("not a picture");
  if (mimeType != "image/png" && mimeType != "image/jpeg" && mimeType != "image/webp")
    throw BadRequest("not a picture type");
  PeopleRows& p = people();
  // Each upload gets a name of its own, so a new picture also has a new address and a cached copy
  // of the old one can't be taken for it. The earlier file stays in avatarFiles under its old
  // name.
  const std::string name = peopleToken();
  p.avatarFiles[name] = {bytes, mimeType};
  std::string base = publicBaseUrl_;
  // Exactly one slash must stand between base and path. An empty base gives an address that starts
  // with "/uploaded-avatars/".
  if (base.empty() || base.back() != '/') base += '/';
  const std::string url = base + "uploaded-avatars/" + name;
  p.avatarUrls[viewer] = url;
  return url;
}

// The name is the last part of the address made by uploadUserAvatar. The result pairs the bytes
// with the type given at upload, and an unknown name gives none.
std::optional<std::pair<proto::Bytes, std::string>> Model::uploadedAvatar(const std::string& name) const {
  const auto& files = people().avatarFiles;
  if (auto it = files.find(name); it != files.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Model::avatarUrlOf(UserId user) const {
  const auto& urls = people().avatarUrls;
  if (auto it = urls.find(user); it != urls.end()) return it->second;
  return std::nullopt;
}

}  // namespace kiv::testserver
