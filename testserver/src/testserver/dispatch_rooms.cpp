// The room handlers beyond listing and creating: settings, the user's own view of a room,
// members and bans, people, products and support rooms, chat folders and saved chats.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Methods without a result are registered through the local helper none, the others directly
// through serve. A method that starts to return something has to move from one to the other, or
// its result is dropped.
void Dispatcher::registerRoomHandlers() {
  Model& m = model_;
  using proto::Json;
  const Json null;
  // A handler of a method without result: runs `op` and answers null.
  auto none = [this, null](const char* method, std::function<void(const Call&)> op) {
    // op and null are captured by copy, because the helper and its parameters are gone by the time
    // a call comes in. The null answer is returned only after op has come back; if op throws,
    // there is no answer from here.
    serve("messenger", method, [op, null](const Call& c) {
      op(c);
      return null;
    });
  };

  // ---- settings and the user's own view
  none("renameRoom",
       [&m](const Call& c) { m.renameRoom(c.user(), c.integer("roomId"), c.text("newName")); });
  serve("messenger", "setRoomAvatar", [&m](const Call& c) {
    return Json(m.setRoomAvatar(c.user(), c.integer("roomId"), c.bytes("bytes"), c.text("mimeType")));
  });
  none("setRoomCustomName", [&m](const Call& c) {
    m.setRoomCustomName(c.user(), c.integer("roomId"), c.text("customName"));
  });
  none("setParticipantsHidden", [&m](const Call& c) {
    m.setParticipantsHidden(c.user(), c.integer("roomId"), c.flag("hidden"));
  });
  // The optional keeps "no time to live" apart from a value of 0. Unlike its neighbours this
  // setter answers with an object, so it cannot go through none.
  serve("messenger", "setRoomAutoCleanupTtl", [&m](const Call& c) {
    return m.setRoomAutoCleanupTtl(c.user(), c.integer("roomId"), c.optInteger("ttlSeconds"))
        .toJson();
  });
  // The end of the mute can come as a point in time, as a number of seconds, as both or as
  // neither. Both values go to the model unchanged, and it has to settle which one counts.
  none("muteRoom", [&m](const Call& c) {
    m.muteRoom(c.user(), c.integer("roomId"),
               c.as<std::optional<proto::Timestamp>>("mutedUntil"), c.optInteger("muteForSeconds"));
  });
  none("unmuteRoom", [&m](const Call& c) { m.unmuteRoom(c.user(), c.integer("roomId")); });
  // Pinning and archiving each use one setter for both directions; the two method names of a pair
  // differ only in the flag they pass.
  none("pinRoom", [&m](const Call& c) { m.setRoomPinned(c.user(), c.integer("roomId"), true); });
  none("unpinRoom", [&m](const Call& c) { m.setRoomPinned(c.user(), c.integer("roomId"), false); });
  none("archiveRoom",
       [&m](const Call& c) { m.setRoomArchived(c.user(), c.integer("roomId"), true); });
  none("unarchiveRoom",
       [&m](const Call& c) { m.setRoomArchived(c.user(), c.integer("roomId"), false); });
  none("leaveRoom", [&m](const Call& c) { m.leaveRoom(c.user(), c.integer("roomId")); });
  none("dismissRoom", [&m](const Call& c) { m.dismissRoom(c.user(), c.integer("roomId")); });
  none("dissolveRoom", [&m](const Call& c) { m.dissolveRoom(c.user(), c.integer("roomId")); });

  // ---- members, bans and people (a kick or ban reason is accepted and not kept)
  none("inviteToRoom", [&m](const Call& c) {
    m.inviteToRoom(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"));
  });
  none("kickUser", [&m](const Call& c) {
    m.kickUser(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"));
  });
  none("banUser", [&m](const Call& c) {
    m.banUser(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"));
  });
  none("unbanUser", [&m](const Call& c) {
    m.unbanUser(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"));
  });
  serve("messenger", "listBannedUsers", [&m](const Call& c) {
    return listJson(m.bannedUsers(c.user(), c.integer("roomId")));
  });
  // The role is converted to the enum here, before the model is called, so the model does not deal
  // with the raw JSON value.
  none("setRoomMemberRole", [&m](const Call& c) {
    m.setRoomMemberRole(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"),
                        c.as<proto::RoomMemberRole>("newRole"));
  });
  // One method both sets and lifts the ban, depending on the flag. untilSeconds is passed on in
  // either case, also when banned is false.
  none("setWriteBan", [&m](const Call& c) {
    m.setWriteBan(c.user(), c.integer("roomId"), c.integer("targetMessengerUserId"),
                  c.flag("banned"), c.optInteger("untilSeconds"));
  });
  // The tenant key is read with text(), not optText(), so it counts as a required argument here,
  // unlike in the support-team methods. In the model call it comes after the limit.
  serve("messenger", "searchUsers", [&m](const Call& c) {
    return listJson(
        m.searchUsers(c.user(), c.text("query"), c.integer("limit"), c.text("tenantExternalKey")));
  });
  // toJson() is called on the result directly, so there is no null answer for an unknown address;
  // the model has to signal that case in another way.
  serve("messenger", "findUserByEmail", [&m](const Call& c) {
    return m.findUserByEmail(c.user(), c.text("email"), c.text("tenantExternalKey")).toJson();
  });

  // ---- products and support rooms
  serve("messenger", "getAvailableProducts",
        [&m](const Call& c) { return listJson(m.availableProducts(c.user())); });
  serve("messenger", "openSupportChat", [&m](const Call& c) {
    return m.openSupportChat(c.user(), c.text("productExternalKey"), c.text("contextId")).toJson();
  });
  // This and escalateToSupportTeam take the same arguments but call different model methods, so
  // the two must not be merged.
  serve("messenger", "escalateSupportRoom", [&m](const Call& c) {
    return m.escalateSupportRoom(c.user(), c.integer("roomId")).toJson();
  });
  serve("messenger", "escalateToSupportTeam", [&m](const Call& c) {
    return m.escalateToSupportTeam(c.user(), c.integer("roomId")).toJson();
  });
  none("releaseSupportOperator",
       [&m](const Call& c) { m.releaseSupportOperator(c.user(), c.integer("roomId")); });

  // ---- chat folders and saved chats
  serve("messenger", "listChatFolders",
        [&m](const Call& c) { return listJson(m.listChatFolders(c.user())); });
  serve("messenger", "createChatFolder",
        [&m](const Call& c) { return m.createChatFolder(c.user(), c.text("name")).toJson(); });
  serve("messenger", "renameChatFolder", [&m](const Call& c) {
    return m.renameChatFolder(c.user(), c.integer("folderId"), c.text("name")).toJson();
  });
  none("deleteChatFolder",
       [&m](const Call& c) { m.deleteChatFolder(c.user(), c.integer("folderId")); });
  // The folder id comes before the room id here, while in the other calls with a room the room id
  // directly follows the user. Both are integers, so swapping them would still compile.
  none("addRoomToChatFolder", [&m](const Call& c) {
    m.setRoomInChatFolder(c.user(), c.integer("folderId"), c.integer("roomId"), true);
  });
  none("removeRoomFromChatFolder", [&m](const Call& c) {
    m.setRoomInChatFolder(c.user(), c.integer("folderId"), c.integer("roomId"), false);
  });
  // Needs nothing but the user: the model finds or makes the room, so the client need not know
  // whether it exists yet.
  serve("messenger", "getOrCreateSelfRoom",
        [&m](const Call& c) { return m.getOrCreateSelfRoom(c.user()).toJson(); });
  serve("messenger", "createSavedChat",
        [&m](const Call& c) { return m.createSavedChat(c.user(), c.text("name")).toJson(); });
  serve("messenger", "listSavedChats",
        [&m](const Call& c) { return listJson(m.listSavedChats(c.user())); });
}

}  // namespace kiv::testserver
