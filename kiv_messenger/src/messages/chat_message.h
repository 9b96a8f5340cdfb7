/*
 * Declares the message value, its two factories, the derivations and read-only access, with a
 * small reaction summary beside it. The constructor is private, so a message begins either as a
 * server record, already sent, or as a local one, still pending. No method changes an existing
 * value in place; a holder replaces its copy by assigning a derived one. Hash adapters for Qt and
 * standard containers both rest on the same member hash.
 */
#pragma once
// The one message value every chat view works with. Immutable: each change (delivery state,
// edit, deletion, upload result, task badge) is a new value made by a derivation, which the
// messages controller swaps into its list.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "messages/content_records.h"
#include "messages/error_value.h"
#include "protocol/attachment_ref.h"
#include "protocol/messenger_message.h"
#include "protocol/wire/timestamp.h"

namespace kiv::async {
// Declared only, since a reference in one signature is all that is needed here.
class Scheduler;
}

namespace kiv::messenger {

// Only fromServer yields sent; failed() and retrying() switch between the other two. The numeric
// value goes into the message hash.
enum class ChatMessageStatus { pending, sent, failed };
QString chatMessageStatusName(ChatMessageStatus status);

using Timestamp = kiv::proto::Timestamp;

class ChatMessage {
 public:
  // A struct rather than a long parameter list, so a caller names what applies and the rest keeps
  // its default. It is taken by value and its larger parts are moved into the message.
  struct OptimisticArgs {
    QString body;
    QString clientTxnId;
    QString senderMatrixUserId;
    // Left unset, this gives the message a present id of 0, not none.
    std::int64_t senderMessengerUserId = 0;
    std::optional<QString> albumId;
    std::optional<kiv::proto::AttachmentRef> attachment;
    std::optional<QByteArray> localImageBytes;
    std::optional<QString> localMimeType;
    std::optional<QList<std::int64_t>> mentionedMessengerUserIds;
    // The type for plain text; withUploadedAttachment later replaces it by one chosen from the
    // attachment's MIME type.
    QString msgType = QStringLiteral("m.text");
    std::optional<QString> replyToMessageId;
    std::optional<Timestamp> serverTimestamp;  // none: now, in UTC, from the clock
    std::optional<StickerData> sticker;
    std::optional<QString> threadId;
  };

  // The five task values of a badge; taskKey and taskTitle keep the old value when none.
  struct TaskBadge {
    std::optional<QString> taskKey;
    std::optional<QString> taskStage;
    std::optional<QString> taskThreadRootEventId;
    std::optional<QString> taskTitle;
    std::optional<QString> taskUrl;
  };

  // Status sent, content fields from the record's content object.
  static ChatMessage fromServer(const kiv::proto::MessengerMessage& record,
                                std::optional<QString> overrideClientTxnId = std::nullopt,
                                std::optional<QByteArray> overrideLocalImageBytes = std::nullopt);
  // A pending bubble: exactly the given fields, everything else none.
  static ChatMessage optimistic(OptimisticArgs args, const kiv::async::Scheduler& clock);

  // The current status is not checked, so the caller decides when a failure applies.
  ChatMessage failed(ErrorValue error = ErrorValue::sendFailed()) const;
  ChatMessage retrying() const;
  ChatMessage withEdit(Timestamp editedAt, QString newBody,
                       std::optional<QList<std::int64_t>> newMentionedMessengerUserIds = std::nullopt) const;
  // No id is compared: the caller must already have matched the edit record to this message.
  ChatMessage withServerEdit(const kiv::proto::MessengerMessage& edited) const;
  ChatMessage withDelete(Timestamp deletedAt) const;
  ChatMessage withUploadedAttachment(kiv::proto::AttachmentRef attachment) const;
  ChatMessage withTaskBadge(TaskBadge badge) const;

  // The getters that return references point into this value. Copy what is needed before the
  // message is replaced in its list or goes out of scope.
  const std::optional<QString>& clientTxnId() const { return clientTxnId_; }
  const std::optional<QString>& matrixEventId() const { return matrixEventId_; }
  const QString& senderMatrixUserId() const { return senderMatrixUserId_; }
  const std::optional<std::int64_t>& senderMessengerUserId() const { return senderMessengerUserId_; }
  const QString& body() const { return body_; }
  const std::optional<std::int64_t>& crmProposalId() const { return crmProposalId_; }
  const std::optional<std::int64_t>& crmDealId() const { return crmDealId_; }
  const QString& msgType() const { return msgType_; }
  const Timestamp& serverTimestamp() const { return serverTimestamp_; }
  const std::optional<QString>& threadId() const { return threadId_; }
  const std::optional<std::int64_t>& threadReplyCount() const { return threadReplyCount_; }
  const std::optional<QString>& taskStage() const { return taskStage_; }
  const std::optional<QString>& taskKey() const { return taskKey_; }
  const std::optional<QString>& taskTitle() const { return taskTitle_; }
  const std::optional<QString>& taskThreadRootEventId() const { return taskThreadRootEventId_; }
  const std::optional<QString>& taskUrl() const { return taskUrl_; }
  const std::optional<QString>& replyToMessageId() const { return replyToMessageId_; }
  ChatMessageStatus status() const { return status_; }
  const std::optional<ErrorValue>& lastError() const { return lastError_; }
  const std::optional<kiv::proto::AttachmentRef>& attachment() const { return attachment_; }
  const std::optional<Timestamp>& editedAt() const { return editedAt_; }
  const std::optional<Timestamp>& deletedAt() const { return deletedAt_; }
  const std::optional<QList<std::int64_t>>& mentionedMessengerUserIds() const { return mentionedMessengerUserIds_; }
  const std::optional<QString>& senderDisplayName() const { return senderDisplayName_; }
  const std::optional<QString>& albumId() const { return albumId_; }
  const std::optional<QString>& forwardedFrom() const { return forwardedFrom_; }
  const std::optional<std::int64_t>& forwardedFromUid() const { return forwardedFromUid_; }
  const std::optional<ForwardSource>& forwardSource() const { return forwardSource_; }
  const std::optional<StatusCardData>& statusCard() const { return statusCard_; }
  const std::optional<StickerData>& sticker() const { return sticker_; }
  const std::optional<SharedContactData>& contactCard() const { return contactCard_; }
  const std::optional<SharedContactListData>& contactList() const { return contactList_; }
  const std::optional<QByteArray>& localImageBytes() const { return localImageBytes_; }
  const std::optional<QString>& localMimeType() const { return localMimeType_; }

  // Depends on the name alone: a message with only a forward source or a forwarder's id does not
  // count as forwarded.
  bool isForwarded() const { return forwardedFrom_ && !forwardedFrom_->isEmpty(); }
  // Deletion is a mark, not a removal: the message lives on with an empty body and its content
  // fields reset.
  bool isDeleted() const { return deletedAt_.has_value(); }

  // Identity: transaction id, event id, sender, body, time, status, three task fields and the
  // attachment's media URL. Nothing else, so a change of only other fields compares equal.
  friend bool operator==(const ChatMessage& a, const ChatMessage& b);
  // The same values without the sender.
  std::size_t hashValue() const;
  // "ChatMessage(sent $eventId body=...)" with the body cut to 20 characters.
  QString toString() const;

 private:
  // Private, because a default-made value has no sender, time or type until a factory fills them
  // in.
  ChatMessage() = default;
  // A copy with lastError dropped: every derivation but withTaskBadge starts from it.
  ChatMessage derived() const;

  std::optional<QString> clientTxnId_;
  std::optional<QString> matrixEventId_;
  QString senderMatrixUserId_;
  std::optional<std::int64_t> senderMessengerUserId_;
  QString body_;
  // This id and the deal id below are at least 1 when present, as fromServer drops smaller ones.
  std::optional<std::int64_t> crmProposalId_;
  std::optional<std::int64_t> crmDealId_;
  QString msgType_;
  // For a pending message this is the time given by the sender's side or read from the local
  // clock, not one the server assigned.
  Timestamp serverTimestamp_;
  std::optional<QString> threadId_;
  std::optional<std::int64_t> threadReplyCount_;
  std::optional<QString> taskStage_;
  std::optional<QString> taskKey_;
  std::optional<QString> taskTitle_;
  std::optional<QString> taskThreadRootEventId_;
  std::optional<QString> taskUrl_;
  std::optional<QString> replyToMessageId_;
  ChatMessageStatus status_ = ChatMessageStatus::pending;
  // Set only by failed(), so a present error implies the status failed. The reverse does not hold:
  // withEdit on a failed message keeps the status but drops the error.
  std::optional<ErrorValue> lastError_;
  std::optional<kiv::proto::AttachmentRef> attachment_;
  std::optional<Timestamp> editedAt_;
  std::optional<Timestamp> deletedAt_;
  // None and an empty list are kept apart: none means that the record or the edit carried no list.
  std::optional<QList<std::int64_t>> mentionedMessengerUserIds_;
  std::optional<QString> senderDisplayName_;
  std::optional<QString> albumId_;
  std::optional<QString> forwardedFrom_;
  std::optional<std::int64_t> forwardedFromUid_;
  std::optional<ForwardSource> forwardSource_;
  std::optional<StatusCardData> statusCard_;
  std::optional<StickerData> sticker_;
  std::optional<SharedContactData> contactCard_;
  std::optional<SharedContactListData> contactList_;
  // QByteArray shares its data between copies, so deriving a message does not duplicate the
  // picture.
  std::optional<QByteArray> localImageBytes_;
  // Comes from the optimistic factory alone. A message built by fromServer has none, even when the
  // local picture bytes were handed over to it.
  std::optional<QString> localMimeType_;
};

// Found by QHash and QSet through argument-dependent lookup. For one seed, equal messages give
// equal results, because only hashValue() and the seed enter.
inline std::size_t qHash(const ChatMessage& m, std::size_t seed = 0) noexcept {
  return m.hashValue() ^ (seed + 0x9e3779b97f4a7c15ULL + (m.hashValue() << 6));
}

// The aggregated reaction of one message.
struct ReactionGroup {
  QString emoji;
  std::int64_t count = 0;
  bool mine = false;
  // Compares all three fields, unlike the message's own equality, so a changed count or own mark
  // shows as a difference.
  bool operator==(const ReactionGroup&) const = default;
  QString toString() const;
};

}  // namespace kiv::messenger

// Lets the standard unordered containers use messages as keys, with the same hash as the Qt
// adapter but without a seed.
template <>
struct std::hash<kiv::messenger::ChatMessage> {
  std::size_t operator()(const kiv::messenger::ChatMessage& m) const noexcept { return m.hashValue(); }
};
