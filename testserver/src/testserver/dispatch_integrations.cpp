// The handlers of the room integration endpoints "incomingWebhook" and "botIntegration"; the
// rights live in IntegrationModel.
#include "testserver/dispatch.h"
#include "testserver/integration_model.h"

namespace kiv::testserver {

// Routes webhook and bot integration calls to the IntegrationModel, fetched through
// m.integrations() on each call. Listing and creating name a room; later operations name only the
// webhook or the bot, so the model has to find the room from that id. Changes answer the updated
// record or null, depending on the method.
void Dispatcher::registerIntegrationHandlers() {
  Model& m = model_;
  using proto::Json;

  const char* hooks = "incomingWebhook";
  serve(hooks, "listWebhooks", [&m](const Call& c) {
    return listJson(m.integrations().listWebhooks(c.user(), c.integer("roomId")));
  });
  serve(hooks, "createWebhook", [&m](const Call& c) {
    return m.integrations().createWebhook(c.user(), c.integer("roomId"), c.text("name")).toJson();
  });
  serve(hooks, "rotateToken", [&m](const Call& c) {
    return m.integrations().rotateToken(c.user(), c.integer("id")).toJson();
  });
  // Answers the webhook record after the change, unlike the bot method of the same name below,
  // which answers null.
  serve(hooks, "setEnabled", [&m](const Call& c) {
    return m.integrations().setEnabled(c.user(), c.integer("id"), c.flag("enabled")).toJson();
  });
  serve(hooks, "deleteWebhook", [&m](const Call& c) {
    m.integrations().deleteWebhook(c.user(), c.integer("id"));
    return Json();
  });
  // Nothing is reported back on success except null.
  serve(hooks, "testPost", [&m](const Call& c) {
    m.integrations().testPost(c.user(), c.integer("id"));
    return Json();
  });

  // setEnabled exists under both endpoints; the endpoint is part of the handler key, so the two do
  // not replace each other.
  const char* bots = "botIntegration";
  serve(bots, "listBotIntegrations", [&m](const Call& c) {
    return listJson(m.integrations().listBots(c.user(), c.integer("roomId")));
  });
  // eventTypes is handed over as one text value and not decoded into a list here.
  serve(bots, "createBotIntegration", [&m](const Call& c) {
    return m.integrations()
        .createBot(c.user(), c.integer("roomId"), c.text("name"), c.text("webhookUrl"),
                   c.text("eventTypes"))
        .toJson();
  });
  // Takes the botId, and returns a record so that the caller can receive the outcome of the
  // rotation.
  serve(bots, "rotateWebhookSecret", [&m](const Call& c) {
    return m.integrations().rotateSecret(c.user(), c.integer("botId")).toJson();
  });
  serve(bots, "setEnabled", [&m](const Call& c) {
    m.integrations().setBotEnabled(c.user(), c.integer("botId"), c.flag("enabled"));
    return Json();
  });
  serve(bots, "deleteBotIntegration", [&m](const Call& c) {
    m.integrations().deleteBot(c.user(), c.integer("botId"));
    return Json();
  });
}

}  // namespace kiv::testserver
