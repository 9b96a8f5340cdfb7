#pragma once
// The offline cache of one server, opened for one signed-in messenger user: cached rooms,
// messages, room details, attachment images, CRM copies and the outbox. One SQLite file per
// server; the rows of every user of that server share it and every statement filters by the
// store's user id.
//
// Every operation is asynchronous: its statements run as one job on the file's worker thread
// (a compound operation in one transaction, so operations on one room never interleave) and
// the caller resumes on its own thread. Operations may be started without awaiting earlier
// ones; they run in the order they were started. SQLite errors reach the caller unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "outbox/outbox_item.h"
#include "protocol/messenger_message.h"
#include "protocol/room_details.h"
#include "protocol/room_summary.h"
#include "rooms/room_rows.h"

namespace kiv::messenger {

class CacheDatabase;
class Connection;

enum class AttachmentKind { Full, Thumbnail };

class MessengerCacheStore : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSchemaVersion = 5;
  // The runtime's default byte limit of the attachment cache (200 MiB).
  static constexpr qint64 kDefaultAttachmentLimitBytes = 209'715'200;
  // Preview length in UTF-16 code units.
  static constexpr qsizetype kPreviewLength = 120;
  // How long a failed CRM activity is kept before the purge may drop it.
  static constexpr qint64 kCrmActivityKeepMs = 604'800'000;

  // Current time in ms since the epoch; attachment access times are taken from it.
  using NowSource = std::function<qint64()>;

  // Namespace of a server: the first 16 lowercase hex digits of the SHA-256 of its base URL.
  static QString namespaceForBaseUrl(const QString& baseUrl);
  // Every character other than ASCII letters, digits, "_" and "-" becomes "_"; empty gives
  // "default".
  static QString sanitizeNamespace(const QString& ns);
  // "messenger_cache_" + sanitised namespace + ".db"
  static QString databaseFileName(const QString& ns);
  // The preview of a message body: at most 120 UTF-16 units, never splitting a surrogate pair.
  static std::string previewOf(const std::string& body);

  // Opens (creating or upgrading) the file in `directory` for `userId`. Yields nothing when
  // the file cannot be opened or its schema step fails (the reason is logged). Throws only
  // when the SQLite library itself is unusable.
  static QCoro::Task<std::unique_ptr<MessengerCacheStore>> openForUser(QString directory,
                                                                       QString ns, qint64 userId,
                                                                       NowSource now = {});

  ~MessengerCacheStore() override;

  qint64 userId() const { return m_userId; }
  bool isOpen() const { return m_db != nullptr; }

  // Ends the change notifications, waits for the operations already started and releases the
  // connection (closed when no other store of the same file holds it). Calls after close fail.
  QCoro::Task<> close();

  // --- rooms, messages, room details ---
  QCoro::Task<std::vector<proto::RoomSummary>> getRooms(bool includeArchived, qint64 limit);
  QCoro::Task<> putRooms(std::vector<proto::RoomSummary> rooms);
  // Removes the cached rooms missing from a complete fresh list; archived rooms are only
  // looked at when `includeArchived` is set.
  QCoro::Task<> reconcileRooms(std::vector<proto::RoomSummary> fresh, bool includeArchived);
  // The same for a list shared with the caller: nothing is copied on the calling thread (a
  // long room list would stall it), the job reads the list on the worker.
  QCoro::Task<> putRooms(std::shared_ptr<const RoomRows> rooms);
  QCoro::Task<> reconcileRooms(std::shared_ptr<const RoomRows> fresh,
                               bool includeArchived);
  QCoro::Task<> removeRoom(qint64 roomId);
  QCoro::Task<> applyRoomUnreadChanged(qint64 roomId, qint64 unreadCount);
  QCoro::Task<std::optional<qint64>> unreadCount(qint64 roomId);
  // Newest first.
  QCoro::Task<std::vector<proto::MessengerMessage>> getMessages(qint64 roomId, qint64 limit);
  QCoro::Task<> putMessages(qint64 roomId, std::vector<proto::MessengerMessage> messages);
  QCoro::Task<> resetRoomMessages(qint64 roomId);
  QCoro::Task<> applyMessageCreated(proto::MessengerMessage message);
  QCoro::Task<> applyMessageUpdated(proto::MessengerMessage message);
  QCoro::Task<> applyMessageDeleted(qint64 roomId, std::string matrixEventId);
  QCoro::Task<std::optional<proto::RoomDetails>> getRoomDetails(qint64 roomId);
  QCoro::Task<> putRoomDetails(qint64 roomId, proto::RoomDetails details);

  // --- attachment images ---
  QCoro::Task<> putAttachment(QString mxcUrl, AttachmentKind kind, QByteArray bytes);
  QCoro::Task<std::optional<QByteArray>> getAttachment(QString mxcUrl, AttachmentKind kind);
  // Deletes least recently used entries until the user's total is at most `limitBytes`;
  // a negative limit deletes nothing. Returns the number of entries deleted.
  QCoro::Task<qint64> evictAttachmentsToLimit(qint64 limitBytes);
  QCoro::Task<qint64> attachmentsCacheSize();
  QCoro::Task<qint64> clearAttachments();

  // --- CRM copies (text under text keys; the store neither parses nor checks them) ---
  QCoro::Task<std::optional<QString>> getCrm(QString key);
  QCoro::Task<> putCrm(QString key, QString text);
  QCoro::Task<> removeCrm(QString key);

  // --- outbox ---
  // Inserts the item as the store's user, replacing any row with the same client txn id.
  QCoro::Task<> enqueueOutbox(OutboxItem item);
  QCoro::Task<QList<OutboxItem>> allOutbox();
  QCoro::Task<QList<OutboxItem>> outboxForRoom(qint64 roomId);
  // Pending rows due at `nowMs`, oldest first.
  QCoro::Task<QList<OutboxItem>> outboxDue(qint64 nowMs);
  QCoro::Task<> markOutboxSending(QString clientTxnId);
  QCoro::Task<> markOutboxBackoff(QString clientTxnId, qint64 attempts, QString lastError,
                                  qint64 nextAttemptAt);
  // Absent attempts / nextAttemptAt keep the row's values.
  QCoro::Task<> markOutboxFailed(QString clientTxnId, std::optional<qint64> attempts,
                                 QString lastError, std::optional<qint64> nextAttemptAt);
  QCoro::Task<> resetOutboxForRetry(QString clientTxnId);
  QCoro::Task<> deleteOutbox(QString clientTxnId);
  QCoro::Task<> resetOutboxSendingToPending();
  // Drops failed CRM activities whose keep time is over at `nowMs` and adds them to the
  // "expiredActivities:<spaceId>" counters, all in one transaction.
  QCoro::Task<> purgeFailedCrmActivities(qint64 nowMs);

 Q_SIGNALS:
  // The room id of every changed outbox row: 0 for CRM activities and for a purge. Emitted on
  // the store's thread after the change is committed, never after close.
  void outboxRoomChanges(qint64 roomId);

 private:
  MessengerCacheStore(std::shared_ptr<CacheDatabase> db, qint64 userId, NowSource now);
  std::shared_ptr<CacheDatabase> database() const;  // throws once closed
  void notifyOutbox(qint64 roomId);
  // How an outbox change is committed: Durable syncs it in full before it is reported.
  enum class Commit { Normal, Durable };
  // Runs an outbox change as one job and notifies the room ids it yields.
  QCoro::Task<> changeOutbox(std::function<std::vector<qint64>(Connection&)> job,
                             Commit commit = Commit::Normal);

  std::shared_ptr<CacheDatabase> m_db;
  qint64 m_userId;
  NowSource m_now;
  bool m_closed = false;
};

}  // namespace kiv::messenger
