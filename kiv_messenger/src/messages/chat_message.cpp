/*
 * Builds chat messages from server records or local input and derives changed copies from them. A
 * server record's content is decoded once, and the card, sticker, forward and CRM parsers all read
 * that one object. A local message starts as pending and moves between failed and pending through
 * derivations, which copy the value, change the copy and leave the source untouched. Equality and
 * hash cover a chosen few fields, and a field added to the hash must be in the equality too.
 */
#include "messages/chat_message.h"

#include <functional>

#include <QHash>

#include "async/scheduler.h"

namespace kiv::messenger {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Keeps none and empty apart: an empty string from the server stays a present, empty value.
std::optional<QString> qs(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return QString::fromStdString(*s);
}

std::optional<QList<std::int64_t>> idList(const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return std::nullopt;
  return QList<std::int64_t>(ids->begin(), ids->end());
}

// "proposalId" / "dealId" of the object under a CRM key: an integer of at least 1.
std::optional<std::int64_t> crmId(const ContentObject* content, const char* key, const char* member) {
  // The content may be null here: fromServer passes null when the record's content does not
  // decode. An id of 0 or below gives none, as does a value under the key that is not an object.
  const ContentObject* obj = jsonMember(content, key);
  if (obj == nullptr || !obj->is_object()) return std::nullopt;
  const std::optional<std::int64_t> id = jsonInteger(jsonMember(obj, member));
  if (!id || *id < 1) return std::nullopt;
  return id;
}

// An edit record without an edit time is dated by its own server timestamp.
Timestamp editTime(const kiv::proto::MessengerMessage& r) {
  return r.editedAt ? *r.editedAt : r.serverTimestamp;
}

// Mixes in one value depending on the hash so far, so the order of calls matters. The arithmetic
// is unsigned and may wrap.
void combine(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

std::size_t hashOf(const QString& s) { return qHash(s); }
template <class T>
std::size_t hashOf(const std::optional<T>& v) {
  // The added 1 keeps a present value whose hash is 0 apart from none.
  return v ? hashOf(*v) + 1 : 0;
}

// Stands for the whole attachment in equality and hash: two attachments with one URL but other
// details count as the same.
std::optional<QString> mediaUrl(const std::optional<kiv::proto::AttachmentRef>& a) {
  if (!a) return std::nullopt;
  return QString::fromStdString(a->mxcUrl);
}

}  // namespace

QString chatMessageStatusName(ChatMessageStatus status) {
  switch (status) {
    case ChatMessageStatus::pending: return QStringLiteral("pending");
    case ChatMessageStatus::sent: return QStringLiteral("sent");
    // There is no default label, so a compiler can warn when a new status is not handled. Failed
    // and unlisted values share the return below.
    case ChatMessageStatus::failed: break;
  }
  return QStringLiteral("failed");
}

ChatMessage ChatMessage::fromServer(const kiv::proto::MessengerMessage& r,
                                    std::optional<QString> overrideClientTxnId,
                                    std::optional<QByteArray> overrideLocalImageBytes) {
  ChatMessage m;
  // A given override wins even when it is an empty string; the record's own id is used only
  // without one.
  m.clientTxnId_ = overrideClientTxnId ? std::move(overrideClientTxnId) : qs(r.clientTxnId);
  m.matrixEventId_ = qs(r.matrixEventId);
  m.senderMatrixUserId_ = qs(r.senderMatrixUserId);
  m.senderMessengerUserId_ = r.senderMessengerUserId;
  m.body_ = qs(r.body);
  m.msgType_ = qs(r.msgType);
  m.serverTimestamp_ = r.serverTimestamp;
  m.threadId_ = qs(r.threadId);
  m.threadReplyCount_ = r.threadReplyCount;
  m.taskStage_ = qs(r.taskStage);
  m.taskKey_ = qs(r.taskKey);
  m.taskTitle_ = qs(r.taskTitle);
  m.taskThreadRootEventId_ = qs(r.taskThreadRootEventId);
  m.taskUrl_ = qs(r.taskUrl);
  m.replyToMessageId_ = qs(r.replyToMessageId);
  m.attachment_ = r.attachment;
  m.editedAt_ = r.editedAt;
  m.deletedAt_ = r.deletedAt;
  m.mentionedMessengerUserIds_ = idList(r.mentionedMessengerUserIds);
  m.senderDisplayName_ = qs(r.senderDisplayName);

  const std::optional<ContentObject> content = decodeMessageContent(r.content);
  // Points into the local above, which must outlive the parsing. Each parser runs regardless of
  // the others, so a message can carry several kinds of content.
  const ContentObject* c = content ? &*content : nullptr;
  m.albumId_ = jsonNonEmptyText(jsonMember(c, content_keys::kAlbumId));
  m.forwardedFrom_ = jsonNonEmptyText(jsonMember(c, content_keys::kForwardedFrom));
  m.forwardedFromUid_ = jsonInteger(jsonMember(c, content_keys::kForwardedFromUid));
  m.forwardSource_ = ForwardSource::tryParse(c);
  m.statusCard_ = StatusCardData::tryParse(c);
  m.sticker_ = StickerData::tryParse(c);
  m.contactCard_ = SharedContactData::tryParse(c);
  m.contactList_ = SharedContactListData::tryParse(c);
  m.crmProposalId_ = crmId(c, content_keys::kCrmProposal, "proposalId");
  m.crmDealId_ = crmId(c, content_keys::kCrmEvent, "dealId");

  m.status_ = ChatMessageStatus::sent;
  m.localImageBytes_ = std::move(overrideLocalImageBytes);
  return m;
}

// The clock is read only when no time is given. The event id stays none, which toString shows as
// "<pending>".
ChatMessage ChatMessage::optimistic(OptimisticArgs a, const kiv::async::Scheduler& clock) {
  ChatMessage m;
  m.body_ = std::move(a.body);
  m.clientTxnId_ = std::move(a.clientTxnId);
  m.senderMatrixUserId_ = std::move(a.senderMatrixUserId);
  m.senderMessengerUserId_ = a.senderMessengerUserId;
  m.albumId_ = std::move(a.albumId);
  m.attachment_ = std::move(a.attachment);
  m.localImageBytes_ = std::move(a.localImageBytes);
  m.localMimeType_ = std::move(a.localMimeType);
  m.mentionedMessengerUserIds_ = std::move(a.mentionedMessengerUserIds);
  m.msgType_ = std::move(a.msgType);
  m.replyToMessageId_ = std::move(a.replyToMessageId);
  // A given time is converted to UTC as well; hashValue mixes in the UTC flag, so the form of the
  // time matters.
  m.serverTimestamp_ = a.serverTimestamp ? a.serverTimestamp->toUtc()
                                         : Timestamp::fromMillisUtc(clock.systemMillis());
  m.sticker_ = std::move(a.sticker);
  m.threadId_ = std::move(a.threadId);
  m.status_ = ChatMessageStatus::pending;
  return m;
}

ChatMessage ChatMessage::derived() const {
  ChatMessage m = *this;
  m.lastError_.reset();
  return m;
}

ChatMessage ChatMessage::failed(ErrorValue error) const {
  ChatMessage m = derived();
  m.status_ = ChatMessageStatus::failed;
  m.lastError_ = std::move(error);
  return m;
}

// The client transaction id stays the same, so the new attempt is still the same message.
ChatMessage ChatMessage::retrying() const {
  ChatMessage m = derived();
  m.status_ = ChatMessageStatus::pending;
  return m;
}

// The mentions are replaced, not merged: leaving the argument out clears the old ones. The
// delivery status stays.
ChatMessage ChatMessage::withEdit(Timestamp editedAt, QString newBody,
                                  std::optional<QList<std::int64_t>> newMentions) const {
  ChatMessage m = derived();
  m.body_ = std::move(newBody);
  m.editedAt_ = editedAt;
  m.mentionedMessengerUserIds_ = std::move(newMentions);
  return m;
}

ChatMessage ChatMessage::withServerEdit(const kiv::proto::MessengerMessage& edited) const {
  ChatMessage m = withEdit(editTime(edited), qs(edited.body), idList(edited.mentionedMessengerUserIds));
  const std::optional<ContentObject> content = decodeMessageContent(edited.content);
  // Content that does not decode leaves the cards as they were. Content that does replaces all
  // three, so a card the edit no longer carries is dropped.
  if (!content) return m;
  // Only the cards can change with an edit; stickers, albums, forwards and CRM ids stay.
  m.statusCard_ = StatusCardData::tryParse(&*content);
  m.contactCard_ = SharedContactData::tryParse(&*content);
  m.contactList_ = SharedContactListData::tryParse(&*content);
  return m;
}

// Ids, sender, time, thread, reply, album, forward and task fields stay, so the deleted message
// keeps its place and its links. Everything shown as its content goes, including the local picture
// bytes.
ChatMessage ChatMessage::withDelete(Timestamp deletedAt) const {
  ChatMessage m = derived();
  m.body_.clear();
  m.deletedAt_ = deletedAt;
  m.attachment_.reset();
  m.mentionedMessengerUserIds_.reset();
  m.crmProposalId_.reset();
  m.crmDealId_.reset();
  m.statusCard_.reset();
  m.sticker_.reset();
  m.contactCard_.reset();
  m.contactList_.reset();
  m.localImageBytes_.reset();
  m.localMimeType_.reset();
  return m;
}

ChatMessage ChatMessage::withUploadedAttachment(kiv::proto::AttachmentRef attachment) const {
  ChatMessage m = derived();
  // Has to come before the next line, which moves the attachment away. The local picture bytes are
  // kept, and the status is not changed by an upload.
  m.msgType_ = matrixMsgTypeForMime(QString::fromStdString(attachment.mimeType));
  m.attachment_ = std::move(attachment);
  m.contactCard_.reset();
  m.contactList_.reset();
  return m;
}

// Stage, thread root and URL are overwritten even with none. A badge holding only the stage "done"
// clears an old URL, while the old key and title stay.
ChatMessage ChatMessage::withTaskBadge(TaskBadge badge) const {
  ChatMessage m = *this;  // the one derivation that keeps lastError
  m.taskStage_ = std::move(badge.taskStage);
  m.taskThreadRootEventId_ = std::move(badge.taskThreadRootEventId);
  m.taskUrl_ = std::move(badge.taskUrl);
  if (badge.taskKey) m.taskKey_ = std::move(badge.taskKey);
  if (badge.taskTitle) m.taskTitle_ = std::move(badge.taskTitle);
  return m;
}

// An edit that changes only the mentions or the edit time gives an equal value, so a caller
// comparing messages to detect changes does not see it.
bool operator==(const ChatMessage& a, const ChatMessage& b) {
  return a.clientTxnId_ == b.clientTxnId_ && a.matrixEventId_ == b.matrixEventId_ &&
         a.senderMatrixUserId_ == b.senderMatrixUserId_ && a.body_ == b.body_ &&
         a.serverTimestamp_ == b.serverTimestamp_ && a.status_ == b.status_ &&
         a.taskStage_ == b.taskStage_ && a.taskThreadRootEventId_ == b.taskThreadRootEventId_ &&
         a.taskUrl_ == b.taskUrl_ && mediaUrl(a.attachment_) == mediaUrl(b.attachment_);
}

// Leaving the sender out is allowed: equal messages still hash alike, and two that differ only in
// the sender collide and are told apart by operator==.
std::size_t ChatMessage::hashValue() const {
  std::size_t h = 0;
  combine(h, hashOf(clientTxnId_));
  combine(h, hashOf(matrixEventId_));
  combine(h, hashOf(body_));
  combine(h, std::hash<std::int64_t>{}(serverTimestamp_.micros) ^ (serverTimestamp_.isUtc ? 1 : 0));
  combine(h, static_cast<std::size_t>(status_));
  combine(h, hashOf(taskStage_));
  combine(h, hashOf(taskThreadRootEventId_));
  combine(h, hashOf(taskUrl_));
  combine(h, hashOf(mediaUrl(attachment_)));
  return h;
}

QString ChatMessage::toString() const {
  // A body of 20 UTF-16 units is shown whole; one of 21 is cut to 20 and gets the ellipsis.
  QString shown = body_.size() > 20 ? body_.first(20) + QStringLiteral("\u2026") : body_;
  return QStringLiteral("ChatMessage(") + chatMessageStatusName(status_) + u' ' +
         matrixEventId_.value_or(QStringLiteral("<pending>")) + QStringLiteral(" body=") + shown + u')';
}

// Three reactions including the user's own read "ReactionGroup(👍 ×3 mine)".
QString ReactionGroup::toString() const {
  QString s = QStringLiteral("ReactionGroup(") + emoji + QStringLiteral(" \u00d7") + QString::number(count);
  if (mine) s += QStringLiteral(" mine");
  return s + u')';
}

}  // namespace kiv::messenger
