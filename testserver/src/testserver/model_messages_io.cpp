// The model's message operations beyond listing and sending (threads, edits, reactions, pins,
// search, receipts, tasks), the content keys of a send, attachment thumbnails, link previews
// and their admin seeds.
#include "testserver/model.h"
#include "testserver/support_model.h"

#include <algorithm>
#include <climits>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QString>

namespace kiv::testserver {

namespace {

using proto::Json;
using proto::MessengerEvent;
using proto::MessengerEventType;

proto::Bytes jsonBytes(const Json& json) {
  const std::string text = json.dump();
  return proto::Bytes(text.begin(), text.end());
}

// Tests whether the needle occurs within the haystack, not whether the two are equal. Going
// through QString makes the case folding work on letters outside ASCII, which a byte comparison
// would miss. An empty needle matches any text, so the searches turn away blank queries first.
bool sameLetters(const std::string& haystack, const std::string& needle) {
  return QString::fromStdString(haystack).contains(QString::fromStdString(needle),
                                                   Qt::CaseInsensitive);
}

// A thumbnail of the size asked for: the picture scaled down to fit the box, its sides in
// proportion, as a PNG. A picture within the box, a box not given and bytes that read as no
// picture are served as stored.
proto::AttachmentBytes sizedThumbnail(const proto::Bytes& stored, const std::string& mime,
                                      std::optional<std::int64_t> width,
                                      std::optional<std::int64_t> height) {
  proto::AttachmentBytes asStored{.bytes = stored, .contentType = mime};
  // A side that is absent, zero or negative becomes INT_MAX, meaning no bound on that side. Larger
  // values are clamped to INT_MAX before the cast, which could not hold them.
  const auto side = [](std::optional<std::int64_t> v) {
    return v && *v > 0 ? static_cast<int>(std::min<std::int64_t>(*v, INT_MAX)) : INT_MAX;
  };
  const QSize box(side(width), side(height));
  if (box == QSize(INT_MAX, INT_MAX)) return asStored;
  // fromRawData doesn't copy: the array points into the stored bytes, which must outlive the
  // buffer and the reader. Both are locals here, so they end before the caller's bytes do.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(stored.data()),
                                            static_cast<qsizetype>(stored.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size is asked for before decoding, so a picture that already fits, or bytes with no
  // readable size, costs no full decode.
  const QSize size = reader.size();
  if (!size.isValid() || (size.width() <= box.width() && size.height() <= box.height())) return asStored;
  // A 4000x3000 picture in a 200x200 box becomes 200x150, and so it does when just the width of
  // 200 is given. A 1000x1 strip in a 100x100 box would scale to 100x0, and expandedTo lifts that
  // to 100x1 so the size stays usable.
  reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  const QImage image = reader.read();
  // A header can give a size while the data behind it fails to decode; such a file also goes out
  // as stored.
  if (image.isNull()) return asStored;
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  image.save(&out, "PNG");
  return proto::AttachmentBytes{.bytes = proto::Bytes(png.begin(), png.end()), .contentType = "image/png"};
}

}  // namespace

// Gathers the extra keys of a message into one JSON object, adding a key just for each option that
// is set. With none set the result is nullopt rather than an empty object, so a plain message has
// no content of this kind.
std::optional<proto::Bytes> Model::contentFor(const OutgoingMessage& message) const {
  Json content = Json::object();
  if (message.albumId) content["kiv.album_id"] = *message.albumId;
  if (message.forwardedFromName) content["kiv.forwarded_from"] = *message.forwardedFromName;
  if (message.forwardedFromMessengerUserId)
    content["kiv.forwarded_from_uid"] = *message.forwardedFromMessengerUserId;
  if (message.forwardedFromRoomId) content["kiv.forwarded_room_id"] = *message.forwardedFromRoomId;
  if (message.forwardedFromEventId)
    content["kiv.forwarded_event_id"] = *message.forwardedFromEventId;
  if (message.stickerId) {
    // The server's own record of the sticker (sendMessage has checked that it exists).
    if (const proto::Sticker* s = stickerById(*message.stickerId)) {
      content["kiv.sticker"] = Json{{"id", *s->id}, {"packId", s->packId}, {"alias", s->alias}};
    }
  }
  // Builds one card for both the single contact and the list. An id without an account still
  // yields a card, holding the id and no displayName.
  auto card = [this](std::int64_t id) {
    Json c{{"messengerUserId", id}};
    if (auto it = users_.find(id); it != users_.end()) c["displayName"] = it->second.displayName;
    return c;
  };
  if (message.sharedContactMessengerUserId)
    content["kiv.contact_card"] = card(*message.sharedContactMessengerUserId);
  if (message.sharedContactListMessengerUserIds) {
    // The contacts array is created up front, so an empty list is still sent with its key and an
    // empty array.
    Json list{{"contacts", Json::array()}};
    for (std::int64_t id : *message.sharedContactListMessengerUserIds)
      list["contacts"].push_back(card(id));
    if (message.sharedContactListLabel) list["label"] = *message.sharedContactListLabel;
    content["kiv.contact_list"] = std::move(list);
  }
  if (content.empty()) return std::nullopt;
  return jsonBytes(content);
}

// Posts a message whose content bytes the caller has already built, in place of options that
// contentFor would turn into keys. The CRM methods below use it to attach their own key.
proto::MessengerMessage Model::postMessageWithContent(std::int64_t roomId, UserId sender,
                                                      const std::string& body,
                                                      const std::string& msgType,
                                                      proto::Bytes content) {
  Room& room = roomFor(sender, roomId);
  OutgoingMessage m;
  m.roomId = roomId;
  m.body = body;
  m.msgType = msgType;
  m.rawContent = std::move(content);
  return storeMessage(room, sender, m);
}

proto::MessengerMessage Model::postCrmProposal(std::int64_t roomId, UserId agent, std::int64_t proposalId) {
  const Json content{{"app.kiv.crm_proposal", Json{{"proposalId", proposalId}}}};
  proto::MessengerMessage m =
      postMessageWithContent(roomId, agent, crm_.proposalBody(proposalId), "m.text", jsonBytes(content));
  // This has to follow the posting, because the event id exists once the message is stored.
  // answerCrmProposal later finds the proposal by this pair of room and event id.
  crm_.setProposalMessage(proposalId, roomId, m.matrixEventId);
  return m;
}

void Model::answerCrmProposal(UserId sender, const OutgoingMessage& message) {
  // A message that is not an answer leaves through one of the quiet returns, with no error to its
  // sender. Replies inside a thread don't count as answers, even when they point at the proposal's
  // message.
  if (!message.replyToMatrixEventId || message.threadId) return;
  const auto proposal = crm_.proposalOfMessage(message.roomId, *message.replyToMatrixEventId);
  if (!proposal) return;
  // Blanks around the word are ignored, but the rest must match exactly, case included: " да " is
  // an answer, while "Да" and "да." are not.
  const QString answer = QString::fromStdString(message.body).trimmed();
  const bool yes = answer == QStringLiteral("да");
  if (!yes && answer != QStringLiteral("нет")) return;
  // Both yes and no are handed to the CRM. The code below goes on just when a deal comes back and
  // the answering user has a room for it.
  const auto dealId = crm_.answerProposal(sender, *proposal, yes);
  if (!dealId) return;
  const auto dealRoom = crm_.dealRoom(sender, *dealId);
  if (!dealRoom) return;
  // The agent tells the deal's room, as a member of it.
  const UserId agent =
      messageRef(rooms_.at(message.roomId), *message.replyToMatrixEventId).senderMessengerUserId.value_or(sender);
  // The agent is whoever sent the proposal's message, or the answering user if that message has no
  // sender. Joining must come before the post, since postMessageWithContent looks the room up on
  // the agent's behalf.
  addRoomMember(*dealRoom, agent);
  const proto::CrmDealView& deal = crm_.deal(*dealId);
  // For proposal 7 on a deal without a next step the text reads "Proposal #7 applied: ", the
  // stage's name and then " · —".
  const std::string text = "Proposal #" + std::to_string(*proposal) + " applied: " + crm_.stageName(deal.stageId) +
                           " · " + deal.nextStep.value_or("—");
  const Json content{{"app.kiv.crm_event", Json{{"dealId", *dealId}, {"proposalId", *proposal}}}};
  postMessageWithContent(*dealRoom, agent, text, "m.notice", jsonBytes(content));
}

void Model::setTaskIntegration(std::int64_t roomId, bool available) {
  rooms_.at(roomId).taskIntegration = available;
}

void Model::setPinningNeedsAdmin(std::int64_t roomId, bool needsAdmin) {
  rooms_.at(roomId).pinningNeedsAdmin = needsAdmin;
}

// The count replaces what was left of an earlier one and is not added to it, so passing 0 clears
// it.
void Model::failMarkRead(std::int64_t roomId, int times) { rooms_.at(roomId).markReadFailures = times; }

// The result points into room.messages, so it must not be kept past a change to that container. An
// unknown id throws BadRequest, so callers need no null check.
proto::MessengerMessage& Model::messageRef(Room& room, const std::string& matrixEventId) {
  auto it = std::find_if(room.messages.begin(), room.messages.end(),
                         [&](const auto& m) { return m.matrixEventId == matrixEventId; });
  if (it == room.messages.end()) throw BadRequest("unknown message " + matrixEventId);
  return *it;
}

void Model::publishMessageChange(const Room& room, MessengerEventType type,
                                 const proto::MessengerMessage& m) const {
  for (const Member& member : room.members) {
    // The event is built anew for each member because the message inside is that member's own view
    // of it. Events that carry no message view go through publishToMembers, which takes one event
    // for the whole room.
    MessengerEvent e = roomEvent(type, room);
    e.message = viewOf(m, member.user);
    publish(member.user, e);
  }
}

proto::MessengerMessageListPage Model::listThreadMessages(
    UserId viewer, std::int64_t roomId, const std::string& threadRootEventId,
    const std::optional<std::string>& fromToken, std::int64_t limit) const {
  const Room& room = roomFor(viewer, roomId);
  if (limit <= 0 || limit > options_.maxPageSize)
    throw BadRequest("limit must be between 1 and " + std::to_string(options_.maxPageSize));
  // Collects the thread's replies in stored order, deleted ones included, as pointers to avoid
  // copying messages that the page won't show. A root id that no message refers to gives an empty
  // page, not an error.
  std::vector<const proto::MessengerMessage*> replies;
  for (const auto& m : room.messages) {
    if (m.threadId == threadRootEventId) replies.push_back(&m);
  }
  // "t<n>": the replies before position n, newest first.
  auto end = static_cast<std::int64_t>(replies.size());
  if (fromToken) {
    const std::string& t = *fromToken;
    std::int64_t pos = -1;
    if (t.size() > 1 && t[0] == 't') {
      // stoll throws both when no number follows the "t" and when the number is too large; either
      // way the position becomes -1 and is refused below.
      try {
        pos = std::stoll(t.substr(1));
      } catch (const std::exception&) {
        pos = -1;
      }
    }
    // Position 0 is allowed and gives an empty last page. A position past the current number of
    // replies can't come from this thread's paging and is refused.
    if (pos < 0 || pos > end) throw BadRequest("unknown paging token");
    end = pos;
  }
  // With five replies and a limit of 2, the first page holds positions 4 and 3 and the token "t3",
  // the next 2 and 1 with "t1", and the last just 0 with no token. Positions count from the oldest
  // reply, so replies appended between two calls don't shift the later pages.
  const std::int64_t begin = std::max<std::int64_t>(0, end - limit);
  proto::MessengerMessageListPage page;
  for (std::int64_t i = end - 1; i >= begin; --i)
    page.messages.push_back(viewOf(*replies[static_cast<std::size_t>(i)], viewer));
  if (begin > 0) page.nextToken = "t" + std::to_string(begin);
  return page;
}

proto::MessengerMessage Model::editMessage(
    UserId viewer, std::int64_t roomId, const std::string& matrixEventId,
    const std::string& newBody, const std::optional<std::vector<std::int64_t>>& mentioned) {
  Room& room = roomFor(viewer, roomId);
  proto::MessengerMessage& m = messageRef(room, matrixEventId);
  // This check comes before the one on the sender, so a deleted message is reported as deleted to
  // whoever tries to edit it.
  if (m.deletedAt) throw proto::MessageDeletedException();
  // Just the sender may edit; being an admin doesn't help here, as it does in deleteMessage. A
  // message without a sender equals no viewer and so can't be edited at all.
  if (m.senderMessengerUserId != viewer) throw proto::MessageNotEditableException();
  // The length is counted in UTF-16 units, not in bytes: "да" counts as 2 although it takes 4
  // bytes in UTF-8, and an emoji outside the basic plane counts as 2.
  const auto length = static_cast<std::int64_t>(QString::fromStdString(newBody).size());
  if (length > options_.maxMessageBodyLength)
    throw proto::MessageBodyTooLargeException(length, options_.maxMessageBodyLength);
  m.body = newBody;
  // The mentions are replaced as a whole, so an edit that passes none drops the earlier ones. All
  // changes must be made before publishing, since the event carries a view of the message as it is
  // then.
  m.mentionedMessengerUserIds = mentioned;
  m.editedAt = now();
  publishMessageChange(room, MessengerEventType::messageUpdated, m);
  return viewOf(m, viewer);
}

void Model::deleteMessage(UserId viewer, std::int64_t roomId, const std::string& matrixEventId) {
  Room& room = roomFor(viewer, roomId);
  proto::MessengerMessage& m = messageRef(room, matrixEventId);
  // Deleting twice is harmless: the second call changes nothing and sends no event. It returns
  // before the role check, so it doesn't fail for a viewer without rights either.
  if (m.deletedAt) return;
  if (m.senderMessengerUserId != viewer) requireRole(room, viewer, proto::RoomMemberRole::admin);
  // The message stays in the room as an empty shell with deletedAt set, which keeps its place in
  // the order and lets later calls answer "deleted" instead of "unknown".
  m.body.clear();
  m.content.reset();
  m.attachment.reset();
  m.deletedAt = now();
  // A deleted message may not remain pinned; setMessagePinned likewise refuses to pin one.
  std::erase(room.pinned, matrixEventId);
  publishMessageChange(room, MessengerEventType::messageDeleted, m);
}

void Model::sendTyping(UserId viewer, std::int64_t roomId, bool typing) {
  Room& room = roomFor(viewer, roomId);
  const bool was = std::find(room.typing.begin(), room.typing.end(), viewer) != room.typing.end();
  // A repeated signal with the same state ends here, which also keeps a viewer from standing in
  // the typing list twice.
  if (was == typing) return;
  if (typing)
    room.typing.push_back(viewer);
  else
    std::erase(room.typing, viewer);
  setTyping(roomId, room.typing);
}

std::string Model::sendReaction(UserId viewer, std::int64_t roomId,
                                const std::string& targetEventId, const std::string& key) {
  Room& room = roomFor(viewer, roomId);
  if (key.empty()) throw BadRequest("a reaction needs a key");
  const proto::MessengerMessage& target = messageRef(room, targetEventId);
  if (target.deletedAt) throw proto::MessageDeletedException();
  // Repeating a reaction is harmless: the same viewer, target and key get the id of the first one
  // back, and no second event is sent. A different key on the same message makes a separate
  // reaction.
  for (const auto& r : room.reactions) {
    if (r.reactor == viewer && r.targetEventId == targetEventId && r.key == key) return r.eventId;
  }
  // With lastEvent_ at 41 the new id is "$ev42:kiv.local". The counter moves just when a reaction
  // is really added.
  Room::Reaction r{"$ev" + std::to_string(++lastEvent_) + ":kiv.local", targetEventId, key, viewer};
  room.reactions.push_back(r);
  MessengerEvent e = roomEvent(MessengerEventType::reactionChanged, room);
  e.reactionTargetEventId = r.targetEventId;
  e.reactionKey = r.key;
  e.reactionReactorMatrixUserId = user(viewer).matrixUserId;
  e.reactionEventId = r.eventId;
  e.reactionRedacted = false;
  publishToMembers(room, e);
  return r.eventId;
}

void Model::removeReaction(UserId viewer, std::int64_t roomId, const std::string& reactionEventId) {
  Room& room = roomFor(viewer, roomId);
  auto it = std::find_if(room.reactions.begin(), room.reactions.end(),
                         [&](const auto& r) { return r.eventId == reactionEventId; });
  // An id that is already gone counts as removed, so a repeated removal succeeds without an event.
  if (it == room.reactions.end()) return;
  // Just the one who reacted may take it back; the viewer's role in the room is not consulted.
  if (it->reactor != viewer) throw proto::InsufficientPowerException();
  // The event is filled from the row before the row is erased, as the iterator is invalid
  // afterwards. It has the same fields as the one from sendReaction, with the redacted flag set to
  // true.
  MessengerEvent e = roomEvent(MessengerEventType::reactionChanged, room);
  e.reactionTargetEventId = it->targetEventId;
  e.reactionKey = it->key;
  e.reactionReactorMatrixUserId = user(viewer).matrixUserId;
  e.reactionEventId = it->eventId;
  e.reactionRedacted = true;
  room.reactions.erase(it);
  publishToMembers(room, e);
}

std::vector<MessengerEvent> Model::listReactions(UserId viewer, std::int64_t roomId,
                                                 const std::vector<std::string>& eventIds) const {
  const Room& room = roomFor(viewer, roomId);
  std::vector<MessengerEvent> out;
  // Replays the current reactions as the events that sendReaction would have sent. Removed ones
  // have no row any more and so don't appear. The order is that of the room's reactions, not that
  // of the ids asked for.
  for (const auto& r : room.reactions) {
    if (std::find(eventIds.begin(), eventIds.end(), r.targetEventId) == eventIds.end()) continue;
    MessengerEvent e = roomEvent(MessengerEventType::reactionChanged, room);
    e.reactionTargetEventId = r.targetEventId;
    e.reactionKey = r.key;
    e.reactionReactorMatrixUserId = user(r.reactor).matrixUserId;
    e.reactionEventId = r.eventId;
    e.reactionRedacted = false;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<proto::MessengerMessage> Model::listPinnedMessages(UserId viewer,
                                                               std::int64_t roomId) const {
  const Room& room = roomFor(viewer, roomId);
  std::vector<proto::MessengerMessage> out;
  // The outer loop runs over the pins, so the result follows the order of pinning rather than the
  // order of the messages. A pinned id without a message is left out.
  for (const std::string& id : room.pinned) {
    for (const auto& m : room.messages) {
      if (m.matrixEventId == id) out.push_back(viewOf(m, viewer));
    }
  }
  return out;
}

std::vector<std::string> Model::setMessagePinned(UserId viewer, std::int64_t roomId,
                                                 const std::string& matrixEventId, bool pinned) {
  Room& room = roomFor(viewer, roomId);
  // Where the room asks for it, the role is checked for pinning and unpinning alike, and before
  // the message is even looked up.
  if (room.pinningNeedsAdmin) requireRole(room, viewer, proto::RoomMemberRole::admin);
  const proto::MessengerMessage& m = messageRef(room, matrixEventId);
  const bool is =
      std::find(room.pinned.begin(), room.pinned.end(), matrixEventId) != room.pinned.end();
  // Just pinning is refused for a deleted message; unpinning one is still allowed.
  if (pinned && m.deletedAt) throw proto::MessageDeletedException();
  // When nothing changes, the current list is returned and no event goes out. Otherwise the event
  // and the caller both get the complete new list, not the difference.
  if (is == pinned) return room.pinned;
  if (pinned)
    room.pinned.push_back(matrixEventId);
  else
    std::erase(room.pinned, matrixEventId);
  MessengerEvent e = roomEvent(MessengerEventType::pinnedMessagesChanged, room);
  e.pinnedEventIds = room.pinned;
  publishToMembers(room, e);
  return room.pinned;
}

std::vector<proto::MessengerMessage> Model::searchMessages(UserId viewer, std::int64_t roomId,
                                                           const std::string& query,
                                                           std::int64_t limit) const {
  const Room& room = roomFor(viewer, roomId);
  if (limit <= 0 || limit > options_.maxPageSize)
    throw BadRequest("limit must be between 1 and " + std::to_string(options_.maxPageSize));
  std::vector<proto::MessengerMessage> out;
  // A blank query gives no result; without this an empty one would match every message. Trimming
  // serves this test alone: the search itself uses the query with its blanks.
  if (QString::fromStdString(query).trimmed().isEmpty()) return out;
  // Walking from the back gives the newest matches first and lets the loop stop as soon as the
  // limit is reached.
  for (auto it = room.messages.rbegin();
       it != room.messages.rend() && static_cast<std::int64_t>(out.size()) < limit; ++it) {
    if (!it->deletedAt && sameLetters(it->body, query)) out.push_back(viewOf(*it, viewer));
  }
  return out;
}

std::vector<proto::MessengerMessage> Model::searchAllMessages(UserId viewer,
                                                              const std::string& query,
                                                              std::int64_t limit) const {
  (void)user(viewer);
  if (limit <= 0 || limit > options_.maxPageSize)
    throw BadRequest("limit must be between 1 and " + std::to_string(options_.maxPageSize));
  std::vector<proto::MessengerMessage> out;
  if (QString::fromStdString(query).trimmed().isEmpty()) return out;
  for (const auto& [id, room] : rooms_) {
    if (!memberOf(room, viewer)) continue;
    for (const auto& m : room.messages) {
      if (!m.deletedAt && sameLetters(m.body, query)) out.push_back(viewOf(m, viewer));
    }
  }
  // All matches are collected before sorting and cut afterwards, because the rooms are walked in
  // container order and not by time. Cutting earlier could drop a newer message from a later room.
  // Messages with equal timestamps keep the order of the walk.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.serverTimestamp.micros > b.serverTimestamp.micros;
  });
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::vector<MessengerEvent> Model::listReadReceipts(UserId viewer, std::int64_t roomId) const {
  const Room& room = roomFor(viewer, roomId);
  std::vector<MessengerEvent> out;
  for (const auto& [reader, eventId] : room.readUpTo) {
    // Readers who are no longer members are skipped, and so are those who turned receipts off. A
    // user who never chose counts as having them on.
    if (!memberOf(room, reader) || !user(reader).settings.sendReadReceipts.value_or(true))
      continue;
    MessengerEvent e = roomEvent(MessengerEventType::readReceiptUpdated, room);
    e.readReceiptEventId = eventId;
    e.readReceiptUserId = reader;
    e.readReceiptMatrixUserId = user(reader).matrixUserId;
    out.push_back(std::move(e));
  }
  return out;
}

bool Model::taskIntegrationAvailable(UserId viewer, std::int64_t roomId) const {
  return roomFor(viewer, roomId).taskIntegration;
}

proto::TaskLink Model::createTaskFromMessage(UserId viewer, std::int64_t roomId,
                                             const std::string& matrixEventId,
                                             const std::string& body) {
  Room& room = roomFor(viewer, roomId);
  if (!room.taskIntegration) throw proto::TaskIntegrationNotConfiguredException();
  proto::MessengerMessage& m = messageRef(room, matrixEventId);
  if (m.deletedAt) throw proto::MessageDeletedException();
  // The number is taken after all checks, so a refused call uses none up. With lastTask_ at 6 the
  // task gets id 7, external id "7" and key "KIV-7".
  const std::int64_t n = ++lastTask_;
  const std::string key = "KIV-" + std::to_string(n);
  // The title is the first line of the body, cut to 120 UTF-16 units: "Fix login" followed by a
  // second line with steps gives "Fix login".
  const std::string title = QString::fromStdString(body).section(u'\n', 0, 0).left(120).toStdString();
  proto::TaskLink link{.id = n,
                       .tenantId = 1,
                       .roomId = room.id,
                       .matrixEventId = matrixEventId,
                       .adapterType = "tracker",
                       .externalTaskId = std::to_string(n),
                       .externalTaskKey = key,
                       .externalTaskUrl = publicBaseUrl_ + "tasks/" + key,
                       .title = title,
                       .stage = "new",
                       .createdByMessengerUserId = viewer,
                       .createdAt = now()};
  // The badge is kept in several places: on the message for later listings, in the support model
  // and in the event for members. They are all filled from the same link, and a new badge field
  // has to be added to each.
  m.taskStage = link.stage;
  m.taskUrl = link.externalTaskUrl;
  m.taskKey = link.externalTaskKey;
  m.taskTitle = link.title;
  support().addMessageTask(room.id, matrixEventId, link.externalTaskUrl, link.externalTaskKey.value_or(std::string()),
                           link.title.value_or(std::string()), link.stage.value_or(std::string()), link.createdAt);
  MessengerEvent e = roomEvent(MessengerEventType::taskBadgeUpdated, room);
  e.taskBadgeEventId = matrixEventId;
  e.taskStage = link.stage;
  e.taskUrl = link.externalTaskUrl;
  e.taskKey = link.externalTaskKey;
  e.taskTitle = link.title;
  publishToMembers(room, e);
  return link;
}

proto::AttachmentBytes Model::downloadAttachmentThumbnail(UserId userId, const std::string& mxcUrl,
                                                          std::optional<std::int64_t> width,
                                                          std::optional<std::int64_t> height) const {
  auto it = uploads_.find(mxcUrl);
  // An address that doesn't exist and one the user may not read fail in the same way, so the
  // answer doesn't tell which it was.
  if (it == uploads_.end() || !canReadAttachment(userId, it->second))
    throw proto::AttachmentAccessDeniedException(mxcUrl);
  const std::string& mime = it->second.ref.mimeType;
  // rfind with position 0 tests for the prefix alone. It goes by the stored type, not by the
  // bytes; sizedThumbnail copes with bytes that turn out to be no picture.
  if (mime.rfind("image/", 0) != 0)
    throw proto::ThumbnailUnavailableException(mxcUrl, "not_an_image");
  return sizedThumbnail(it->second.bytes, mime, width, height);
}

std::vector<proto::LinkPreviewView> Model::linkPreviews(const std::vector<std::string>& urls) const {
  std::vector<proto::LinkPreviewView> out;
  for (const std::string& url : urls) {
    // Addresses without a seeded preview are skipped, so the result can be shorter than the input
    // and must be matched by address, not by position.
    if (auto it = linkPreviews_.find(url); it != linkPreviews_.end()) out.push_back(it->second);
  }
  return out;
}

proto::AttachmentRef Model::seedAttachment(UserId uploader, const std::string& mediaId,
                                           proto::Bytes bytes, const std::string& mimeType,
                                           const std::string& originalFilename) {
  Upload u;
  // The same server name as uploadAttachment's addresses.
  u.ref = proto::AttachmentRef{.mxcUrl = "mxc://kiv.local/" + mediaId,
                               .mimeType = mimeType,
                               .sizeBytes = static_cast<std::int64_t>(bytes.size()),
                               .originalFilename = originalFilename};
  // The bytes are moved just here because their size is read for the reference above.
  u.bytes = std::move(bytes);
  u.uploader = uploader;
  // The reference is copied before the upload is moved into the map, since it supplies the key and
  // the return value. Seeding the same mediaId again replaces the earlier upload.
  proto::AttachmentRef ref = u.ref;
  uploads_[ref.mxcUrl] = std::move(u);
  return ref;
}

void Model::seedLinkPreview(proto::LinkPreviewView preview) {
  // The address is the key that linkPreviews looks up by exact text. Seeding the same address
  // again replaces the preview.
  std::string url = preview.url;
  linkPreviews_[url] = std::move(preview);
}

}  // namespace kiv::testserver
