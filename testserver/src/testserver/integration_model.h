#pragma once
// The test server's room integrations: incoming webhooks ("incomingWebhook") and webhook bots
// ("botIntegration").
//
// Rights: only the room's owner and admins call either endpoint (InsufficientPowerException for
// everyone else, also for ids of rooms they cannot manage). Webhook tokens are kept only as
// SHA-256 digests: the plain token appears only in the answers of createWebhook and rotateToken,
// so rotation kills the old one. A webhook posts as its own participant of kind integration. A
// webhook bot is a participant of kind integration with a bot token and a subscription secret,
// both handed out only by createBotIntegration and rotateWebhookSecret.
//
//   auto& hooks = server.model().integrations();
//   bool live = hooks.tokenLive(webhookId, token);
//   hooks.setSubscriptionEnabled(botId, false);   // the delivery side gave up on its own
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/all.h"
#include "testserver/model.h"

namespace kiv::testserver {

class IntegrationModel {
 public:
  explicit IntegrationModel(Model& model);

  static constexpr const char* kApiBase = "https://bots.kiv.local/api/";
  static constexpr const char* kTestPostBody = "Test post from the integrations page";

  // ---- incomingWebhook (the caller first)
  std::vector<proto::IncomingWebhook> listWebhooks(UserId user, std::int64_t roomId) const;
  proto::IncomingWebhookCreated createWebhook(UserId user, std::int64_t roomId,
                                              const std::string& name);
  proto::IncomingWebhookCreated rotateToken(UserId user, std::int64_t id);
  proto::IncomingWebhook setEnabled(UserId user, std::int64_t id, bool enabled);
  void deleteWebhook(UserId user, std::int64_t id);
  void testPost(UserId user, std::int64_t id);

  // ---- botIntegration
  std::vector<proto::BotIntegrationView> listBots(UserId user, std::int64_t roomId) const;
  proto::BotIntegrationCreated createBot(UserId user, std::int64_t roomId, const std::string& name,
                                         const std::string& webhookUrl,
                                         const std::string& eventTypes);
  proto::BotIntegrationCreated rotateSecret(UserId user, std::int64_t botId);
  void setBotEnabled(UserId user, std::int64_t botId, bool enabled);
  void deleteBot(UserId user, std::int64_t botId);

  // ---- controls (tests, demo seed)
  bool tokenLive(std::int64_t webhookId, const std::string& token) const;
  bool botTokenLive(std::int64_t botId, const std::string& token) const;
  bool secretLive(std::int64_t botId, const std::string& secret) const;
  void setSubscriptionEnabled(std::int64_t botId, bool enabled);
  // A post through the webhook's URL, as an outside program makes it.
  void post(std::int64_t webhookId, const std::string& body);
  std::optional<std::int64_t> webhookIdByName(std::int64_t roomId, const std::string& name) const;

 private:
  struct BotRow {
    proto::Bot bot;
    proto::WebhookSubscription subscription;
    std::string tokenHash;
    std::string secret;
  };

  void requireManager(UserId user, std::int64_t roomId) const;
  proto::IncomingWebhook& webhook(UserId user, std::int64_t id);
  BotRow& bot(UserId user, std::int64_t botId);
  proto::IncomingWebhookCreated issueToken(proto::IncomingWebhook& hook);
  proto::BotIntegrationCreated issueCredentials(BotRow& row);

  Model& model_;
  std::int64_t nextId_ = 7001;
  std::map<std::int64_t, proto::IncomingWebhook> webhooks_;
  std::map<std::int64_t, BotRow> bots_;
};

}  // namespace kiv::testserver
