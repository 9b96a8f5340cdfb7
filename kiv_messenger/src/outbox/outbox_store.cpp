// The outbox operations of the cache store: rows of the table `outbox`, their status changes
// and the change notifications per room.
#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include <QPointer>

#include "cache/cache_database.h"
#include "cache/cache_rows.h"
#include "cache/messenger_cache_store.h"
#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"

namespace kiv::messenger {

namespace {

// Makes an owned UTF-8 copy, so the bound value does not depend on the view. Taking a view lets
// the QString fields and the status and kind constants go through the same helper.
std::string utf8(QStringView text) {
  return text.toString().toStdString();
}

// Keeps "absent" apart from "empty": no value is stored as NULL, an empty string as empty text.
// readOutboxRows turns NULL back into an absent value, so the difference survives the round trip.
void bindText(Statement& st, int index, const std::optional<QString>& text) {
  if (text) {
    st.bind(index, text->toStdString());
  } else {
    st.bindNull(index);
  }
}

// Writes all 17 columns in the table's order, replacing a row with the same client txn id.
void insertOutboxRow(Connection& c, const OutboxItem& item) {
  // REPLACE drops the old row and inserts a new one, so nothing of the old row is merged in:
  // attempts, lastError and createdAt come from the item too. The placeholder numbers follow the
  // column list, so a new column needs its name, its placeholder and its bind here, and an entry
  // in both Col and kNames below.
  auto st = c.prepare(
      "INSERT OR REPLACE INTO outbox (clientTxnId, userId, roomId, kind, body, msgType, "
      "attachmentPath, mimeType, originalFilename, albumId, mentionsJson, replyToMatrixEventId, "
      "status, attempts, nextAttemptAt, lastError, createdAt) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  st.bind(1, utf8(item.clientTxnId))
      .bind(2, std::int64_t{item.userId})
      .bind(3, std::int64_t{item.roomId})
      .bind(4, utf8(item.kind))
      .bind(5, utf8(item.body))
      .bind(6, utf8(item.msgType));
  bindText(st, 7, item.attachmentPath);
  bindText(st, 8, item.mimeType);
  bindText(st, 9, item.originalFilename);
  bindText(st, 10, item.albumId);
  bindText(st, 11, OutboxItem::mentionsToJson(item.mentionedMessengerUserIds));
  bindText(st, 12, item.replyToMatrixEventId);
  st.bind(13, utf8(item.status))
      .bind(14, std::int64_t{item.attempts})
      .bind(15, std::int64_t{item.nextAttemptAt});
  bindText(st, 16, item.lastError);
  st.bind(17, std::int64_t{item.createdAt});
  st.exec();
}

// Reads rows by column name, so an outbox table kept from an older file reads too; a missing
// or null column takes the field's default.
QList<OutboxItem> readOutboxRows(Statement& st) {
  enum Col {
    kTxn,
    kUser,
    kRoom,
    kKind,
    kBody,
    kMsgType,
    kPath,
    kMime,
    kFilename,
    kAlbum,
    kMentions,
    kReply,
    kStatus,
    kAttempts,
    kNextAt,
    kLastError,
    kCreatedAt,
    kCount
  };
  // Must stay in the order of Col, since an enum value is the index of its name here. An enum
  // value added without a name still compiles and leaves an empty string at the end of the array.
  static constexpr std::string_view kNames[kCount] = {
      "clientTxnId",    "userId",       "roomId",
      "kind",           "body",         "msgType",
      "attachmentPath", "mimeType",     "originalFilename",
      "albumId",        "mentionsJson", "replyToMatrixEventId",
      "status",         "attempts",     "nextAttemptAt",
      "lastError",      "createdAt"};
  int index[kCount];
  // -1 marks a field whose column the result lacks. With a table that has no albumId column,
  // index[kAlbum] stays -1 and the item's albumId is absent.
  std::fill(std::begin(index), std::end(index), -1);
  // The name lookup is done once per statement, before the first step, so reading a row costs no
  // string comparisons. Columns that match no known name are ignored, which is what lets the
  // callers use SELECT *.
  for (int col = 0; col < st.columnCount(); ++col) {
    const auto name = st.columnName(col);
    for (int f = 0; f < kCount; ++f) {
      if (kNames[f] == name) index[f] = col;
    }
  }
  const auto text = [&](int f) -> std::optional<QString> {
    // The test for -1 has to come first, because isNull must not be asked about a column that is
    // not there.
    if (index[f] < 0 || st.isNull(index[f])) return std::nullopt;
    const auto value = st.columnText(index[f]);
    // fromUtf8 copies the bytes, so the item stays valid after the next step() moves the statement
    // on to another row.
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
  };
  const auto integer = [&](int f) -> qint64 {
    if (index[f] < 0 || st.isNull(index[f])) return 0;
    return st.columnInt(index[f]);
  };

  QList<OutboxItem> items;
  while (st.step()) {
    OutboxItem item;
    item.clientTxnId = text(kTxn).value_or(QString());
    item.userId = integer(kUser);
    item.roomId = integer(kRoom);
    item.kind = text(kKind).value_or(QString());
    item.body = text(kBody).value_or(QString());
    item.msgType = text(kMsgType).value_or(outbox::kDefaultMsgType.toString());
    item.attachmentPath = text(kPath);
    item.mimeType = text(kMime);
    item.originalFilename = text(kFilename);
    item.albumId = text(kAlbum);
    item.mentionedMessengerUserIds = OutboxItem::mentionsFromJson(text(kMentions));
    item.replyToMatrixEventId = text(kReply);
    item.status = text(kStatus).value_or(outbox::kStatusPending.toString());
    item.attempts = integer(kAttempts);
    item.nextAttemptAt = integer(kNextAt);
    item.lastError = text(kLastError);
    item.createdAt = integer(kCreatedAt);
    items.append(std::move(item));
  }
  return items;
}

// The room of the user's row with this client txn id, if there is one.
std::optional<qint64> outboxRoomId(Connection& c, std::int64_t userId, const std::string& txn) {
  auto st = c.prepare("SELECT roomId FROM outbox WHERE userId = ?1 AND clientTxnId = ?2 LIMIT 1");
  st.bind(1, userId).bind(2, txn);
  if (!st.step()) return std::nullopt;
  return st.columnInt(0);
}

// Turns the lookup result into the list changeOutbox expects. An empty list means no notification,
// which is the outcome when the row is already gone.
std::vector<qint64> roomIfFound(const std::optional<qint64>& room) {
  return room ? std::vector<qint64>{*room} : std::vector<qint64>{};
}


// Commits on this connection are synced in full while it lives (outside any transaction).
class DurableCommits {
 public:
  // SQLite does not let the synchronous level change inside a transaction, so the guard has to be
  // built before the job opens one and destroyed after it has ended.
  explicit DurableCommits(Connection& c) : c_(c) { c_.execScript("PRAGMA synchronous = FULL"); }
  ~DurableCommits() {
    try {
      c_.execScript("PRAGMA synchronous = NORMAL");
    } catch (...) {
    }
  }
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;

 private:
  Connection& c_;
};

}  // namespace

// Common path of the outbox writes: runs the job against the database, then notifies each room the
// job returned. Notifying after the job has finished means a listener that reads the outbox again
// sees the change.
QCoro::Task<> MessengerCacheStore::changeOutbox(
    std::function<std::vector<qint64>(Connection&)> job, Commit commit) {
  // Taken before the first suspension, because the store may be destroyed while the job runs;
  // after the co_await, members may be touched only through this pointer.
  QPointer<MessengerCacheStore> self(this);
  // What the user queued, retried or discarded reaches the disk before the change is reported
  // (FULL), so a power loss cannot roll a queued text back or revive a discarded one. The
  // sender's own status updates stay on NORMAL like the rest of the cache: losing one only
  // means a resend under the same client transaction id.
  auto call = database()->run([job = std::move(job), commit](Connection& c) {
    // Declared outside the job so that it outlives it: the job's statements finish and commit
    // under FULL, its result is built, and then the destructor goes back to NORMAL.
    std::optional<DurableCommits> durable;
    if (commit == Commit::Durable) durable.emplace(c);
    return job(c);
  });
  const auto rooms = co_await call;
  for (const qint64 room : rooms) {
    // A listener may close and drop the store on the first notification.
    if (!self) co_return;
    self->notifyOutbox(room);
  }
}

QCoro::Task<> MessengerCacheStore::enqueueOutbox(OutboxItem item) {
  // Whatever user id the caller filled in is overwritten, so the row belongs to this store's user
  // and is found by the other queries, which filter on m_userId.
  item.userId = m_userId;
  return changeOutbox(
      [item = std::move(item)](Connection& c) {
        insertOutboxRow(c, item);
        return std::vector<qint64>{item.roomId};
      },
      Commit::Durable);
}

QCoro::Task<QList<OutboxItem>> MessengerCacheStore::allOutbox() {
  // The user id is captured by value, so the job does not reach into the store, which may be gone
  // by the time it runs.
  auto call = database()->run([uid = m_userId](Connection& c) {
    auto st = c.prepare("SELECT * FROM outbox WHERE userId = ?1 ORDER BY createdAt ASC");
    st.bind(1, uid);
    return readOutboxRows(st);
  });
  auto items = co_await call;
  co_return items;
}

QCoro::Task<QList<OutboxItem>> MessengerCacheStore::outboxForRoom(qint64 roomId) {
  auto call = database()->run([uid = m_userId, roomId](Connection& c) {
    auto st =
        c.prepare("SELECT * FROM outbox WHERE userId = ?1 AND roomId = ?2 ORDER BY createdAt ASC");
    st.bind(1, uid).bind(2, roomId);
    return readOutboxRows(st);
  });
  auto items = co_await call;
  co_return items;
}

QCoro::Task<QList<OutboxItem>> MessengerCacheStore::outboxDue(qint64 nowMs) {
  auto call = database()->run([uid = m_userId, nowMs](Connection& c) {
    auto st = c.prepare(
        "SELECT * FROM outbox WHERE userId = ?1 AND status = ?2 AND nextAttemptAt <= ?3 "
        "ORDER BY createdAt ASC");
    // The time bound is inclusive: a row with nextAttemptAt 12000 is skipped at nowMs 11999 and
    // returned at 12000. Rows marked sending or failed are left out whatever their time.
    st.bind(1, uid).bind(2, utf8(outbox::kStatusPending)).bind(3, nowMs);
    return readOutboxRows(st);
  });
  auto items = co_await call;
  co_return items;
}

// Changes the status alone. Attempts and nextAttemptAt stay, so a row later put back by
// resetOutboxSendingToPending is due again just as before. If the row was deleted meanwhile, the
// update matches nothing and no room is notified.
QCoro::Task<> MessengerCacheStore::markOutboxSending(QString clientTxnId) {
  return changeOutbox([uid = m_userId, txn = clientTxnId.toStdString()](Connection& c) {
    auto st = c.prepare("UPDATE outbox SET status = ?3 WHERE userId = ?1 AND clientTxnId = ?2");
    st.bind(1, uid).bind(2, txn).bind(3, utf8(outbox::kStatusSending));
    st.exec();
    return roomIfFound(outboxRoomId(c, uid, txn));
  });
}

// The row becomes pending again, but outboxDue passes over it until nextAttemptAt. The attempt
// count is stored as given, not incremented here, so the caller must pass the new total.
QCoro::Task<> MessengerCacheStore::markOutboxBackoff(QString clientTxnId, qint64 attempts,
                                                     QString lastError, qint64 nextAttemptAt) {
  return changeOutbox([uid = m_userId, txn = clientTxnId.toStdString(), attempts,
                       error = lastError.toStdString(), nextAttemptAt](Connection& c) {
    auto st = c.prepare(
        "UPDATE outbox SET status = ?3, attempts = ?4, lastError = ?5, nextAttemptAt = ?6 "
        "WHERE userId = ?1 AND clientTxnId = ?2");
    st.bind(1, uid)
        .bind(2, txn)
        .bind(3, utf8(outbox::kStatusPending))
        .bind(4, attempts)
        .bind(5, error)
        .bind(6, nextAttemptAt);
    st.exec();
    return roomIfFound(outboxRoomId(c, uid, txn));
  });
}

QCoro::Task<> MessengerCacheStore::markOutboxFailed(QString clientTxnId,
                                                    std::optional<qint64> attempts,
                                                    QString lastError,
                                                    std::optional<qint64> nextAttemptAt) {
  return changeOutbox([uid = m_userId, txn = clientTxnId.toStdString(), attempts,
                       error = lastError.toStdString(), nextAttemptAt](Connection& c) {
    // An absent value keeps the column as it is.
    auto st = c.prepare(
        "UPDATE outbox SET status = ?3, lastError = ?4, "
        "attempts = COALESCE(?5, attempts), nextAttemptAt = COALESCE(?6, nextAttemptAt) "
        "WHERE userId = ?1 AND clientTxnId = ?2");
    st.bind(1, uid).bind(2, txn).bind(3, utf8(outbox::kStatusFailed)).bind(4, error);
    // qint64 is long long, while std::int64_t is plain long on some platforms, so the optional is
    // converted explicitly. With no value and 7 in the column, COALESCE(NULL, 7) leaves 7.
    st.bind(5, std::optional<std::int64_t>(attempts));
    st.bind(6, std::optional<std::int64_t>(nextAttemptAt));
    st.exec();
    return roomIfFound(outboxRoomId(c, uid, txn));
  });
}

QCoro::Task<> MessengerCacheStore::resetOutboxForRetry(QString clientTxnId) {
  return changeOutbox(
      [uid = m_userId, txn = clientTxnId.toStdString()](Connection& c) {
        // A nextAttemptAt of 0 lies before any real clock time, so the next outboxDue returns the
        // row. Attempts are left alone, so a manual retry does not grant a fresh allowance of
        // tries.
        auto st = c.prepare(
            "UPDATE outbox SET status = ?3, nextAttemptAt = 0, lastError = NULL "
            "WHERE userId = ?1 AND clientTxnId = ?2");
        st.bind(1, uid).bind(2, txn).bind(3, utf8(outbox::kStatusPending));
        st.exec();
        return roomIfFound(outboxRoomId(c, uid, txn));
      },
      Commit::Durable);
}

QCoro::Task<> MessengerCacheStore::deleteOutbox(QString clientTxnId) {
  return changeOutbox(
      [uid = m_userId, txn = clientTxnId.toStdString()](Connection& c) {
        // The room has to be read before the delete; afterwards the lookup would find no row and
        // the room's listeners would not hear of the change.
        const auto room = outboxRoomId(c, uid, txn);
        auto st = c.prepare("DELETE FROM outbox WHERE userId = ?1 AND clientTxnId = ?2");
        st.bind(1, uid).bind(2, txn);
        st.exec();
        return roomIfFound(room);
      },
      Commit::Durable);
}

QCoro::Task<> MessengerCacheStore::resetOutboxSendingToPending() {
  return changeOutbox([uid = m_userId](Connection& c) {
    std::vector<qint64> rooms;
    {
      // The rooms are collected before the update, since afterwards no row would match the
      // "sending" status. The inner scope also ends the SELECT before the UPDATE starts.
      auto st = c.prepare("SELECT roomId FROM outbox WHERE userId = ?1 AND status = ?2");
      st.bind(1, uid).bind(2, utf8(outbox::kStatusSending));
      while (st.step()) {
        const qint64 room = st.columnInt(0);
        // Lists each room once, so it gets one notification: rows in rooms 7, 9 and 7 give 7, 9.
        if (std::find(rooms.begin(), rooms.end(), room) == rooms.end()) rooms.push_back(room);
      }
    }
    if (rooms.empty()) return rooms;
    auto st = c.prepare("UPDATE outbox SET status = ?3 WHERE userId = ?1 AND status = ?2");
    st.bind(1, uid).bind(2, utf8(outbox::kStatusSending)).bind(3, utf8(outbox::kStatusPending));
    st.exec();
    return rooms;
  });
}

QCoro::Task<> MessengerCacheStore::purgeFailedCrmActivities(qint64 nowMs) {
  return changeOutbox([uid = m_userId, nowMs](Connection& c) {
    // Deletes and counter updates are committed together. Done separately, an interruption between
    // them could lose expired activities from the count or count them twice.
    Transaction tx(c);
    // Copied out first, so that reading the table is over before rows are deleted from it.
    std::vector<std::pair<std::string, std::string>> expired;  // client txn id, body
    {
      // Kept until the later of the failure's keep moment and seven days after queueing.
      auto st = c.prepare(
          "SELECT * FROM outbox WHERE userId = ?1 AND kind = ?2 AND status = ?3 AND "
          "CASE WHEN nextAttemptAt >= createdAt + ?5 THEN nextAttemptAt "
          "ELSE createdAt + ?5 END <= ?4");
      // Example: for a row queued on day 0, a nextAttemptAt on day 2 gives day 7 as the moment it
      // expires, and one on day 10 gives day 10.
      st.bind(1, uid)
          .bind(2, utf8(outbox::kKindCrmActivity))
          .bind(3, utf8(outbox::kStatusFailed))
          .bind(4, nowMs)
          .bind(5, kCrmActivityKeepMs);
      for (const auto& item : readOutboxRows(st)) {
        expired.emplace_back(item.clientTxnId.toStdString(), item.body.toStdString());
      }
    }
    if (expired.empty()) return std::vector<qint64>{};

    std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // space, count; first seen first
    for (const auto& [txn, body] : expired) {
      // Tallies per space: bodies with spaceId 3, 5 and 3 give (3, 2) and (5, 1). A body without
      // an integer spaceId is not counted, but its row is still deleted below.
      if (const auto space = cache_rows::integerMember(body, "spaceId")) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& entry) { return entry.first == *space; });
        if (it == counts.end()) {
          counts.emplace_back(*space, 1);
        } else {
          ++it->second;
        }
      }
      auto del = c.prepare("DELETE FROM outbox WHERE userId = ?1 AND clientTxnId = ?2");
      del.bind(1, uid).bind(2, txn);
      del.exec();
    }
    for (const auto& [space, count] : counts) {
      const std::string key = "expiredActivities:" + std::to_string(space);
      // The total starts from 0 when nothing is stored or the stored text is not a decimal number.
      // A stored "4" with 2 newly expired rows becomes "6".
      std::int64_t old = 0;
      if (const auto stored = cache_rows::readCrm(c, uid, key)) {
        bool ok = false;
        const qint64 value = QString::fromStdString(*stored).toLongLong(&ok, 10);
        if (ok) old = value;
      }
      cache_rows::writeCrm(c, uid, key, std::to_string(old + count));
    }
    tx.commit();
    // Reports room 0 once, however many rows went and whatever their roomId was; when nothing had
    // expired, the earlier return reports no room.
    return std::vector<qint64>{0};
  });
}

}  // namespace kiv::messenger
