// The handlers of the message operations beyond listing and sending, attachment thumbnails
// and link previews.
#include "testserver/dispatch.h"

namespace kiv::testserver {

namespace {

// Starts from an explicit array because a default-constructed Json is null: an empty list has to
// reach the client as [], not as null.
proto::Json textsJson(const std::vector<std::string>& items) {
  proto::Json out = proto::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The lambdas outlive this function and refer to the model itself, not to the local name m, so the
// model must live as long as the registered handlers. Nothing is caught here: an exception thrown
// while an argument is read or by the model leaves the handler.
void Dispatcher::registerMessageIoHandlers() {
  Model& m = model_;
  using proto::Json;
  serve("messenger", "listThreadMessages", [&m](const Call& c) {
    return m
        .listThreadMessages(c.user(), c.integer("roomId"), c.text("threadRootEventId"),
                            c.optText("fromToken"), c.integer("limit"))
        .toJson();
  });
  // The optional around the id list lets the model tell an edit that gives no mention list from
  // one that gives an empty list.
  serve("messenger", "editMessage", [&m](const Call& c) {
    return m
        .editMessage(c.user(), c.integer("roomId"), c.text("matrixEventId"), c.text("newBody"),
                     c.as<std::optional<std::vector<std::int64_t>>>("mentionedMessengerUserIds"))
        .toJson();
  });
  serve("messenger", "deleteMessage", [&m](const Call& c) {
    m.deleteMessage(c.user(), c.integer("roomId"), c.text("matrixEventId"));
    return Json();
  });
  serve("messenger", "sendTyping", [&m](const Call& c) {
    m.sendTyping(c.user(), c.integer("roomId"), c.flag("typing"));
    return Json();
  });
  serve("messenger", "sendReaction", [&m](const Call& c) {
    return Json(m.sendReaction(c.user(), c.integer("roomId"), c.text("targetEventId"),
                               c.text("key")));
  });
  // Takes the id of the reaction's own event, not of the message it was put on, which sendReaction
  // reads as targetEventId.
  serve("messenger", "removeReaction", [&m](const Call& c) {
    m.removeReaction(c.user(), c.integer("roomId"), c.text("reactionEventId"));
    return Json();
  });
  serve("messenger", "listReactions", [&m](const Call& c) {
    return listJson(m.listReactions(c.user(), c.integer("roomId"),
                                    c.as<std::vector<std::string>>("eventIds")));
  });
  serve("messenger", "listPinnedMessages", [&m](const Call& c) {
    return listJson(m.listPinnedMessages(c.user(), c.integer("roomId")));
  });
  // Pinning and unpinning go through one setter and differ only in its last flag. Both answer with
  // the list of strings the setter returns, which textsJson keeps as [] when it is empty.
  serve("messenger", "pinMessage", [&m](const Call& c) {
    return textsJson(
        m.setMessagePinned(c.user(), c.integer("roomId"), c.text("matrixEventId"), true));
  });
  serve("messenger", "unpinMessage", [&m](const Call& c) {
    return textsJson(
        m.setMessagePinned(c.user(), c.integer("roomId"), c.text("matrixEventId"), false));
  });
  serve("messenger", "searchAllMessages", [&m](const Call& c) {
    return listJson(m.searchAllMessages(c.user(), c.text("query"), c.integer("limit")));
  });
  serve("messenger", "searchMessages", [&m](const Call& c) {
    return listJson(
        m.searchMessages(c.user(), c.integer("roomId"), c.text("query"), c.integer("limit")));
  });
  serve("messenger", "listReadReceipts", [&m](const Call& c) {
    return listJson(m.listReadReceipts(c.user(), c.integer("roomId")));
  });
  serve("messenger", "isTaskIntegrationAvailable", [&m](const Call& c) {
    return Json(m.taskIntegrationAvailable(c.user(), c.integer("roomId")));
  });
  serve("messenger", "createTaskFromMessage", [&m](const Call& c) {
    return m
        .createTaskFromMessage(c.user(), c.integer("roomId"), c.text("matrixEventId"),
                               c.text("body"))
        .toJson();
  });
  serve("messenger", "downloadAttachmentThumbnail", [&m](const Call& c) {
    return m
        .downloadAttachmentThumbnail(c.user(), c.text("mxcUrl"), c.optInteger("width"),
                                     c.optInteger("height"))
        .toJson();
  });
  // The one handler here that passes no user on, so the model cannot tell from this call who is
  // asking. The result is built on an explicit array, so that no previews gives [] and not null.
  serve("messenger", "getLinkPreviews", [&m](const Call& c) {
    proto::Json out = proto::Json::array();
    for (const auto& p : m.linkPreviews(c.as<std::vector<std::string>>("urls")))
      out.push_back(p.toJson());
    return out;
  });
}

}  // namespace kiv::testserver
