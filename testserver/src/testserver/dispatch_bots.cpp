// The handlers of the bot endpoints "myBots", "botAdmin" and "botCatalog"; the rights live in
// BotModel.
#include "testserver/bot_model.h"
#include "testserver/dispatch.h"

namespace kiv::testserver {

namespace {

// Connects three bot endpoints to the one BotModel, reached through m.bots() on each call.
// Handlers pass the caller's id first, then the arguments, and convert the result: records through
// toJson(), lists through listJson, nothing as null. Which model method is chosen sets the scope:
// the Own variants serve myBots, the Any variants serve botAdmin, and the catalog calls work on
// the caller's rooms. This helper covers the one list of bare numbers, which have no toJson() for
// listJson to call; {4, 9} becomes [4,9] and an empty list [].
proto::Json idList(const std::vector<std::int64_t>& ids) {
  proto::Json out = proto::Json::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

}  // namespace

// m is a reference to the dispatcher's model, so capturing it by reference stays valid after this
// function returns. The endpoint names below are plain local pointers, used only while registering
// and not captured.
void Dispatcher::registerBotHandlers() {
  Model& m = model_;
  using proto::Json;

  const char* own = "myBots";
  serve(own, "list", [&m](const Call& c) { return listJson(m.bots().listOwn(c.user())); });
  // The new bot has no owner argument: the caller's id is all that the model gets to tie it to a
  // user.
  serve(own, "create", [&m](const Call& c) {
    return m.bots()
        .create(c.user(), c.text("name"), c.text("capabilities"), c.flag("discoverable"),
                c.text("readMode"))
        .toJson();
  });
  // Must stay on rotateOwn: rotateAny takes the same arguments and would compile here, but it
  // belongs to the admin endpoint.
  serve(own, "rotateToken",
        [&m](const Call& c) { return m.bots().rotateOwn(c.user(), c.integer("botId")).toJson(); });
  serve(own, "setEnabled", [&m](const Call& c) {
    return m.bots().setEnabledOwn(c.user(), c.integer("botId"), c.flag("enabled")).toJson();
  });
  serve(own, "setDiscoverable", [&m](const Call& c) {
    return m.bots()
        .setDiscoverableOwn(c.user(), c.integer("botId"), c.flag("discoverable"))
        .toJson();
  });
  serve(own, "setReadMode", [&m](const Call& c) {
    return m.bots().setReadModeOwn(c.user(), c.integer("botId"), c.text("readMode")).toJson();
  });
  serve(own, "setDescription", [&m](const Call& c) {
    return m.bots()
        .setDescriptionOwn(c.user(), c.integer("botId"), c.text("description"))
        .toJson();
  });
  serve(own, "listRooms", [&m](const Call& c) {
    return listJson(m.bots().listRoomsOwn(c.user(), c.integer("botId")));
  });
  // The model call gives nothing to send back, so a default-constructed Json, which is null, is
  // the answer.
  serve(own, "removeFromRoom", [&m](const Call& c) {
    m.bots().removeFromRoomOwn(c.user(), c.integer("botId"), c.integer("roomId"));
    return Json();
  });
  // The limit goes to the model unchanged; no range is applied at this level.
  serve(own, "listAuditEvents", [&m](const Call& c) {
    return listJson(m.bots().auditOwn(c.user(), c.integer("botId"), c.integer("limit")));
  });

  // Handlers are keyed by endpoint and method together, so listAuditEvents can exist both here and
  // under myBots with different scopes.
  const char* admin = "botAdmin";
  serve(admin, "isBotAdmin", [&m](const Call& c) { return Json(m.bots().isBotAdmin(c.user())); });
  serve(admin, "listBots", [&m](const Call& c) {
    return listJson(m.bots().listBots(c.user(), c.text("tenantExternalKey")));
  });
  // Unlike create, this takes an ownerEmail beside the caller's id, so the acting admin and the
  // named owner are separate inputs. productExternalKey may be absent; the tenant key may not.
  serve(admin, "createBot", [&m](const Call& c) {
    return m.bots()
        .createBot(c.user(), c.text("tenantExternalKey"), c.optText("productExternalKey"),
                   c.text("name"), c.text("ownerEmail"), c.text("capabilities"),
                   c.flag("discoverable"), c.text("readMode"))
        .toJson();
  });
  serve(admin, "rotateBotToken",
        [&m](const Call& c) { return m.bots().rotateAny(c.user(), c.integer("botId")).toJson(); });
  serve(admin, "setBotEnabled", [&m](const Call& c) {
    return m.bots().setEnabledAny(c.user(), c.integer("botId"), c.flag("enabled")).toJson();
  });
  serve(admin, "setBotReadMode", [&m](const Call& c) {
    return m.bots().setReadModeAny(c.user(), c.integer("botId"), c.text("readMode")).toJson();
  });
  // botId comes before roomId. Both are 64-bit integers, so swapping them would compile and
  // address the wrong records.
  serve(admin, "addBotToRoom", [&m](const Call& c) {
    m.bots().addToRoomAny(c.user(), c.integer("botId"), c.integer("roomId"));
    return Json();
  });
  serve(admin, "listAuditEvents", [&m](const Call& c) {
    return listJson(m.bots().auditAny(c.user(), c.integer("botId"), c.integer("limit")));
  });
  serve(admin, "setBotDiscoverable", [&m](const Call& c) {
    return m.bots()
        .setDiscoverableAny(c.user(), c.integer("botId"), c.flag("discoverable"))
        .toJson();
  });
  serve(admin, "listAllRooms", [&m](const Call& c) {
    return listJson(m.bots().listAllRooms(c.user(), c.integer("limit")));
  });
  // Answers bare room ids, where myBots.listRooms answers whole records.
  serve(admin, "listBotRoomIds", [&m](const Call& c) {
    return idList(m.bots().listBotRoomIds(c.user(), c.integer("botId")));
  });

  const char* catalog = "botCatalog";
  // roomId is optional, so the catalog can be listed with or without a room in view.
  serve(catalog, "listAvailableBots", [&m](const Call& c) {
    return listJson(m.bots().listAvailable(c.user(), c.optInteger("roomId")));
  });
  // The bot is named by its messenger user id here, not by the botId that the other methods take.
  // An empty result becomes null, so the client must handle a missing card as an answer and not as
  // an error.
  serve(catalog, "getBotCard", [&m](const Call& c) {
    auto card = m.bots().card(c.user(), c.integer("botMessengerUserId"), c.optInteger("roomId"));
    return card ? card->toJson() : Json();
  });
  serve(catalog, "listMyAdminRooms", [&m](const Call& c) {
    return listJson(m.bots().listMyAdminRooms(c.user(), c.integer("limit")));
  });
  // Uses the caller-scoped addToMyRoom; the admin counterpart is addToRoomAny.
  serve(catalog, "addBotToMyRoom", [&m](const Call& c) {
    m.bots().addToMyRoom(c.user(), c.integer("botId"), c.integer("roomId"));
    return Json();
  });
  serve(catalog, "removeBotFromMyRoom", [&m](const Call& c) {
    m.bots().removeFromMyRoom(c.user(), c.integer("botId"), c.integer("roomId"));
    return Json();
  });
}

}  // namespace kiv::testserver
