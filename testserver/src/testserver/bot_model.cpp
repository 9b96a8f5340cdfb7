#include "testserver/bot_model.h"

#include <algorithm>

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

namespace kiv::testserver {

namespace {

const std::set<std::string> kCapabilities = {"read_only", "send_messages", "manage_room",
                                             "webhook_target"};

std::string newBotToken() {
  QByteArray bytes(24, Qt::Uninitialized);
  for (auto& b : bytes) b = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return "kivbot_" + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                         .toStdString();
}

std::string botTokenHash(const std::string& token) {
  return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

void requireCapabilities(const std::string& capabilities) {
  if (capabilities.empty()) throw BadRequest("a bot needs at least one capability");
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = capabilities.find(',', start);
    const std::string id = capabilities.substr(start, comma - start);
    if (!kCapabilities.count(id)) throw BadRequest("unknown capability: " + id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void requireReadMode(const std::string& readMode) {
  if (readMode != "read_all" && readMode != "read_addressed")
    throw BadRequest("unknown read mode: " + readMode);
}

std::string requireName(const std::string& name) {
  const QString trimmed = QString::fromStdString(name).trimmed();
  if (trimmed.isEmpty()) throw BadRequest("a bot needs a name");
  return trimmed.toStdString();
}

// The commands a bot declared, as the catalog hands them out: a malformed or non-array text
// declares none, elements without a command are skipped.
std::vector<proto::BotCommand> declaredCommands(const std::optional<std::string>& text) {
  std::vector<proto::BotCommand> out;
  if (!text) return out;
  const proto::Json json = proto::Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return out;
  for (const auto& e : json) {
    if (!e.is_object()) continue;
    auto c = e.find("command");
    if (c == e.end() || !c->is_string() || c->get<std::string>().empty()) continue;
    auto d = e.find("description");
    out.push_back(proto::BotCommand{
        .command = c->get<std::string>(),
        .description = d != e.end() && d->is_string() ? d->get<std::string>() : std::string()});
  }
  return out;
}

}  // namespace

// ---- the Model's side

BotModel& Model::bots() {
  if (!bots_) bots_ = std::make_shared<BotModel>(*this);
  return *bots_;
}

UserId Model::addBotUser(const std::string& name, proto::ParticipantKind kind) {
  User u;
  u.id = nextId();
  u.username = "bot" + std::to_string(u.id);
  u.displayName = name;
  u.matrixUserId = "@" + u.username + ":kiv.local";
  u.kind = kind;
  const UserId id = u.id;
  users_.emplace(id, std::move(u));
  userByUsername_.emplace(users_.at(id).username, id);
  return id;
}

void Model::addRoomMember(std::int64_t roomId, UserId userId) {
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) throw proto::RoomUnavailableException();
  Room& room = it->second;
  if (memberOf(room, userId)) return;
  room.banned.erase(userId);
  room.members.push_back(Member{userId, proto::RoomMemberRole::member});
  proto::MessengerEvent e = roomEvent(proto::MessengerEventType::membershipJoined, room);
  e.membershipMessengerUserId = userId;
  e.membershipMatrixUserId = user(userId).matrixUserId;
  publishToMembers(room, e);
}

void Model::removeRoomMember(std::int64_t roomId, UserId userId) {
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) throw proto::RoomUnavailableException();
  if (!memberOf(it->second, userId)) return;
  removeMember(it->second, userId, proto::MessengerEventType::membershipRemoved);
}

std::vector<std::int64_t> Model::roomIdsOf(UserId userId) const {
  std::vector<std::int64_t> out;
  for (const auto& [id, room] : rooms_)
    if (memberOf(room, userId)) out.push_back(id);
  return out;
}

std::vector<std::int64_t> Model::allRoomIds() const {
  std::vector<std::int64_t> out;
  for (const auto& [id, room] : rooms_) out.push_back(id);
  return out;
}

proto::RoomSummary Model::roomSummaryFor(std::int64_t roomId, UserId viewer) const {
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) throw proto::RoomUnavailableException();
  return summary(it->second, viewer);
}

std::optional<std::string> Model::emailOf(UserId userId) const {
  for (const auto& [id, a] : accounts_)
    if (a.user == userId && !a.deleted) return a.email;
  return std::nullopt;
}

std::string Model::displayNameOf(UserId userId) const { return user(userId).displayName; }

// ---- the bots

BotModel::BotModel(Model& model) : model_(model) {}

BotModel::Row& BotModel::anyRow(std::int64_t botId) {
  auto it = bots_.find(botId);
  if (it == bots_.end()) throw proto::BotNotFoundException(botId);
  return it->second;
}

const BotModel::Row& BotModel::anyRow(std::int64_t botId) const {
  auto it = bots_.find(botId);
  if (it == bots_.end()) throw proto::BotNotFoundException(botId);
  return it->second;
}

BotModel::Row& BotModel::ownRow(UserId user, std::int64_t botId) {
  Row& row = anyRow(botId);
  if (row.owner != user) throw proto::BotNotFoundException(botId);
  return row;
}

const BotModel::Row& BotModel::ownRow(UserId user, std::int64_t botId) const {
  const Row& row = anyRow(botId);
  if (row.owner != user) throw proto::BotNotFoundException(botId);
  return row;
}

void BotModel::requireAdmin(UserId user) const {
  if (!isBotAdmin(user)) throw Forbidden("not a bot administrator");
}

std::int64_t BotModel::ownedCount(UserId user) const {
  return std::count_if(bots_.begin(), bots_.end(),
                       [user](const auto& b) { return b.second.owner == user; });
}

std::int64_t BotModel::makeBot(UserId owner, const std::string& name,
                               const std::string& capabilities, bool discoverable,
                               const std::optional<std::string>& readMode) {
  const std::int64_t id = 5000 + static_cast<std::int64_t>(bots_.size()) + 1;
  Row row;
  row.owner = owner;
  row.bot.id = id;
  row.bot.messengerUserId = model_.addBotUser(name);
  row.bot.tenantId = 1;
  row.bot.name = name;
  row.bot.ownerEmail = model_.emailOf(owner).value_or("");
  row.bot.accessToken = kCanaryToken;
  row.bot.capabilities = capabilities;
  row.bot.enabled = true;
  row.bot.readMode = readMode;
  row.bot.discoverable = discoverable;
  row.bot.createdAt = model_.now();
  bots_.emplace(id, std::move(row));
  return id;
}

std::string BotModel::issueToken(Row& row) {
  std::string token = newBotToken();
  tokenHashes_[*row.bot.id] = botTokenHash(token);
  ++tokensIssued_;
  return token;
}

bool BotModel::tokenMatches(std::int64_t botId, const std::string& token) const {
  auto it = tokenHashes_.find(botId);
  return it != tokenHashes_.end() && it->second == botTokenHash(token);
}

proto::Bot BotModel::shown(const Row& row) const {
  proto::Bot b = row.bot;
  b.accessToken = kCanaryToken;
  return b;
}

proto::Bot BotModel::withToken(Row& row) {
  proto::Bot b = row.bot;
  b.accessToken = issueToken(row);
  return b;
}

UserId BotModel::botUserOf(std::int64_t botId) const { return anyRow(botId).bot.messengerUserId; }

void BotModel::audit(Row& row, const std::string& action, std::optional<UserId> actor,
                     std::optional<std::string> details) {
  proto::BotAuditEvent e;
  e.id = nextAudit_++;
  e.botId = *row.bot.id;
  e.action = action;
  if (actor) {
    e.actorMessengerUserId = *actor;
    e.actorEmail = model_.emailOf(*actor);
  }
  e.details = std::move(details);
  e.createdAt = model_.now();
  row.audit.push_back(std::move(e));
}

std::vector<proto::BotAuditEvent> BotModel::lastEvents(const Row& row, std::int64_t limit) const {
  if (limit <= 0) throw BadRequest("limit must be positive");
  std::vector<proto::BotAuditEvent> out(row.audit.rbegin(), row.audit.rend());  // newest first
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

proto::Bot BotModel::setEnabled(Row& row, UserId actor, bool enabled) {
  if (row.bot.enabled != enabled) {
    row.bot.enabled = enabled;
    audit(row, enabled ? "enabled" : "disabled", actor);
  }
  return shown(row);
}

proto::Bot BotModel::setDiscoverable(Row& row, UserId actor, bool discoverable) {
  if (row.bot.discoverable != discoverable) {
    row.bot.discoverable = discoverable;
    audit(row, discoverable ? "discoverable_enabled" : "discoverable_disabled", actor);
  }
  return shown(row);
}

proto::BotReadModeResult BotModel::setReadMode(Row& row, UserId actor, const std::string& mode) {
  requireReadMode(mode);
  row.bot.readMode = mode;
  audit(row, "read_mode_set", actor, mode);
  return proto::BotReadModeResult{.bot = shown(row), .unboundSubscriptionCount = row.unbound};
}

bool BotModel::inRoom(const Row& row, std::int64_t roomId) const {
  return model_.roleOf(roomId, row.bot.messengerUserId).has_value();
}

void BotModel::join(Row& row, UserId actor, std::int64_t roomId) {
  if (!model_.roomExists(roomId)) throw proto::RoomUnavailableException();
  if (inRoom(row, roomId)) return;
  model_.addRoomMember(roomId, row.bot.messengerUserId);
  audit(row, "added_to_room", actor, "room " + std::to_string(roomId));
}

void BotModel::leave(Row& row, UserId actor, std::int64_t roomId) {
  if (!inRoom(row, roomId)) throw proto::RoomUnavailableException();
  model_.removeRoomMember(roomId, row.bot.messengerUserId);
  audit(row, "removed_from_room", actor, "room " + std::to_string(roomId));
}

// ---- myBots

std::vector<proto::Bot> BotModel::listOwn(UserId user) const {
  std::vector<proto::Bot> out;
  for (const auto& [id, row] : bots_)
    if (row.owner == user) out.push_back(shown(row));
  return out;
}

proto::Bot BotModel::create(UserId user, const std::string& name, const std::string& capabilities,
                            bool discoverable, const std::string& readMode) {
  const std::string clean = requireName(name);
  requireCapabilities(capabilities);
  requireReadMode(readMode);
  auto limit = limits_.count(user) ? limits_.at(user) : kDefaultBotLimit;
  if (ownedCount(user) >= limit) throw proto::BotLimitExceededException(limit);
  Row& row = bots_.at(makeBot(user, clean, capabilities, discoverable, readMode));
  audit(row, "created", user);
  return withToken(row);
}

proto::Bot BotModel::rotateOwn(UserId user, std::int64_t botId) {
  Row& row = ownRow(user, botId);
  audit(row, "token_rotated", user);
  return withToken(row);
}

proto::Bot BotModel::setEnabledOwn(UserId user, std::int64_t botId, bool enabled) {
  return setEnabled(ownRow(user, botId), user, enabled);
}

proto::Bot BotModel::setDiscoverableOwn(UserId user, std::int64_t botId, bool discoverable) {
  return setDiscoverable(ownRow(user, botId), user, discoverable);
}

proto::BotReadModeResult BotModel::setReadModeOwn(UserId user, std::int64_t botId,
                                                  const std::string& readMode) {
  return setReadMode(ownRow(user, botId), user, readMode);
}

proto::Bot BotModel::setDescriptionOwn(UserId user, std::int64_t botId,
                                       const std::string& description) {
  if (QString::fromStdString(description).size() > 512)
    throw BadRequest("a description holds at most 512 characters");
  Row& row = ownRow(user, botId);
  row.bot.description = description;
  audit(row, "description_set", user);
  return shown(row);
}

std::vector<proto::RoomSummary> BotModel::listRoomsOwn(UserId user, std::int64_t botId) const {
  const Row& row = ownRow(user, botId);
  std::vector<proto::RoomSummary> out;
  for (auto id : model_.roomIdsOf(row.bot.messengerUserId))
    out.push_back(model_.roomSummaryFor(id, row.bot.messengerUserId));
  return out;
}

void BotModel::removeFromRoomOwn(UserId user, std::int64_t botId, std::int64_t roomId) {
  leave(ownRow(user, botId), user, roomId);
}

std::vector<proto::BotAuditEvent> BotModel::auditOwn(UserId user, std::int64_t botId,
                                                     std::int64_t limit) const {
  return lastEvents(ownRow(user, botId), limit);
}

// ---- botAdmin

std::vector<proto::Bot> BotModel::listBots(UserId user, const std::string& tenantKey) const {
  requireAdmin(user);
  std::vector<proto::Bot> out;
  if (tenantKey != kTenantKey) return out;
  for (const auto& [id, row] : bots_) out.push_back(shown(row));
  return out;
}

proto::Bot BotModel::createBot(UserId user, const std::string& tenantKey,
                               const std::optional<std::string>& productKey,
                               const std::string& name, const std::string& ownerEmail,
                               const std::string& capabilities, bool discoverable,
                               const std::string& readMode) {
  requireAdmin(user);
  if (tenantKey != kTenantKey) throw proto::TenantNotFoundException(tenantKey);
  if (productKey) throw BadRequest("bots of a product are not served here");
  const std::string clean = requireName(name);
  requireCapabilities(capabilities);
  requireReadMode(readMode);
  const auto owner = model_.userIdForEmail(QString::fromStdString(ownerEmail).trimmed().toStdString());
  if (!owner) throw BadRequest("no account with this e-mail");
  auto limit = limits_.count(*owner) ? limits_.at(*owner) : kDefaultBotLimit;
  if (ownedCount(*owner) >= limit) throw proto::BotLimitExceededException(limit);
  Row& row = bots_.at(makeBot(*owner, clean, capabilities, discoverable, readMode));
  audit(row, "created", user);
  return withToken(row);
}

proto::Bot BotModel::rotateAny(UserId user, std::int64_t botId) {
  requireAdmin(user);
  Row& row = anyRow(botId);
  audit(row, "token_rotated", user);
  return withToken(row);
}

proto::Bot BotModel::setEnabledAny(UserId user, std::int64_t botId, bool enabled) {
  requireAdmin(user);
  return setEnabled(anyRow(botId), user, enabled);
}

proto::BotReadModeResult BotModel::setReadModeAny(UserId user, std::int64_t botId,
                                                  const std::string& readMode) {
  requireAdmin(user);
  return setReadMode(anyRow(botId), user, readMode);
}

void BotModel::addToRoomAny(UserId user, std::int64_t botId, std::int64_t roomId) {
  requireAdmin(user);
  join(anyRow(botId), user, roomId);
}

std::vector<proto::BotAuditEvent> BotModel::auditAny(UserId user, std::int64_t botId,
                                                     std::int64_t limit) const {
  requireAdmin(user);
  return lastEvents(anyRow(botId), limit);
}

proto::Bot BotModel::setDiscoverableAny(UserId user, std::int64_t botId, bool discoverable) {
  requireAdmin(user);
  return setDiscoverable(anyRow(botId), user, discoverable);
}

std::vector<proto::RoomSummary> BotModel::listAllRooms(UserId user, std::int64_t limit) const {
  requireAdmin(user);
  if (limit <= 0) throw BadRequest("limit must be positive");
  std::vector<proto::RoomSummary> out;
  for (auto id : model_.allRoomIds()) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(model_.roomSummaryFor(id, user));
  }
  return out;
}

std::vector<std::int64_t> BotModel::listBotRoomIds(UserId user, std::int64_t botId) const {
  requireAdmin(user);
  return model_.roomIdsOf(anyRow(botId).bot.messengerUserId);
}

// ---- botCatalog

std::vector<std::int64_t> BotModel::adminRoomIds(UserId user) const {
  std::vector<std::int64_t> out;
  for (auto id : model_.roomIdsOf(user)) {
    const auto role = model_.roleOf(id, user);
    if (role == proto::RoomMemberRole::owner || role == proto::RoomMemberRole::admin)
      out.push_back(id);
  }
  return out;
}

proto::AvailableBot BotModel::available(const Row& row, std::optional<std::int64_t> roomId) const {
  proto::AvailableBot a;
  a.botId = *row.bot.id;
  a.messengerUserId = row.bot.messengerUserId;
  a.name = row.bot.name;
  a.description = row.bot.description;
  a.ownerEmail = row.bot.ownerEmail;
  a.ownerDisplayName = model_.displayNameOf(row.owner);
  a.commands = declaredCommands(row.bot.commandsJson);
  a.readMode = row.bot.readMode.value_or("read_all");
  a.discoverable = row.bot.discoverable;
  a.inRoom = roomId && inRoom(row, *roomId);
  return a;
}

std::vector<proto::AvailableBot> BotModel::listAvailable(UserId user,
                                                         std::optional<std::int64_t> roomId) const {
  // Membership of a room the caller is not in stays hidden.
  if (roomId && !model_.roleOf(*roomId, user)) roomId.reset();
  std::vector<proto::AvailableBot> out;
  for (const auto& [id, row] : bots_)
    if (row.bot.discoverable && row.bot.enabled) out.push_back(available(row, roomId));
  return out;
}

std::optional<proto::AvailableBot> BotModel::card(UserId user, UserId botUser,
                                                  std::optional<std::int64_t> roomId) const {
  if (roomId && !model_.roleOf(*roomId, user)) roomId.reset();
  for (const auto& [id, row] : bots_) {
    if (row.bot.messengerUserId != botUser) continue;
    bool shares = false;
    for (auto room : model_.roomIdsOf(user)) shares = shares || inRoom(row, room);
    if (!row.bot.discoverable && !shares && row.owner != user) return std::nullopt;
    return available(row, roomId);
  }
  return std::nullopt;
}

std::vector<proto::RoomSummary> BotModel::listMyAdminRooms(UserId user, std::int64_t limit) const {
  if (limit <= 0) throw BadRequest("limit must be positive");
  std::vector<proto::RoomSummary> out;
  for (auto id : adminRoomIds(user)) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(model_.roomSummaryFor(id, user));
  }
  return out;
}

void BotModel::addToMyRoom(UserId user, std::int64_t botId, std::int64_t roomId) {
  const auto rooms = adminRoomIds(user);
  if (std::find(rooms.begin(), rooms.end(), roomId) == rooms.end())
    throw proto::InsufficientPowerException();
  Row& row = anyRow(botId);
  if (!row.bot.discoverable && row.owner != user) throw proto::BotNotFoundException(botId);
  join(row, user, roomId);
}

void BotModel::removeFromMyRoom(UserId user, std::int64_t botId, std::int64_t roomId) {
  const auto rooms = adminRoomIds(user);
  if (std::find(rooms.begin(), rooms.end(), roomId) == rooms.end())
    throw proto::InsufficientPowerException();
  leave(anyRow(botId), user, roomId);
}

// ---- controls

void BotModel::setBotAdmin(UserId user, bool admin) {
  if (admin)
    admins_.insert(user);
  else
    admins_.erase(user);
}

void BotModel::setUnboundSubscriptions(std::int64_t botId, std::int64_t count) {
  anyRow(botId).unbound = count;
}

void BotModel::setCommandsJson(std::int64_t botId, std::optional<std::string> commandsJson) {
  anyRow(botId).bot.commandsJson = std::move(commandsJson);
}

std::int64_t BotModel::seedBot(const SeedInput& in) {
  const std::int64_t id = makeBot(in.owner, in.name, in.capabilities, in.discoverable, in.readMode);
  Row& row = bots_.at(id);
  row.bot.description = in.description;
  row.bot.commandsJson = in.commandsJson;
  row.bot.enabled = in.enabled;
  return id;
}

void BotModel::recordDenied(std::int64_t botId, const std::string& details) {
  audit(anyRow(botId), "capability_denied", std::nullopt, details);
}

}  // namespace kiv::testserver
