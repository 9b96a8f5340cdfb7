/*
 * Keeps the webhooks and bots of a test server's rooms, and acts on the main model to create their
 * posting users, join them to rooms and post as them. Calls made on behalf of a user pass a role
 * check on the room before they read or change anything. Credentials are generated here and handed
 * out in the result of a create or rotate call. Tokens are then kept as digests only, and the
 * control methods at the end let tests check whether a credential still works, without any role
 * check.
 */
#include "testserver/integration_model.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

namespace kiv::testserver {

namespace {

std::string freshSecret(const char* prefix) {
  // 24 bytes encode to exactly 32 base64 characters, in the alphabet that needs no escaping in
  // URLs.
  QByteArray bytes(24, Qt::Uninitialized);
  for (auto& b : bytes) b = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return prefix + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                      .toStdString();
}

std::string secretDigest(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string requireIntegrationName(const std::string& name) {
  const QString trimmed = QString::fromStdString(name).trimmed();
  // Checked after trimming, so a name of blanks is refused like an empty one.
  if (trimmed.isEmpty()) throw BadRequest("an integration needs a name");
  return trimmed.toStdString();
}

}  // namespace

IntegrationModel& Model::integrations() {
  // Created on first use and kept, so all callers share the same state. It holds a reference to
  // this model, which therefore has to stay in place while the object is used.
  if (!integrations_) integrations_ = std::make_shared<IntegrationModel>(*this);
  return *integrations_;
}

IntegrationModel::IntegrationModel(Model& model) : model_(model) {}

void IntegrationModel::requireManager(UserId user, std::int64_t roomId) const {
  // Comes before the role check, so a missing room is reported as unavailable and not as a lack of
  // rights.
  if (!model_.roomExists(roomId)) throw proto::RoomUnavailableException();
  const auto role = model_.roleOf(roomId, user);
  if (role != proto::RoomMemberRole::owner && role != proto::RoomMemberRole::admin)
    throw proto::InsufficientPowerException();
}

proto::IncomingWebhook& IntegrationModel::webhook(UserId user, std::int64_t id) {
  auto it = webhooks_.find(id);
  // An unknown id reads like a room the caller cannot manage: ids reveal nothing.
  if (it == webhooks_.end()) throw proto::InsufficientPowerException();
  requireManager(user, it->second.roomId);
  return it->second;
}

IntegrationModel::BotRow& IntegrationModel::bot(UserId user, std::int64_t botId) {
  auto it = bots_.find(botId);
  // Unlike webhook(), an unknown id has an error of its own here.
  if (it == bots_.end()) throw proto::BotNotFoundException(botId);
  // The room id is optional in the type, but createBot() fills it for every stored row.
  requireManager(user, *it->second.subscription.roomId);
  return it->second;
}

// ---- incomingWebhook

std::vector<proto::IncomingWebhook> IntegrationModel::listWebhooks(UserId user,
                                                                   std::int64_t roomId) const {
  requireManager(user, roomId);
  std::vector<proto::IncomingWebhook> out;
  for (const auto& [id, hook] : webhooks_)
    if (hook.roomId == roomId) out.push_back(hook);
  return out;
}

// Replaces the digest, which ends the previous token at once. The plain token exists only in the
// returned value, so a caller who loses it has to rotate. The hook must be the stored one, or the
// new digest would be lost with the copy.
proto::IncomingWebhookCreated IntegrationModel::issueToken(proto::IncomingWebhook& hook) {
  const std::string token = freshSecret("kivhook_");
  hook.tokenHash = secretDigest(token);
  return proto::IncomingWebhookCreated{.webhook = hook, .token = token};
}

proto::IncomingWebhookCreated IntegrationModel::createWebhook(UserId user, std::int64_t roomId,
                                                              const std::string& name) {
  requireManager(user, roomId);
  // Validated before the posting user is created, so a refused name leaves no stray user or member
  // behind.
  const std::string clean = requireIntegrationName(name);
  proto::IncomingWebhook hook;
  hook.id = nextId_++;
  hook.tenantId = 1;
  hook.roomId = roomId;
  hook.botMessengerUserId = model_.addBotUser(clean, proto::ParticipantKind::integration);
  model_.addRoomMember(roomId, hook.botMessengerUserId);
  hook.name = clean;
  hook.createdBy = user;
  hook.createdAt = model_.now();
  auto& stored = webhooks_.emplace(*hook.id, hook).first->second;
  return issueToken(stored);
}

proto::IncomingWebhookCreated IntegrationModel::rotateToken(UserId user, std::int64_t id) {
  return issueToken(webhook(user, id));
}

proto::IncomingWebhook IntegrationModel::setEnabled(UserId user, std::int64_t id, bool enabled) {
  auto& hook = webhook(user, id);
  hook.enabled = enabled;
  return hook;
}

void IntegrationModel::deleteWebhook(UserId user, std::int64_t id) {
  auto& hook = webhook(user, id);
  // Copied out first, because erasing the row leaves the hook reference dangling.
  const auto roomId = hook.roomId;
  const auto poster = hook.botMessengerUserId;
  webhooks_.erase(id);
  model_.removeRoomMember(roomId, poster);
}

void IntegrationModel::testPost(UserId user, std::int64_t id) {
  // Called for its checks alone: post() does not ask who is calling.
  webhook(user, id);
  post(id, kTestPostBody);
}

void IntegrationModel::post(std::int64_t webhookId, const std::string& body) {
  // An unknown id makes at() throw. The time and count below change only once the message has been
  // posted, so a throwing postMessage() leaves them as they were.
  auto& hook = webhooks_.at(webhookId);
  model_.postMessage(hook.roomId, hook.botMessengerUserId, body);
  hook.lastPostedAt = model_.now();
  hook.postCount += 1;
}

// ---- botIntegration

std::vector<proto::BotIntegrationView> IntegrationModel::listBots(UserId user,
                                                                  std::int64_t roomId) const {
  requireManager(user, roomId);
  std::vector<proto::BotIntegrationView> out;
  for (const auto& [id, row] : bots_) {
    if (row.subscription.roomId != roomId) continue;
    proto::BotIntegrationView v;
    v.botId = id;
    v.botMessengerUserId = row.bot.messengerUserId;
    v.name = row.bot.name;
    // The bot and its subscription have separate switches, and both are reported because
    // setSubscriptionEnabled() can make them differ.
    v.botEnabled = row.bot.enabled;
    v.webhookUrl = row.subscription.url;
    v.eventTypes = row.subscription.eventTypes;
    v.subscriptionEnabled = row.subscription.enabled;
    v.subscriptionFailureCount = row.subscription.failureCount;
    v.lastSuccessAt = row.subscription.lastSuccessAt;
    v.createdAt = row.bot.createdAt;
    out.push_back(std::move(v));
  }
  return out;
}

// Renews the access token and the signing secret together, so both old values stop working. The
// row keeps the token as a digest but the secret as plain text, which secretLive() compares
// directly. The plain token goes into the returned copy, not into the stored bot.
proto::BotIntegrationCreated IntegrationModel::issueCredentials(BotRow& row) {
  const std::string token = freshSecret("kivbot_");
  row.tokenHash = secretDigest(token);
  row.secret = freshSecret("whsec_");
  proto::BotIntegrationCreated out;
  out.bot = row.bot;
  out.bot.accessToken = token;
  out.subscription = row.subscription;
  out.subscription.secret = row.secret;
  out.apiBase = kApiBase;
  return out;
}

proto::BotIntegrationCreated IntegrationModel::createBot(UserId user, std::int64_t roomId,
                                                         const std::string& name,
                                                         const std::string& webhookUrl,
                                                         const std::string& eventTypes) {
  requireManager(user, roomId);
  const std::string clean = requireIntegrationName(name);
  const QString url = QString::fromStdString(webhookUrl).trimmed();
  if (!url.startsWith(QLatin1String("https://")) || url.size() <= 8)
    throw proto::WebhookSubscriptionException("invalid_url");
  // Webhooks, bots and subscriptions draw from one counter: if the bot gets 5, its subscription
  // gets 6.
  const std::int64_t id = nextId_++;
  BotRow row;
  row.bot.id = id;
  row.bot.messengerUserId = model_.addBotUser(clean, proto::ParticipantKind::integration);
  row.bot.tenantId = 1;
  row.bot.name = clean;
  row.bot.ownerEmail = model_.emailOf(user).value_or("");
  row.bot.capabilities = "send_messages,webhook_target";
  row.bot.enabled = true;
  row.bot.readMode = "read_all";
  row.bot.createdAt = model_.now();
  row.subscription.id = nextId_++;
  row.subscription.tenantId = 1;
  row.subscription.url = url.toStdString();
  row.subscription.eventTypes = eventTypes;
  row.subscription.roomId = roomId;
  row.subscription.botId = id;
  row.subscription.createdAt = model_.now();
  // The local row is moved from here, so everything after this uses the stored one.
  auto& stored = bots_.emplace(id, std::move(row)).first->second;
  model_.addRoomMember(roomId, stored.bot.messengerUserId);
  return issueCredentials(stored);
}

proto::BotIntegrationCreated IntegrationModel::rotateSecret(UserId user, std::int64_t botId) {
  return issueCredentials(bot(user, botId));
}

void IntegrationModel::setBotEnabled(UserId user, std::int64_t botId, bool enabled) {
  auto& row = bot(user, botId);
  // Switches both sides together, which also ends any difference left by setSubscriptionEnabled().
  row.bot.enabled = enabled;
  row.subscription.enabled = enabled;
}

void IntegrationModel::deleteBot(UserId user, std::int64_t botId) {
  auto& row = bot(user, botId);
  // The room and member ids are needed after the row is gone, so they are copied before the erase.
  const auto roomId = *row.subscription.roomId;
  const auto member = row.bot.messengerUserId;
  bots_.erase(botId);
  model_.removeRoomMember(roomId, member);
}

// ---- controls

bool IntegrationModel::tokenLive(std::int64_t webhookId, const std::string& token) const {
  auto it = webhooks_.find(webhookId);
  // Only the digest is stored, so the offered token is hashed the same way before comparing. A
  // deleted webhook or a rotated token gives false.
  return it != webhooks_.end() && it->second.tokenHash == secretDigest(token);
}

bool IntegrationModel::botTokenLive(std::int64_t botId, const std::string& token) const {
  auto it = bots_.find(botId);
  return it != bots_.end() && it->second.tokenHash == secretDigest(token);
}

bool IntegrationModel::secretLive(std::int64_t botId, const std::string& secret) const {
  auto it = bots_.find(botId);
  return it != bots_.end() && it->second.secret == secret;
}

void IntegrationModel::setSubscriptionEnabled(std::int64_t botId, bool enabled) {
  bots_.at(botId).subscription.enabled = enabled;
}

std::optional<std::int64_t> IntegrationModel::webhookIdByName(std::int64_t roomId,
                                                              const std::string& name) const {
  // Names need not be unique within a room; the first match in map order wins. Stored names are
  // trimmed, so one passed with outer blanks finds nothing.
  for (const auto& [id, hook] : webhooks_)
    if (hook.roomId == roomId && hook.name == name) return id;
  return std::nullopt;
}

}  // namespace kiv::testserver
