/*
 * Turns calls about a room's webhooks and webhook bots into requests on the RPC client's stubs.
 * attach wraps one stub call per operation into a slot and hands the set to withRpcs, which
 * refuses an incomplete set and builds the facade. After that a method packs its parameters into
 * the slot's argument struct and returns the slot's task as it is, so results and exceptions reach
 * the awaiting caller directly. The slots are the only state, and no method here changes them.
 */
#include "integrations/kiv_messenger_integrations.h"

#include <utility>

#include "client/client.h"
#include "runtime/session_request.h"

namespace kiv::messenger {

std::shared_ptr<KivMessengerIntegrations> KivMessengerIntegrations::attach(
    std::shared_ptr<rpc::Client> c) {
  using namespace proto;
  Slots s;
  // The outer lambda runs at the call; the inner one is what sessionSend receives to issue the
  // request. The inner one copies both the client pointer and the arguments, because the outer
  // call's parameter is gone once the task has been returned and a reference to it would dangle.
  s.listWebhooks = [c](RoomArgs a) {
    return sessionSend<std::vector<IncomingWebhook>>(
        [c, a] { return c->incomingWebhook.listWebhooks(a.roomId); });
  };
  s.createWebhook = [c](CreateWebhookArgs a) {
    return sessionSend<IncomingWebhookCreated>(
        [c, a] { return c->incomingWebhook.createWebhook(a.roomId, a.name); });
  };
  s.rotateToken = [c](WebhookArgs a) {
    return sessionSend<IncomingWebhookCreated>(
        [c, a] { return c->incomingWebhook.rotateToken(a.id); });
  };
  s.setEnabled = [c](WebhookEnabledArgs a) {
    return sessionSend<IncomingWebhook>(
        [c, a] { return c->incomingWebhook.setEnabled(a.id, a.enabled); });
  };
  s.deleteWebhook = [c](WebhookArgs a) {
    return sessionSend<void>([c, a] { return c->incomingWebhook.deleteWebhook(a.id); });
  };
  s.testPost = [c](WebhookArgs a) {
    return sessionSend<void>([c, a] { return c->incomingWebhook.testPost(a.id); });
  };
  s.listBotIntegrations = [c](RoomArgs a) {
    return sessionSend<std::vector<BotIntegrationView>>(
        [c, a] { return c->botIntegration.listBotIntegrations(a.roomId); });
  };
  s.createBotIntegration = [c](CreateBotArgs a) {
    return sessionSend<BotIntegrationCreated>([c, a] {
      // Name, address and event types are all strings, so swapping two of them here would still
      // compile.
      return c->botIntegration.createBotIntegration(a.roomId, a.name, a.webhookUrl, a.eventTypes);
    });
  };
  s.rotateWebhookSecret = [c](BotIdArgs a) {
    return sessionSend<BotIntegrationCreated>(
        [c, a] { return c->botIntegration.rotateWebhookSecret(a.botId); });
  };
  s.setBotIntegrationEnabled = [c](BotFlagArgs a) {
    return sessionSend<void>([c, a] { return c->botIntegration.setEnabled(a.botId, a.value); });
  };
  s.deleteBotIntegration = [c](BotIdArgs a) {
    return sessionSend<void>([c, a] { return c->botIntegration.deleteBotIntegration(a.botId); });
  };
  return withRpcs(std::move(s));
}

std::shared_ptr<KivMessengerIntegrations> KivMessengerIntegrations::withRpcs(Slots s) {
  const char* f = "KivMessengerIntegrations";
  // The checks must come before the move below, which empties the slots. A new slot needs its own
  // line here, or a missing function would show only when the method is called.
  requireFacadeSlot(s.listWebhooks, f, "listWebhooks");
  requireFacadeSlot(s.createWebhook, f, "createWebhook");
  requireFacadeSlot(s.rotateToken, f, "rotateToken");
  requireFacadeSlot(s.setEnabled, f, "setEnabled");
  requireFacadeSlot(s.deleteWebhook, f, "deleteWebhook");
  requireFacadeSlot(s.testPost, f, "testPost");
  requireFacadeSlot(s.listBotIntegrations, f, "listBotIntegrations");
  requireFacadeSlot(s.createBotIntegration, f, "createBotIntegration");
  requireFacadeSlot(s.rotateWebhookSecret, f, "rotateWebhookSecret");
  requireFacadeSlot(s.setBotIntegrationEnabled, f, "setBotIntegrationEnabled");
  requireFacadeSlot(s.deleteBotIntegration, f, "deleteBotIntegration");
  // The constructor is private, so std::make_shared could not reach it; hence the plain new.
  return std::shared_ptr<KivMessengerIntegrations>(new KivMessengerIntegrations(std::move(s)));
}

QCoro::Task<std::vector<proto::IncomingWebhook>> KivMessengerIntegrations::listWebhooks(
    std::int64_t roomId) {
  return slots_.listWebhooks({roomId});
}
QCoro::Task<proto::IncomingWebhookCreated> KivMessengerIntegrations::createWebhook(
    std::string name, std::int64_t roomId) {
  return slots_.createWebhook({std::move(name), roomId});
}
QCoro::Task<proto::IncomingWebhookCreated> KivMessengerIntegrations::rotateToken(std::int64_t id) {
  return slots_.rotateToken({id});
}
QCoro::Task<proto::IncomingWebhook> KivMessengerIntegrations::setEnabled(bool enabled,
                                                                         std::int64_t id) {
  // The braces fill WebhookEnabledArgs by position, so the flag comes first.
  return slots_.setEnabled({enabled, id});
}
QCoro::Task<> KivMessengerIntegrations::deleteWebhook(std::int64_t id) {
  return slots_.deleteWebhook({id});
}
QCoro::Task<> KivMessengerIntegrations::testPost(std::int64_t id) { return slots_.testPost({id}); }

QCoro::Task<std::vector<proto::BotIntegrationView>> KivMessengerIntegrations::listBotIntegrations(
    std::int64_t roomId) {
  return slots_.listBotIntegrations({roomId});
}
QCoro::Task<proto::BotIntegrationCreated> KivMessengerIntegrations::createBotIntegration(
    std::string name, std::int64_t roomId, std::string webhookUrl) {
  // Positional again: the fixed event list fills the first field, ahead of the name. Reordering
  // the fields of CreateBotArgs would silently mix up the strings.
  return slots_.createBotIntegration({kBotEventTypes, std::move(name), roomId, std::move(webhookUrl)});
}
QCoro::Task<proto::BotIntegrationCreated> KivMessengerIntegrations::rotateWebhookSecret(
    std::int64_t botId) {
  return slots_.rotateWebhookSecret({botId});
}
QCoro::Task<> KivMessengerIntegrations::setBotIntegrationEnabled(std::int64_t botId, bool enabled) {
  // Here the id precedes the flag, the reverse of setEnabled above.
  return slots_.setBotIntegrationEnabled({botId, enabled});
}
QCoro::Task<> KivMessengerIntegrations::deleteBotIntegration(std::int64_t botId) {
  return slots_.deleteBotIntegration({botId});
}

}  // namespace kiv::messenger
