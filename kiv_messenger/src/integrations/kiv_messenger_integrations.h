#pragma once
// What connects one room to outside programs: its incoming webhooks ("autoposts", endpoint
// incomingWebhook) and its webhook bots (endpoint botIntegration). The runtime builds the facade
// at init (attach) and drops it at dispose; the integrations page keeps a shared pointer.
//
//   auto integrations = KivMessenger::runtime().integrations();
//   proto::IncomingWebhookCreated made = co_await integrations->createWebhook("CI", roomId);
//   // made.token is the plain token: show it once, keep it nowhere.
//
// Eleven call slots fixed at construction, as the bot facades have them: attach binds them to
// the client's stubs (each looks up the session manager when it runs and goes through
// withAuthRetry), withRpcs runs given functions as they are. Nothing is cached; failures pass
// through unchanged. Tokens and secrets pass through without being kept.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "bots/kiv_messenger_bots.h"
#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class KivMessengerIntegrations {
 public:
  // What every webhook bot subscribes to; no caller picks others.
  static constexpr const char* kBotEventTypes =
      "message.created,user.joined,user.left,user.removed";

  struct RoomArgs {
    std::int64_t roomId = 0;
  };
  struct WebhookArgs {
    std::int64_t id = 0;
  };
  struct CreateWebhookArgs {
    std::string name;
    std::int64_t roomId = 0;
  };
  struct WebhookEnabledArgs {
    bool enabled = false;
    std::int64_t id = 0;
  };
  struct CreateBotArgs {
    std::string eventTypes;
    std::string name;
    std::int64_t roomId = 0;
    std::string webhookUrl;
  };
  // The eleven slots, in this order.
  struct Slots {
    BotSlotWith<std::vector<proto::IncomingWebhook>, RoomArgs> listWebhooks;
    BotSlotWith<proto::IncomingWebhookCreated, CreateWebhookArgs> createWebhook;
    BotSlotWith<proto::IncomingWebhookCreated, WebhookArgs> rotateToken;
    BotSlotWith<proto::IncomingWebhook, WebhookEnabledArgs> setEnabled;
    BotSlotWith<void, WebhookArgs> deleteWebhook;
    BotSlotWith<void, WebhookArgs> testPost;
    BotSlotWith<std::vector<proto::BotIntegrationView>, RoomArgs> listBotIntegrations;
    BotSlotWith<proto::BotIntegrationCreated, CreateBotArgs> createBotIntegration;
    BotSlotWith<proto::BotIntegrationCreated, BotIdArgs> rotateWebhookSecret;
    BotSlotWith<void, BotFlagArgs> setBotIntegrationEnabled;
    BotSlotWith<void, BotIdArgs> deleteBotIntegration;
  };

  static std::shared_ptr<KivMessengerIntegrations> attach(std::shared_ptr<rpc::Client> client);
  // Throws std::invalid_argument naming the first missing slot.
  static std::shared_ptr<KivMessengerIntegrations> withRpcs(Slots slots);

  QCoro::Task<std::vector<proto::IncomingWebhook>> listWebhooks(std::int64_t roomId);
  QCoro::Task<proto::IncomingWebhookCreated> createWebhook(std::string name, std::int64_t roomId);
  QCoro::Task<proto::IncomingWebhookCreated> rotateToken(std::int64_t id);
  QCoro::Task<proto::IncomingWebhook> setEnabled(bool enabled, std::int64_t id);
  QCoro::Task<> deleteWebhook(std::int64_t id);
  QCoro::Task<> testPost(std::int64_t id);

  QCoro::Task<std::vector<proto::BotIntegrationView>> listBotIntegrations(std::int64_t roomId);
  // Subscribes to kBotEventTypes.
  QCoro::Task<proto::BotIntegrationCreated> createBotIntegration(std::string name,
                                                                 std::int64_t roomId,
                                                                 std::string webhookUrl);
  QCoro::Task<proto::BotIntegrationCreated> rotateWebhookSecret(std::int64_t botId);
  QCoro::Task<> setBotIntegrationEnabled(std::int64_t botId, bool enabled);
  QCoro::Task<> deleteBotIntegration(std::int64_t botId);

  const Slots& slots() const { return slots_; }

 private:
  explicit KivMessengerIntegrations(Slots slots) : slots_(std::move(slots)) {}
  Slots slots_;
};

}  // namespace kiv::messenger
