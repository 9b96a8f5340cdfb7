#pragma once
// One queued item of the outbox: a text, an attachment or a CRM activity waiting to be sent.
#include <optional>

#include <QList>
#include <QString>
#include <QStringView>

namespace kiv::messenger {

namespace outbox {
inline constexpr QStringView kKindText = u"text";
inline constexpr QStringView kKindAttachment = u"attachment";
inline constexpr QStringView kKindCrmActivity = u"crm_activity";

inline constexpr QStringView kStatusPending = u"pending";
inline constexpr QStringView kStatusSending = u"sending";
inline constexpr QStringView kStatusFailed = u"failed";

inline constexpr QStringView kDefaultMsgType = u"m.text";
}  // namespace outbox

struct OutboxItem {
  QString clientTxnId;  // the row's key, the same on every try
  qint64 userId = 0;    // owner; the store writes its own user id
  qint64 roomId = 0;    // 0 for a CRM activity
  QString kind;         // outbox::kKind*
  QString body;         // message text, or the CRM activity as JSON text
  QString msgType = outbox::kDefaultMsgType.toString();
  std::optional<QString> attachmentPath;
  std::optional<QString> mimeType;
  std::optional<QString> originalFilename;
  std::optional<QString> albumId;
  std::optional<QList<qint64>> mentionedMessengerUserIds;
  std::optional<QString> replyToMatrixEventId;
  QString status = outbox::kStatusPending.toString();
  qint64 attempts = 0;
  // Pending: earliest next try (0 = at once). Failed CRM activity: when it may be purged.
  qint64 nextAttemptAt = 0;
  std::optional<QString> lastError;
  qint64 createdAt = 0;  // ms since the epoch; lists are ordered by it, oldest first

  bool isFailed() const { return status == outbox::kStatusFailed; }
  bool isAttachment() const { return kind == outbox::kKindAttachment; }

  // The mentions column: a JSON array of integers. Anything else (no text, empty text,
  // text that is not JSON, a non-array) reads as no list; non-integer elements are skipped.
  static std::optional<QList<qint64>> mentionsFromJson(const std::optional<QString>& text);
  static std::optional<QString> mentionsToJson(const std::optional<QList<qint64>>& ids);

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

}  // namespace kiv::messenger
