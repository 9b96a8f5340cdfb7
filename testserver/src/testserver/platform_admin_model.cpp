/*
 * Keeps tenants, teams, audit events and delivery health in memory, and passes products and
 * support members on to model_.support(). Endpoint methods that serve administrators call
 * requireAdmin first, then check the tenant or team and the other arguments, and only then change
 * anything, so a refused call leaves the state as it was. The control methods skip the
 * administrator check. Tenants, teams and audit events draw their ids from the one counter
 * nextId_. Each change of a tenant's secret goes through its row and ends with an audit event. The
 * demo seed drives these same methods.
 */
#include "testserver/platform_admin_model.h"

#include <algorithm>
#include <memory>

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include "testserver/support_model.h"

namespace kiv::testserver {

namespace {

// 32 random bytes become 43 Base64 characters without padding, so a secret is 50 characters with
// its prefix. The URL alphabet uses "-" and "_" in place of "+" and "/".
std::string newServiceSecret() {
  QByteArray bytes(32, Qt::Uninitialized);
  for (auto& b : bytes) b = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return "kivsvc_" + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// Gives 64 lowercase hex characters. Issuing and checking must both use it, since the hashes are
// compared as plain strings.
std::string digestOf(const std::string& secret) {
  return QCryptographicHash::hash(QByteArray::fromStdString(secret), QCryptographicHash::Sha256).toHex().toStdString();
}

// Accepts 2 to 64 characters. Uppercase is refused, not lowered, so a stored key is exactly what
// the caller sent.
void requireKey(const std::string& key) {
  const bool wellFormed = key.size() >= 2 && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!wellFormed) throw proto::InvalidExternalKeyException(key);
}

}  // namespace

// Created on first use and kept, so later calls see the same state. The constructor must not call
// back here: platformAdmin_ is still null while it runs, and the call would recurse.
PlatformAdminModel& Model::platformAdmin() {
  if (!platformAdmin_) platformAdmin_ = std::make_shared<PlatformAdminModel>(*this);
  return *platformAdmin_;
}

// Starts with one tenant and no administrators, so guarded methods throw Forbidden until
// setPlatformAdmin is called.
PlatformAdminModel::PlatformAdminModel(Model& model) : model_(model) {
  // The tenant every demo identity belongs to.
  addTenant(std::string(kTenantKey), "KIV");
}

void PlatformAdminModel::requireAdmin(UserId user) const {
  if (!isPlatformAdmin(user)) throw Forbidden("not a platform administrator");
}

// The reference points into the tenants_ vector, so don't hold it across addTenant, whose
// push_back may move the rows.
PlatformAdminModel::TenantRow& PlatformAdminModel::tenant(const std::string& key) {
  // A record without a key cannot be addressed.
  for (auto& t : tenants_) {
    if (!key.empty() && t.key == key) return t;
  }
  throw proto::TenantNotFoundException(key);
}

const PlatformAdminModel::TenantRow& PlatformAdminModel::tenant(const std::string& key) const {
  // The cast only lets both overloads share one lookup, which itself changes nothing.
  return const_cast<PlatformAdminModel*>(this)->tenant(key);
}

// Both the id and the tenant must match, so a team id used under another tenant is refused like an
// unknown one. The reference is invalid once teams_ grows or shrinks.
PlatformAdminModel::TeamRow& PlatformAdminModel::team(const std::string& tenantKey, std::int64_t teamId) {
  for (auto& t : teams_) {
    if (t.id == teamId && t.tenantKey == tenantKey) return t;
  }
  throw BadRequest("no such team in this tenant");
}

const PlatformAdminModel::TeamRow& PlatformAdminModel::team(const std::string& tenantKey, std::int64_t teamId) const {
  return const_cast<PlatformAdminModel*>(this)->team(tenantKey, teamId);
}

// Reports only whether a secret exists, never its hash. Empty key and name are left unset, which
// is how a keyless record shows up.
proto::ConnectTenantStatus PlatformAdminModel::status(const TenantRow& t) const {
  proto::ConnectTenantStatus s;
  if (!t.key.empty()) s.tenantExternalKey = t.key;
  if (!t.name.empty()) s.tenantName = t.name;
  s.enabled = t.enabled;
  s.hasSecret = t.secretHash.has_value();
  // Nothing clears graceUntil when the time passes, so an expired grace is hidden here. The strict
  // comparison matches secretValid: at the exact end the grace is over.
  if (t.graceUntil && t.graceUntil->micros > model_.now().micros) s.graceActiveUntil = t.graceUntil;
  return s;
}

// Copies the actor's email as it is at the time of the event and ties the event to the tenant's
// id, which listAuditEvents filters on.
void PlatformAdminModel::audit(const TenantRow& t, UserId actor, const std::string& action,
                               std::optional<std::string> details) {
  proto::ConnectKeyAuditEvent e;
  e.id = ++nextId_;
  e.tenantId = t.id;
  e.action = action;
  e.actorMessengerUserId = actor;
  e.actorEmail = model_.emailOf(actor);
  e.details = std::move(details);
  e.createdAt = model_.now();
  audit_.push_back(std::move(e));
}

// Overwrites the current hash, so a caller that wants to keep the old one must copy it first. The
// plain secret exists only in the return value and can't be read back later.
std::string PlatformAdminModel::issueSecret(TenantRow& t) {
  std::string secret = newServiceSecret();
  t.secretHash = digestOf(secret);
  return secret;
}

// ---- the endpoint

std::vector<proto::ConnectTenantStatus> PlatformAdminModel::listTenants(UserId user) const {
  requireAdmin(user);
  std::vector<proto::ConnectTenantStatus> out;
  for (const auto& t : tenants_) out.push_back(status(t));
  return out;
}

std::vector<proto::ProductDeliveryHealth> PlatformAdminModel::listDeliveryHealth(UserId user) const {
  requireAdmin(user);
  return health_;
}

proto::ConnectTenantStatus PlatformAdminModel::createTenant(UserId user, const std::string& key,
                                                            const std::string& name) {
  requireAdmin(user);
  requireKey(key);
  // Checked here because addTenant accepts any key, and a second row with the same key could never
  // be reached through tenant().
  if (std::any_of(tenants_.begin(), tenants_.end(), [&](const TenantRow& t) { return t.key == key; }))
    throw proto::TenantAlreadyExistsException(key);
  if (name.empty()) throw BadRequest("a tenant needs a name");
  addTenant(key, name);
  // addTenant appends, so the last row is the new one.
  return status(tenants_.back());
}

// The tenant lookup is there for its exception: an unknown key is refused before the support model
// is asked.
std::vector<proto::ProductAdminView> PlatformAdminModel::listProducts(UserId user, const std::string& tenantKey) const {
  requireAdmin(user);
  (void)tenant(tenantKey);
  return model_.support().adminProducts(tenantKey);
}

void PlatformAdminModel::provisionSupportTeam(UserId user, const std::string& tenantKey, const std::string& productKey,
                                              const std::optional<std::string>& ownerEmail,
                                              std::optional<UserId> owner) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  if (!model_.support().hasProduct(tenantKey, productKey))
    throw proto::ProductNotFoundException(tenantKey, productKey);
  // An email takes precedence over an owner id, and without either the calling administrator
  // becomes the owner. An email that resolves to nobody is an error and does not fall back to the
  // id.
  UserId chosen = user;
  if (ownerEmail) {
    const auto found = model_.userIdForEmail(*ownerEmail);
    if (!found) throw proto::OperatorEmailNotResolvedException(*ownerEmail);
    chosen = *found;
  } else if (owner) {
    // Having an email serves as the test that the account exists, here and when members are added.
    if (!model_.emailOf(*owner)) throw proto::PeerUnavailableException();
    chosen = *owner;
  }
  model_.support().provisionTeam(tenantKey, productKey, chosen);
}

void PlatformAdminModel::createProduct(UserId user, const std::string& tenantKey, const std::string& key,
                                       const std::string& name) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  requireKey(key);
  if (model_.support().hasProduct(tenantKey, key)) throw proto::ProductAlreadyExistsException(key);
  if (name.empty()) throw BadRequest("a product needs a display name");
  model_.support().addProduct(tenantKey, key, name);
}

void PlatformAdminModel::deleteProduct(UserId user, const std::string& tenantKey, const std::string& productKey) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  if (!model_.support().hasProduct(tenantKey, productKey))
    throw proto::ProductNotFoundException(tenantKey, productKey);
  // The figures are those given to setProductUse, not counted from real data, and a product
  // without an entry counts as unused. A single nonzero figure blocks the deletion.
  if (auto it = use_.find({tenantKey, productKey}); it != use_.end()) {
    const ProductUse& u = it->second;
    if (u.rooms || u.tickets || u.bots || u.identities || u.devices || u.webhooks)
      throw proto::ProductInUseException(productKey, u.rooms, u.tickets, u.bots, u.identities, u.devices, u.webhooks);
  }
  model_.support().removeProduct(tenantKey, productKey);
}

std::vector<proto::TeamView> PlatformAdminModel::listTeams(UserId user, const std::string& tenantKey) const {
  requireAdmin(user);
  (void)tenant(tenantKey);
  std::vector<proto::TeamView> out;
  for (const auto& t : teams_) {
    if (t.tenantKey != tenantKey) continue;
    proto::TeamView v;
    v.id = t.id;
    v.name = t.name;
    v.description = t.description;
    v.kind = proto::TeamKind::org;
    v.memberCount = static_cast<std::int64_t>(t.members.size());
    // The role is that of the calling administrator and stays unset when they are not in the team.
    if (std::find(t.members.begin(), t.members.end(), user) != t.members.end())
      v.myRole = proto::TeamMemberRole::member;
    out.push_back(std::move(v));
  }
  return out;
}

proto::TeamView PlatformAdminModel::createTeam(UserId user, const std::string& tenantKey, const std::string& name,
                                               const std::optional<std::string>& description) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  if (name.empty()) throw BadRequest("a team needs a name");
  for (const auto& t : teams_) {
    // Names are unique within one tenant and compared exactly, so "Sales" and "sales" can coexist,
    // as can "Sales" in two tenants.
    if (t.tenantKey == tenantKey && t.name == name) throw Conflict("TeamNameTaken: " + name);
  }
  // The values follow the field order of TeamRow; reordering its fields means changing this line
  // too.
  teams_.push_back({++nextId_, tenantKey, name, description, {}});
  proto::TeamView v;
  v.id = teams_.back().id;
  v.name = name;
  v.description = description;
  v.kind = proto::TeamKind::org;
  v.memberCount = 0;
  return v;
}

void PlatformAdminModel::deleteTeam(UserId user, const std::string& tenantKey, std::int64_t teamId) {
  requireAdmin(user);
  (void)team(tenantKey, teamId);
  // The id alone is enough: team() has already tied it to the tenant, and nextId_ never repeats.
  std::erase_if(teams_, [&](const TeamRow& t) { return t.id == teamId; });
}

std::vector<proto::TeamMemberView> PlatformAdminModel::listTeamMembers(UserId user, const std::string& tenantKey,
                                                                       std::int64_t teamId) const {
  requireAdmin(user);
  std::vector<proto::TeamMemberView> out;
  for (UserId m : team(tenantKey, teamId).members) {
    proto::TeamMemberView v;
    v.messengerUserId = m;
    const std::string name = model_.displayNameOf(m);
    if (!name.empty()) v.displayName = name;
    v.role = proto::TeamMemberRole::member;
    out.push_back(std::move(v));
  }
  return out;
}

void PlatformAdminModel::addTeamMember(UserId user, const std::string& tenantKey, std::int64_t teamId, UserId member) {
  requireAdmin(user);
  TeamRow& t = team(tenantKey, teamId);
  if (!model_.emailOf(member)) throw proto::PeerUnavailableException();
  // Comes before the limit check, so adding an existing member again succeeds quietly even when
  // the team is full.
  if (std::find(t.members.begin(), t.members.end(), member) != t.members.end()) return;
  // With the default limit of 50, a team of 49 takes one more and a team of 50 refuses. Lowering
  // the limit removes nobody, it only stops additions.
  if (t.members.size() >= teamMemberLimit_) throw Conflict("TeamFull: at most " + std::to_string(teamMemberLimit_));
  t.members.push_back(member);
}

void PlatformAdminModel::removeTeamMember(UserId user, const std::string& tenantKey, std::int64_t teamId,
                                          UserId member) {
  requireAdmin(user);
  // Removing someone who is not a member does nothing, but an unknown team still throws.
  std::erase(team(tenantKey, teamId).members, member);
}

std::vector<proto::TenantSupportMemberView> PlatformAdminModel::listTenantSupport(UserId user,
                                                                                  const std::string& tenantKey) const {
  requireAdmin(user);
  (void)tenant(tenantKey);
  return model_.support().tenantSupport(tenantKey);
}

void PlatformAdminModel::addTenantSupportMember(UserId user, const std::string& tenantKey, UserId member,
                                                std::optional<std::int64_t> tier) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  if (!model_.emailOf(member)) throw proto::PeerUnavailableException();
  // A repeated add returns without a change, so it can't be used to alter the tier: a member at
  // tier 1 added again with tier 2 stays at 1.
  for (const auto& m : model_.support().tenantSupport(tenantKey)) {
    if (m.messengerUserId == member) return;
  }
  model_.support().addTenantSupport(tenantKey, member, tier.value_or(1));
}

void PlatformAdminModel::removeTenantSupportMember(UserId user, const std::string& tenantKey, UserId member) {
  requireAdmin(user);
  (void)tenant(tenantKey);
  model_.support().removeTenantSupport(tenantKey, member);
}

// Also works on a tenant that is already enabled. The old secret then stops at once, along with
// one still in grace; use rotateSecret to give clients time to switch.
std::string PlatformAdminModel::enableAndGenerate(UserId user, const std::string& tenantKey) {
  requireAdmin(user);
  TenantRow& t = tenant(tenantKey);
  t.enabled = true;
  t.previousHash.reset();
  t.graceUntil.reset();
  std::string secret = issueSecret(t);
  audit(t, user, "enabled_and_generated", std::nullopt);
  return secret;
}

std::string PlatformAdminModel::rotateSecret(UserId user, const std::string& tenantKey,
                                             std::optional<std::int64_t> graceSeconds) {
  requireAdmin(user);
  TenantRow& t = tenant(tenantKey);
  // A rotation needs a current secret to replace; the first one comes from enableAndGenerate.
  if (!t.enabled || !t.secretHash) throw BadRequest("the issued-token mode is off");
  const std::int64_t grace = graceSeconds.value_or(0);
  // Both ends are allowed: 86400 passes and 86401 is refused. The bound also keeps the conversion
  // to microseconds below far from overflow.
  if (grace < 0 || grace > 24 * 3600) throw BadRequest("the grace is from 0 to 86400 seconds");
  // Cleared first, so at most two secrets work at a time: a second rotation during a grace drops
  // the oldest. With a grace of 0 the replaced secret stops immediately.
  t.previousHash.reset();
  t.graceUntil.reset();
  if (grace > 0) {
    // Must run before issueSecret, which overwrites secretHash with the new digest.
    t.previousHash = t.secretHash;
    t.graceUntil = proto::Timestamp::fromMicros(model_.now().micros + grace * 1'000'000, true);
  }
  std::string secret = issueSecret(t);
  // Whole minutes, rounded down: 10800 seconds is logged as 180 min and 90 seconds as 1 min.
  audit(t, user, "secret_rotated", "grace " + std::to_string(grace / 60) + " min");
  return secret;
}

// With both hashes gone, the old secret can't come back: turning the mode on again issues a new
// one. Disabling a tenant that is already off still writes an event.
void PlatformAdminModel::disable(UserId user, const std::string& tenantKey) {
  requireAdmin(user);
  TenantRow& t = tenant(tenantKey);
  t.enabled = false;
  t.secretHash.reset();
  t.previousHash.reset();
  t.graceUntil.reset();
  audit(t, user, "disabled", std::nullopt);
}

// audit_ is only appended to, so walking it backwards gives the newest first. The limit counts
// matching events only, so other tenants' entries don't use it up.
std::vector<proto::ConnectKeyAuditEvent> PlatformAdminModel::listAuditEvents(UserId user, const std::string& tenantKey,
                                                                             std::int64_t limit) const {
  requireAdmin(user);
  if (limit <= 0) throw BadRequest("limit must be positive");
  const TenantRow& t = tenant(tenantKey);
  std::vector<proto::ConnectKeyAuditEvent> out;
  // Newest first.
  for (auto it = audit_.rbegin(); it != audit_.rend() && static_cast<std::int64_t>(out.size()) < limit; ++it) {
    if (it->tenantId == t.id) out.push_back(*it);
  }
  return out;
}

// ---- controls

void PlatformAdminModel::setPlatformAdmin(UserId user, bool admin) {
  if (admin) {
    admins_.insert(user);
  } else {
    admins_.erase(user);
  }
}

// Does none of createTenant's checks, which is what lets the seed add a keyless record.
void PlatformAdminModel::addTenant(const std::string& key, const std::string& name) {
  TenantRow row;
  row.id = ++nextId_;
  row.key = key;
  row.name = name;
  tenants_.push_back(std::move(row));
}

// Replaces the whole record, so figures left out return to 0. Neither the tenant nor the product
// has to exist.
void PlatformAdminModel::setProductUse(const std::string& tenantKey, const std::string& productKey, ProductUse use) {
  use_[{tenantKey, productKey}] = use;
}

// An unknown tenant throws instead of giving false.
bool PlatformAdminModel::secretValid(const std::string& tenantKey, const std::string& secret) const {
  const TenantRow& t = tenant(tenantKey);
  if (!t.enabled) return false;
  const std::string digest = digestOf(secret);
  // An empty optional never equals a string, so a tenant without a secret matches nothing here or
  // in the grace test.
  if (t.secretHash == digest) return true;
  return t.previousHash == digest && t.graceUntil && t.graceUntil->micros > model_.now().micros;
}

// ---- demo

namespace {

// The four counts and the three key flags are neighbours of the same type, so a swapped pair
// compiles unnoticed: the counts go FCM, RuStore, VoIP, stale, and the flags FCM, RuStore, VoIP.
proto::ProductDeliveryHealth healthRow(std::string key, std::string name, std::string verdict,
                                       std::int64_t fcm, std::int64_t rustore, std::int64_t voip, std::int64_t stale,
                                       std::optional<proto::Timestamp> lastSeen, bool fcmKeys, bool rustoreKeys,
                                       bool voipKeys, std::string transport, bool transportKnown) {
  proto::ProductDeliveryHealth h;
  h.productExternalKey = std::move(key);
  h.productDisplayName = std::move(name);
  h.tenantExternalKey = std::string(kTenantKey);
  h.devicesFcm = fcm;
  h.devicesRustore = rustore;
  h.devicesVoip = voip;
  h.staleDevices = stale;
  h.lastSeenAt = lastSeen;
  h.hasFcmCredentials = fcmKeys;
  h.hasRustoreCredentials = rustoreKeys;
  h.hasVoipCredentials = voipKeys;
  h.verdict = std::move(verdict);
  h.deliveryTransport = std::move(transport);
  h.deliveryTransportKnown = transportKnown;
  return h;
}

}  // namespace

PlatformAdminDemo seedPlatformAdminDemo(Model& model, const DemoSeed& seed) {
  PlatformAdminDemo demo;
  PlatformAdminModel& admin = model.platformAdmin();
  const UserId me = seed.demo.userId;
  const std::string kiv(kTenantKey);
  // Has to come first: the secret and team calls below are made as this user and would throw
  // Forbidden.
  admin.setPlatformAdmin(me);
  admin.addTenant(demo.graceTenant, "Partner Ltd");
  admin.addTenant("", "");
  (void)admin.enableAndGenerate(me, kiv);
  (void)admin.enableAndGenerate(me, demo.graceTenant);
  (void)admin.rotateSecret(me, demo.graceTenant, 3 * 3600);
  admin.setProductUse(kiv, demo.busyProduct, {.rooms = 2, .tickets = 0, .bots = 1, .devices = 5});

  // With fewer than three contacts the demo user stands in. addTeamMember ignores the repeats, so
  // without contacts Engineering simply has one member.
  const auto contact = [&](std::size_t i) { return seed.contacts.size() > i ? seed.contacts[i].userId : me; };
  const auto engineering = admin.createTeam(me, kiv, "Engineering", "Developers and QA");
  admin.addTeamMember(me, kiv, engineering.id, me);
  admin.addTeamMember(me, kiv, engineering.id, contact(0));
  admin.addTeamMember(me, kiv, engineering.id, contact(1));
  const auto sales = admin.createTeam(me, kiv, "Sales", std::nullopt);
  admin.addTeamMember(me, kiv, sales.id, contact(2));
  (void)admin.createTeam(me, kiv, "Newcomers", "Everyone hired this quarter");

  // Read once, so all the rows measure their age from the same moment.
  const std::int64_t now = model.now().micros;
  const auto ago = [now](std::int64_t minutes) {
    // Minutes to microseconds: ago(95) is 1 hour 35 minutes back, and ago(60 * 24 * 40) is 40
    // days.
    return std::optional<proto::Timestamp>(proto::Timestamp::fromMicros(now - minutes * 60'000'000, true));
  };
  admin.addDeliveryHealth(healthRow("quorvale", "Quorvale", "ok", 1240, 310, 86, 0, ago(3), true, true, true, "push", true));
  admin.addDeliveryHealth(healthRow("acme", "Acme Store", "noDevices", 0, 0, 0, 0, std::nullopt, true, false, false, "push", true));
  admin.addDeliveryHealth(healthRow("helpdesk", "Helpdesk", "noCredentials", 42, 7, 0, 3, ago(95), false, false, false, "push", true));
  admin.addDeliveryHealth(healthRow("orbit", "Orbit CRM", "stale", 12, 0, 0, 12, ago(60 * 24 * 40), true, false, false, "push", true));
  admin.addDeliveryHealth(healthRow("shared", "Shared Portal", "throttled", 5, 1, 0, 1, ago(20), true, true, false, "pigeon", false));
  return demo;
}

}  // namespace kiv::testserver
