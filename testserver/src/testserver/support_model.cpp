/*
 * Keeps the support data of one Model in memory: products, their teams, tenant-wide members,
 * tickets, tasks and object rooms. Calls that change a team mostly follow one path: product()
 * turns a key into a row, ownedTeam() settles the caller's rights, the TeamRow is changed, and
 * view() builds the answer. Membership has two sources, the team's own rows and tenantSupport_
 * less the team's excluded set, and isMember() and view() must apply the same rule. A product has
 * to exist before a team or object room can refer to it. Room access, names and e-mails come from
 * model_.
 */
#include "testserver/support_model.h"

#include <algorithm>

namespace kiv::testserver {

namespace {

// Lies below the ids handed out from nextId_, which start at 901, so the built-in product does not
// collide with a generated one.
constexpr std::int64_t kOwnProductId = 1;

proto::Timestamp seedTime() { return proto::Timestamp::fromMicros(1'700'000'000'000'000, true); }

}  // namespace

// Built on first use. The SupportModel keeps a reference back to this Model, so it must not be
// used once the Model is gone.
SupportModel& Model::support() {
  if (!support_) support_ = std::make_shared<SupportModel>(*this);
  return *support_;
}

SupportModel::SupportModel(Model& model) : model_(model) {
  // The program's own product, as every account has always seen it.
  products_.push_back({kOwnProductId, std::string(kTenantKey), "quorvale", "Quorvale"});
}

std::vector<proto::Product> SupportModel::availableProducts(UserId viewer) const {
  (void)model_.displayNameOf(viewer);
  std::vector<proto::Product> out;
  for (const auto& row : products_) {
    proto::Product p;
    p.id = row.id;
    // There are two tenant numbers here: 1 for kTenantKey and 2 for any other tenant key.
    p.tenantId = row.tenantKey == kTenantKey ? 1 : 2;
    p.externalKey = row.key;
    p.displayName = row.displayName;
    p.createdAt = seedTime();
    p.updatedAt = p.createdAt;
    out.push_back(std::move(p));
  }
  return out;
}

// A repeated pair of tenant and product key returns the existing id and keeps the old display
// name. The same key under another tenant makes a new row, and from then on a lookup by that key
// needs the tenant too.
std::int64_t SupportModel::addProduct(const std::string& tenantKey, const std::string& productKey,
                                      const std::string& displayName) {
  for (const auto& row : products_) {
    if (row.tenantKey == tenantKey && row.key == productKey) return row.id;
  }
  products_.push_back({++nextId_, tenantKey, productKey, displayName});
  return products_.back().id;
}

// Goes on scanning after the first hit, because a second match has to be noticed. With "shared"
// held by "kiv" and "partner", an absent tenantKey matches both rows and throws at the second,
// while "partner" matches one. The returned reference points into products_, so it must not be
// kept across addProduct or removeProduct.
const SupportModel::ProductRow& SupportModel::product(const std::string& productKey,
                                                      const std::optional<std::string>& tenantKey) const {
  const ProductRow* found = nullptr;
  for (const auto& row : products_) {
    if (row.key != productKey || (tenantKey && row.tenantKey != *tenantKey)) continue;
    if (found) throw proto::AmbiguousProductKeyException(productKey);
    found = &row;
  }
  if (!found) throw proto::ProductNotFoundException();
  return *found;
}

const SupportModel::TeamRow* SupportModel::teamOf(std::int64_t productId) const {
  auto it = teams_.find(productId);
  return it == teams_.end() ? nullptr : &it->second;
}

// The team's own rows are checked first, so the excluded set can only shut out someone whose
// membership comes from tenant support.
bool SupportModel::isMember(const TeamRow& team, const ProductRow& product, UserId user) const {
  for (const auto& m : team.members) {
    if (m.user == user) return true;
  }
  auto it = tenantSupport_.find(product.tenantKey);
  if (it == tenantSupport_.end() || team.excluded.count(user)) return false;
  return std::any_of(it->second.begin(), it->second.end(), [user](const MemberRow& m) { return m.user == user; });
}

// Counts the team's own rows. Inherited members are stored with the member role elsewhere, so they
// can't stand in for a last owner.
std::size_t SupportModel::owners(const TeamRow& team) {
  return static_cast<std::size_t>(std::count_if(team.members.begin(), team.members.end(), [](const MemberRow& m) {
    return m.role == proto::SupportTeamRole::owner;
  }));
}

// The order decides the error: someone outside the team, or asking about a product without one,
// gets NotSupportTeamMemberException, and a member without the owner role gets
// NotSupportTeamOwnerException. An inherited member falls in the second group, having no row of
// their own to carry the role.
SupportModel::TeamRow& SupportModel::ownedTeam(UserId user, const ProductRow& product) {
  auto it = teams_.find(product.id);
  if (it == teams_.end() || !isMember(it->second, product, user)) throw proto::NotSupportTeamMemberException();
  for (const auto& m : it->second.members) {
    if (m.user == user && m.role == proto::SupportTeamRole::owner) return it->second;
  }
  throw proto::NotSupportTeamOwnerException();
}

proto::SupportTeamView SupportModel::view(const TeamRow& team, const ProductRow& product, UserId viewer) const {
  proto::SupportTeamView v;
  v.teamId = team.id;
  v.productExternalKey = product.key;
  v.escalationTimeoutMinutes = team.timeoutMinutes;
  v.viewerIsOwner = false;
  const auto member = [this](const MemberRow& m, bool inherited) {
    proto::SupportTeamMemberView out;
    out.messengerUserId = m.user;
    const std::string name = model_.displayNameOf(m.user);
    if (!name.empty()) out.displayName = name;
    out.role = m.role;
    out.tier = m.tier;
    out.isBot = bots_.count(m.user) != 0;
    out.email = model_.emailOf(m.user);
    out.inherited = inherited;
    return out;
  };
  // Own rows go out first and are remembered, so a user who is also in tenant support appears
  // once, with the role and tier of their own row and inherited set to false.
  std::set<UserId> listed;
  for (const auto& m : team.members) {
    v.members.push_back(member(m, false));
    listed.insert(m.user);
    if (m.user == viewer && m.role == proto::SupportTeamRole::owner) v.viewerIsOwner = true;
  }
  if (auto it = tenantSupport_.find(product.tenantKey); it != tenantSupport_.end()) {
    for (const auto& m : it->second) {
      if (!listed.count(m.user) && !team.excluded.count(m.user)) v.members.push_back(member(m, true));
    }
  }
  return v;
}

bool SupportModel::hasProduct(const std::string& tenantKey, const std::string& productKey) const {
  return std::any_of(products_.begin(), products_.end(),
                     [&](const ProductRow& r) { return r.tenantKey == tenantKey && r.key == productKey; });
}

std::vector<proto::ProductAdminView> SupportModel::adminProducts(const std::string& tenantKey) const {
  std::vector<proto::ProductAdminView> out;
  for (const auto& row : products_) {
    if (row.tenantKey != tenantKey) continue;
    proto::ProductAdminView v;
    v.externalKey = row.key;
    v.displayName = row.displayName;
    const TeamRow* team = teamOf(row.id);
    v.hasSupportTeam = team != nullptr;
    // The size comes from view() so that inherited members are counted by the same rule the team
    // screen uses. Viewer 0 affects only viewerIsOwner, which is not read here.
    v.supportTeamSize = team ? static_cast<std::int64_t>(view(*team, row, 0).members.size()) : 0;
    out.push_back(std::move(v));
  }
  return out;
}

void SupportModel::provisionTeam(const std::string& tenantKey, const std::string& productKey, UserId owner) {
  const ProductRow& p = product(productKey, tenantKey);
  // operator[] creates an empty TeamRow when the product has no team, and id 0 marks such a new
  // row. An existing team keeps its id, timeout and members.
  TeamRow& team = teams_[p.id];
  if (team.id == 0) team.id = ++nextId_;
  bool present = false;
  for (auto& m : team.members) {
    // One pass both promotes and demotes. If A owns the team and B is a plain member, provisioning
    // B leaves B as owner and A as member, each with the tier they had.
    if (m.user == owner) {
      m.role = proto::SupportTeamRole::owner;
      present = true;
    } else if (m.role == proto::SupportTeamRole::owner) {
      m.role = proto::SupportTeamRole::member;
    }
  }
  if (!present) team.members.push_back({owner, proto::SupportTeamRole::owner, 1});
  // Ends an earlier removal of this user, so that the exclusion does not outlive the new
  // ownership.
  team.excluded.erase(owner);
}

void SupportModel::removeProduct(const std::string& tenantKey, const std::string& productKey) {
  // The id is copied out first, because product() returns a reference into products_ and the erase
  // below moves or destroys that row.
  const std::int64_t id = product(productKey, tenantKey).id;
  teams_.erase(id);
  std::erase_if(products_, [id](const ProductRow& r) { return r.id == id; });
}

std::vector<proto::TenantSupportMemberView> SupportModel::tenantSupport(const std::string& tenantKey) const {
  std::vector<proto::TenantSupportMemberView> out;
  auto it = tenantSupport_.find(tenantKey);
  if (it == tenantSupport_.end()) return out;
  for (const auto& m : it->second) {
    proto::TenantSupportMemberView v;
    v.messengerUserId = m.user;
    const std::string name = model_.displayNameOf(m.user);
    if (!name.empty()) v.displayName = name;
    v.tier = m.tier;
    out.push_back(std::move(v));
  }
  return out;
}

// Touches the tenant-wide list alone: a user who also has a row of their own in a team stays in
// that team. An unknown tenant or user changes nothing.
void SupportModel::removeTenantSupport(const std::string& tenantKey, UserId user) {
  auto it = tenantSupport_.find(tenantKey);
  if (it != tenantSupport_.end())
    std::erase_if(it->second, [user](const MemberRow& m) { return m.user == user; });
}

proto::SupportTeamView SupportModel::getTeam(UserId user, const std::string& productKey,
                                             const std::optional<std::string>& tenantKey) const {
  const ProductRow& p = product(productKey, tenantKey);
  const TeamRow* team = teamOf(p.id);
  if (!team || !isMember(*team, p, user)) throw proto::NotSupportTeamMemberException();
  return view(*team, p, user);
}

// No tenant can be given, so a key held by two tenants throws before a team is made. Any user may
// call this for a product without a team; an existing team, even one the caller owns, gives
// Forbidden.
proto::SupportTeamView SupportModel::createTeam(UserId user, const std::string& productKey) {
  const ProductRow& p = product(productKey, std::nullopt);
  if (teamOf(p.id)) throw Forbidden("the product already has a support team");
  TeamRow& team = teams_[p.id];
  team.id = ++nextId_;
  team.members.push_back({user, proto::SupportTeamRole::owner, 1});
  return view(team, p, user);
}

proto::SupportTeamView SupportModel::setTimeout(UserId user, const std::string& productKey, std::int64_t minutes,
                                                const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  TeamRow& team = ownedTeam(user, p);
  // Rights are checked before the range, so a caller who is not an owner gets the rights error
  // even with a bad number. Both 1 and 1440 are accepted.
  if (minutes < 1 || minutes > 24 * 60) throw BadRequest("the timeout is from 1 to 1440 minutes");
  team.timeoutMinutes = minutes;
  return view(team, p, user);
}

proto::SupportTeamView SupportModel::addMemberByEmail(UserId user, const std::string& productKey,
                                                      const std::string& email, std::int64_t tier,
                                                      const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  (void)ownedTeam(user, p);
  // Ownership was checked above, ahead of the lookup, so a caller without that right gets the same
  // error whether or not the address is known.
  const auto member = model_.userIdForEmail(email);
  if (!member) throw proto::PeerUnavailableException();
  return addMemberById(user, productKey, *member, tier, tenantKey);
}

proto::SupportTeamView SupportModel::addMemberById(UserId user, const std::string& productKey, UserId member,
                                                   std::int64_t tier, const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  TeamRow& team = ownedTeam(user, p);
  // Someone must have an e-mail in the model or be marked as a bot to be added. A bot without an
  // e-mail therefore needs markBot() first.
  if (!model_.emailOf(member) && !bots_.count(member)) throw proto::PeerUnavailableException();
  const bool present = std::any_of(team.members.begin(), team.members.end(),
                                   [member](const MemberRow& m) { return m.user == member; });
  // A member already present keeps their role and tier; the tier argument counts only for a new
  // row, where 0 or less becomes 1. An inherited member gets a row here and stops being shown as
  // inherited.
  if (!present) team.members.push_back({member, proto::SupportTeamRole::member, std::max<std::int64_t>(tier, 1)});
  // Needed for a user removed earlier: if their own row goes away through other means, a stale
  // exclusion would still hide them from tenant support.
  team.excluded.erase(member);
  return view(team, p, user);
}

proto::SupportTeamView SupportModel::removeMember(UserId user, const std::string& productKey, UserId target,
                                                  const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  TeamRow& team = ownedTeam(user, p);
  auto it = std::find_if(team.members.begin(), team.members.end(), [target](const MemberRow& m) { return m.user == target; });
  // A target without a row skips the owner check and is just excluded. One with a row is erased
  // and excluded as well, since a user who is also in tenant support would otherwise come straight
  // back as inherited.
  if (it != team.members.end()) {
    // The check comes before the erase, so a refused removal leaves the team as it was.
    if (it->role == proto::SupportTeamRole::owner && owners(team) == 1) throw proto::LastOwnerCannotDemoteException();
    team.members.erase(it);
  }
  // An inherited member leaves this one product only.
  team.excluded.insert(target);
  return view(team, p, user);
}

proto::SupportTeamView SupportModel::setRole(UserId user, const std::string& productKey, UserId target,
                                             proto::SupportTeamRole role, const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  TeamRow& team = ownedTeam(user, p);
  auto it = std::find_if(team.members.begin(), team.members.end(), [target](const MemberRow& m) { return m.user == target; });
  if (it == team.members.end()) {
    if (!isMember(team, p, target)) throw proto::PeerUnavailableException();
    // An inherited member given a role of their own joins the team itself.
    team.members.push_back({target, proto::SupportTeamRole::member, 1});
    // push_back may have moved the rows, which makes the earlier iterator invalid, so it is taken
    // again from the end.
    it = team.members.end() - 1;
  }
  // Only a real demotion is refused: setting the last owner to owner again passes. A row just
  // added above has the member role and can't trigger this.
  if (it->role == proto::SupportTeamRole::owner && role != proto::SupportTeamRole::owner && owners(team) == 1)
    throw proto::LastOwnerCannotDemoteException();
  it->role = role;
  return view(team, p, user);
}

proto::SupportTeamView SupportModel::setTier(UserId user, const std::string& productKey, UserId target,
                                             std::int64_t tier, const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  TeamRow& team = ownedTeam(user, p);
  // A tier below 1 is refused here, unlike in addMemberById, which raises it to 1.
  if (tier < 1) throw BadRequest("tiers start at 1");
  auto it = std::find_if(team.members.begin(), team.members.end(), [target](const MemberRow& m) { return m.user == target; });
  if (it == team.members.end()) {
    if (!isMember(team, p, target)) throw proto::PeerUnavailableException();
    // An inherited member gets a row of their own to hold the tier, because the tenant-wide row is
    // shared by the tenant's other teams and must stay as it is.
    team.members.push_back({target, proto::SupportTeamRole::member, tier});
  } else {
    it->tier = tier;
  }
  return view(team, p, user);
}

// Works on the caller's own membership, so it asks for membership rather than ownership. The
// excluded entry is what makes an inherited member leave, as they have no row to erase; for a
// member with a row it stops tenant support from bringing them back.
void SupportModel::leave(UserId user, const std::string& productKey, const std::optional<std::string>& tenantKey) {
  const ProductRow& p = product(productKey, tenantKey);
  auto found = teams_.find(p.id);
  if (found == teams_.end() || !isMember(found->second, p, user)) throw proto::NotSupportTeamMemberException();
  TeamRow& team = found->second;
  auto it = std::find_if(team.members.begin(), team.members.end(), [user](const MemberRow& m) { return m.user == user; });
  if (it != team.members.end()) {
    if (it->role == proto::SupportTeamRole::owner && owners(team) == 1) throw proto::LastOwnerCannotDemoteException();
    team.members.erase(it);
  }
  team.excluded.insert(user);
}

void SupportModel::seedTeam(const std::string& tenantKey, const std::string& productKey,
                            std::vector<SeedMember> members, std::int64_t timeoutMinutes) {
  const ProductRow& p = product(productKey, tenantKey);
  // Finds or creates the team. A second call for the same product keeps the id, replaces the
  // timeout and appends its members after those already there.
  TeamRow& team = teams_[p.id];
  if (team.id == 0) team.id = ++nextId_;
  team.timeoutMinutes = timeoutMinutes;
  for (const auto& m : members) team.members.push_back({m.user, m.role, m.tier});
}

void SupportModel::addTenantSupport(const std::string& tenantKey, UserId user, std::int64_t tier) {
  tenantSupport_[tenantKey].push_back({user, proto::SupportTeamRole::member, tier});
}

// ---- tickets and tasks

void SupportModel::addTicket(UserId owner, proto::TicketView ticket) {
  if (ticket.id == 0) ticket.id = ++nextId_;
  tickets_.emplace_back(owner, std::move(ticket));
}

void SupportModel::addTask(UserId initiator, proto::TicketView task) {
  if (task.id == 0) task.id = ++nextId_;
  tasks_.emplace_back(initiator, std::move(task));
}

void SupportModel::addRoomTask(proto::RoomTaskView task) {
  for (auto& kept : roomTasks_) {
    // The pair of room and anchor event identifies a task. If the kept one has id 905 and 2
    // unread, a new one with 0 in both fields takes over 905 and 2 and replaces all the rest, in
    // the same position in the list.
    if (kept.roomId != task.roomId || kept.anchorEventId != task.anchorEventId) continue;
    if (task.id == 0) task.id = kept.id;
    if (task.unreadCount == 0) task.unreadCount = kept.unreadCount;
    kept = std::move(task);
    return;
  }
  if (task.id == 0) task.id = ++nextId_;
  roomTasks_.push_back(std::move(task));
}

std::vector<proto::TicketView> SupportModel::listMyTickets(UserId user) const {
  std::vector<proto::TicketView> out;
  for (const auto& [owner, ticket] : tickets_) {
    if (owner == user) out.push_back(ticket);
  }
  return out;
}

// The two filters are independent: a task the user filed in a room they are not in shows under
// "initiator" but not under "all". Any other filter is a BadRequest, even when there are no tasks.
std::vector<proto::TicketView> SupportModel::listMyTasks(UserId user, const std::string& filter) const {
  if (filter != "all" && filter != "initiator") throw BadRequest("filter is \"all\" or \"initiator\"");
  const auto rooms = model_.roomIdsOf(user);
  std::vector<proto::TicketView> out;
  for (const auto& [initiator, task] : tasks_) {
    // binary_search needs roomIdsOf to return the ids in ascending order; with unsorted ids it
    // could miss rooms.
    const bool inMyRooms = std::binary_search(rooms.begin(), rooms.end(), task.roomId);
    if (filter == "initiator" ? initiator == user : inMyRooms) out.push_back(task);
  }
  return out;
}

std::vector<proto::RoomTaskView> SupportModel::listRoomTasks(UserId user, std::int64_t roomId) const {
  (void)model_.getRoom(user, roomId);  // members only
  std::vector<proto::RoomTaskView> out;
  for (const auto& task : roomTasks_) {
    if (task.roomId == roomId) out.push_back(task);
  }
  return out;
}

void SupportModel::addMessageTask(std::int64_t roomId, const std::string& anchorEventId, const std::string& url,
                                  const std::string& key, const std::string& title, const std::string& stage,
                                  proto::Timestamp createdAt) {
  // Sets neither id nor unreadCount, leaving addRoomTask to take them from an earlier task on the
  // same message.
  proto::RoomTaskView task;
  task.roomId = roomId;
  task.externalTaskUrl = url;
  task.externalTaskKey = key;
  task.title = title;
  task.stage = stage;
  task.anchorEventId = anchorEventId;
  task.createdAt = createdAt;
  addRoomTask(std::move(task));
}

// ---- object rooms

void SupportModel::addObjectRoom(const std::string& tenantKey, const std::string& productKey, std::int64_t roomId,
                                 UserId owner, std::optional<std::string> objectId) {
  const ProductRow& p = product(productKey, tenantKey);
  // The row stores the product id rather than its key, so a room stays tied to one tenant's
  // product even where two tenants share the key.
  objectRooms_.push_back({p.id, roomId, owner, objectId});
  model_.setRoomProductEntity(roomId, std::string("object"), objectId);
}

const SupportModel::ObjectRoomRow& SupportModel::objectRoom(std::int64_t roomId) const {
  for (const auto& row : objectRooms_) {
    if (row.roomId == roomId) return row;
  }
  throw proto::RoomUnavailableException();
}

std::vector<proto::ProductObjectRoom> SupportModel::listObjectRooms(UserId user, const std::string& productKey) const {
  const ProductRow& p = product(productKey, std::nullopt);
  const TeamRow* team = teamOf(p.id);
  if (!team || !isMember(*team, p, user)) throw proto::NotSupportTeamMemberException();
  const auto mine = model_.roomIdsOf(user);
  std::vector<proto::ProductObjectRoom> out;
  for (const auto& row : objectRooms_) {
    // Rows are not dropped when a room disappears, so rooms that no longer exist are skipped here,
    // before getRoom is asked for them.
    if (row.productId != p.id || !model_.roomExists(row.roomId)) continue;
    // Read as the stored owner, because the viewer may not be in the room and getRoom serves
    // members. This is why the owner has to stay in the room.
    const proto::RoomDetails details = model_.getRoom(row.owner, row.roomId);
    const proto::RoomSummary summary = model_.roomSummaryFor(row.roomId, user);
    proto::ProductObjectRoom r;
    r.roomId = row.roomId;
    r.matrixRoomId = details.matrixRoomId;
    r.name = details.name;
    r.lastMessagePreview = summary.lastMessagePreview;
    r.lastMessageAt = summary.lastMessageAt;
    r.objectId = row.objectId;
    r.viewerIsMember = std::binary_search(mine.begin(), mine.end(), row.roomId);
    // The preview holds at most 3 people: a room of 5 gives 3, a room of 2 gives 2. Without the
    // minimum, the range below would run past the end of a short list.
    const std::size_t preview = std::min<std::size_t>(details.participants.size(), 3);
    r.participantsPreview.assign(details.participants.begin(), details.participants.begin() + static_cast<std::ptrdiff_t>(preview));
    r.totalParticipants = details.totalParticipants;
    out.push_back(std::move(r));
  }
  return out;
}

// Adds the caller first and reads the room afterwards, since getRoom answers members. Team
// membership is the condition for joining; being in the room already is not checked here.
proto::RoomDetails SupportModel::joinObjectRoom(UserId user, std::int64_t roomId) {
  const ObjectRoomRow& row = objectRoom(roomId);
  // removeProduct leaves object room rows in place, so the product may be gone. The pointer then
  // stays null and the caller gets the same error as someone outside the team.
  const ProductRow* p = nullptr;
  for (const auto& candidate : products_) {
    if (candidate.id == row.productId) p = &candidate;
  }
  const TeamRow* team = p ? teamOf(p->id) : nullptr;
  if (!team || !isMember(*team, *p, user)) throw proto::NotSupportTeamMemberException();
  model_.addRoomMember(roomId, user);
  return model_.getRoom(user, roomId);
}

// Refuses rooms that are not tied to a product object. Team membership isn't asked for, so someone
// who has since left the team can still leave the room.
void SupportModel::leaveObjectRoom(UserId user, std::int64_t roomId) {
  (void)objectRoom(roomId);
  (void)model_.getRoom(user, roomId);  // members only
  model_.removeRoomMember(roomId, user);
}

}  // namespace kiv::testserver
