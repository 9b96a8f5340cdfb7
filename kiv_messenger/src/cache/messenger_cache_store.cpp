/*
 * Keeps one user's rooms, messages, room details, attachments and CRM texts in a local SQLite
 * file, mostly as JSON beside the few columns needed to sort or filter. openForUser prepares the
 * schema and yields the store. Each operation then hands a lambda to the database worker and
 * awaits it; the lambdas capture the user id and other values rather than the store, so they touch
 * no member on the worker. Work that writes several rows runs in one Transaction that must be
 * committed. After close the database pointer is gone and a further database() call throws.
 */
#include "cache/messenger_cache_store.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <sqlite3.h>

#include "cache/cache_database.h"
#include "cache/cache_rows.h"
#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"

namespace kiv::messenger {

using cache_rows::decode;
using cache_rows::logLine;
using cache_rows::writeMessage;
using cache_rows::writeRoom;

namespace {

// Keys of undecodable rows are deleted in chunks of this many bound values.
constexpr std::size_t kDeleteChunk = 256;

// --- schema ---

void createOutboxTable(Connection& c) {
  // IF NOT EXISTS matters because onUpgrade keeps this table and still runs through here. A column
  // added to this statement therefore reaches only files that have no outbox yet; an existing
  // outbox keeps its old shape.
  c.execScript(
      "CREATE TABLE IF NOT EXISTS outbox ("
      "clientTxnId TEXT PRIMARY KEY, "
      "userId INTEGER NOT NULL, "
      "roomId INTEGER NOT NULL, "
      "kind TEXT NOT NULL, "
      "body TEXT NOT NULL DEFAULT '', "
      "msgType TEXT NOT NULL DEFAULT 'm.text', "
      "attachmentPath TEXT, "
      "mimeType TEXT, "
      "originalFilename TEXT, "
      "albumId TEXT, "
      "mentionsJson TEXT, "
      "replyToMatrixEventId TEXT, "
      "status TEXT NOT NULL DEFAULT 'pending', "
      "attempts INTEGER NOT NULL DEFAULT 0, "
      "nextAttemptAt INTEGER NOT NULL DEFAULT 0, "
      "lastError TEXT, "
      "createdAt INTEGER NOT NULL)");
  c.execScript("CREATE INDEX IF NOT EXISTS idx_outbox_user_room ON outbox (userId, roomId)");
  // Equality on user and status followed by a range on nextAttemptAt can be answered from this
  // index alone, which is why the time column stands last.
  c.execScript(
      "CREATE INDEX IF NOT EXISTS idx_outbox_due ON outbox (userId, status, nextAttemptAt)");
}

// Serves both a new file and the end of onUpgrade. Tables that outlive an upgrade need IF NOT
// EXISTS; the others use a plain CREATE and rely on being absent, so a cache table added here must
// also be dropped in onUpgrade.
void onCreate(Connection& c) {
  c.execScript(
      "CREATE TABLE IF NOT EXISTS cached_crm ("
      "userId INTEGER NOT NULL, cacheKey TEXT NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (userId, cacheKey))");
  // json holds the whole record; the other columns are there for ordering and filtering in SQL.
  // lastMessageAt may be NULL for a room without messages, and readRooms sorts such rooms last.
  c.execScript(
      "CREATE TABLE cached_rooms ("
      "userId INTEGER NOT NULL, roomId INTEGER NOT NULL, lastMessageAt INTEGER, "
      "productId INTEGER, archived INTEGER NOT NULL DEFAULT 0, nameLower TEXT, "
      "lastViewedAt INTEGER, json TEXT NOT NULL, PRIMARY KEY (userId, roomId))");
  c.execScript("CREATE INDEX idx_rooms_user_time ON cached_rooms (userId, lastMessageAt)");
  // The room is part of the key, so the same event id can be stored under two rooms as two rows.
  c.execScript(
      "CREATE TABLE cached_messages ("
      "userId INTEGER NOT NULL, roomId INTEGER NOT NULL, matrixEventId TEXT NOT NULL, "
      "serverTimestamp INTEGER NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (userId, roomId, matrixEventId))");
  c.execScript(
      "CREATE INDEX idx_msgs_user_room_time ON cached_messages (userId, roomId, serverTimestamp)");
  c.execScript(
      "CREATE TABLE cached_room_details ("
      "userId INTEGER NOT NULL, roomId INTEGER NOT NULL, json TEXT NOT NULL, "
      "PRIMARY KEY (userId, roomId))");
  // kind belongs to the key, so the full image and the thumbnail of one URL are separate rows with
  // their own size and access time. sizeBytes repeats the length of the blob so that totals need
  // not read the blobs.
  c.execScript(
      "CREATE TABLE cached_attachments ("
      "userId INTEGER NOT NULL, mxcUrl TEXT NOT NULL, kind TEXT NOT NULL, bytes BLOB NOT NULL, "
      "sizeBytes INTEGER NOT NULL, lastAccessAt INTEGER NOT NULL, "
      "PRIMARY KEY (userId, mxcUrl, kind))");
  // Gives evictAttachmentsToLimit the user's rows from the least recently used on.
  c.execScript(
      "CREATE INDEX idx_attachments_user_lru ON cached_attachments (userId, lastAccessAt)");
  createOutboxTable(c);
}

// SQLite drops a table's indexes along with it, so onCreate can create them again under the same
// names.
void onUpgrade(Connection& c) {
  // The four caches refill from the server; the outbox and the CRM copies are kept.
  c.execScript("DROP TABLE IF EXISTS cached_rooms");
  c.execScript("DROP TABLE IF EXISTS cached_messages");
  c.execScript("DROP TABLE IF EXISTS cached_room_details");
  c.execScript("DROP TABLE IF EXISTS cached_attachments");
  onCreate(c);
}

// SQLite reports 0 for a file whose version was never set, which prepareSchema takes as a new
// database.
int userVersion(Connection& c) {
  auto st = c.prepare("PRAGMA user_version");
  return st.step() ? static_cast<int>(st.columnInt(0)) : 0;
}

// Brings the file to the current schema, whatever number of processes open it at once. The first
// version check is a cheap exit without a lock; the steps and the new version number are committed
// together, so a failure halfway leaves no half-built schema marked as done.
void prepareSchema(Connection& c) {
  c.execScript("PRAGMA journal_mode = WAL");
  // In WAL mode a commit survives a crash of the process; only power loss may drop the last
  // commits, never corrupt the file.
  c.execScript("PRAGMA synchronous = NORMAL");
  if (userVersion(c) == MessengerCacheStore::kSchemaVersion) return;
  Transaction tx(c, Transaction::Mode::Exclusive);
  // Read again under the lock: another process may have finished the step meanwhile.
  const int version = userVersion(c);
  if (version == MessengerCacheStore::kSchemaVersion) return;
  if (version == 0) {
    onCreate(c);
  } else if (version < MessengerCacheStore::kSchemaVersion) {
    onUpgrade(c);
  }
  // The number has to equal kSchemaVersion and be raised with it. If the constant were 6 and this
  // line still wrote 5, the check above would fail on every open and onUpgrade would empty the
  // caches each time.
  c.execScript("PRAGMA user_version = 5");
  tx.commit();
}

// --- reads with deletion of undecodable rows ---

std::string placeholders(std::size_t count) {
  // A count of 3 gives "?, ?, ?"; a count of 0 gives an empty text.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// Deletes the user's rows of `table` whose `keyColumn` holds one of `keys`; table and column
// are constants of this file, the keys are bound.
template <typename Key>
int deleteByKeys(Connection& c, std::string_view table, std::string_view keyColumn,
                 std::int64_t userId, const std::vector<Key>& keys) {
  int deleted = 0;
  // One transaction spans all chunks, so either every listed key goes or none does. The readers
  // call this with no transaction of their own open.
  Transaction tx(c);
  for (std::size_t from = 0; from < keys.size(); from += kDeleteChunk) {
    // The last chunk takes what is left: 600 keys are deleted as 256, 256 and 88.
    const std::size_t count = std::min(kDeleteChunk, keys.size() - from);
    std::string sql = "DELETE FROM ";
    sql.append(table).append(" WHERE userId = ? AND ").append(keyColumn);
    sql.append(" IN (").append(placeholders(count)).append(")");
    auto st = c.prepare(sql, false);
    st.bind(1, userId);
    // Parameter 1 is the user id and SQLite counts from 1, so the key at offset i within the chunk
    // binds to i + 2.
    for (std::size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i + 2), keys[from + i]);
    deleted += st.exec();
  }
  tx.commit();
  return deleted;
}

// The count is the number of rows deleted, which for messages can exceed the number of bad keys
// when one event id is stored under several rooms.
void reportDropped(int count, std::string_view table) {
  logLine("[MessengerCacheStore] dropped " + std::to_string(count) + " stale/corrupt " +
          std::string(table) + " row(s)");
}

// Returns the most recently active rooms first. Rows that fail to decode still use up the limit:
// with a limit of 50 and 2 bad rows the caller gets 48 rooms, and the next read can fill the gap
// because the bad rows are gone by then.
std::vector<proto::RoomSummary> readRooms(Connection& c, std::int64_t userId, bool includeArchived,
                                          std::int64_t limit) {
  // "lastMessageAt IS NULL" is 0 or 1, so rooms with a time sort before those without, whatever
  // the time. SQLite treats a negative LIMIT as no limit.
  auto st = c.prepare(
      includeArchived ? "SELECT roomId, json FROM cached_rooms WHERE userId = ?1 "
                        "ORDER BY lastMessageAt IS NULL, lastMessageAt DESC LIMIT ?2"
                      : "SELECT roomId, json FROM cached_rooms WHERE userId = ?1 AND archived = 0 "
                        "ORDER BY lastMessageAt IS NULL, lastMessageAt DESC LIMIT ?2");
  st.bind(1, userId).bind(2, limit);
  std::vector<proto::RoomSummary> rooms;
  std::vector<std::int64_t> bad;
  while (st.step()) {
    if (auto room = decode<proto::RoomSummary>(st.columnText(1))) {
      rooms.push_back(std::move(*room));
    } else {
      // Only the key is noted here; deleting at once would change the table while it is being
      // scanned.
      bad.push_back(st.columnInt(0));
    }
  }
  // Ends the read before the delete below works on the same table.
  st.reset();
  if (!bad.empty())
    reportDropped(deleteByKeys(c, "cached_rooms", "roomId", userId, bad), "cached_rooms");
  return rooms;
}

// Returns the newest messages of the room first, so a caller that shows them in time order has to
// reverse the list. As in readRooms, undecodable rows count towards the limit and are deleted
// after the scan.
std::vector<proto::MessengerMessage> readMessages(Connection& c, std::int64_t userId,
                                                  std::int64_t roomId, std::int64_t limit) {
  auto st = c.prepare(
      "SELECT matrixEventId, json FROM cached_messages WHERE userId = ?1 AND roomId = ?2 "
      "ORDER BY serverTimestamp DESC LIMIT ?3");
  st.bind(1, userId).bind(2, roomId).bind(3, limit);
  std::vector<proto::MessengerMessage> messages;
  std::vector<std::string> bad;
  while (st.step()) {
    if (auto message = decode<proto::MessengerMessage>(st.columnText(1))) {
      messages.push_back(std::move(*message));
    } else {
      bad.emplace_back(st.columnText(0));
    }
  }
  st.reset();
  // By event id alone: a broken copy of the message goes from whatever room holds it.
  if (!bad.empty()) {
    reportDropped(deleteByKeys(c, "cached_messages", "matrixEventId", userId, bad),
                  "cached_messages");
  }
  return messages;
}

// The room row's JSON text, or nothing when there is no row.
std::optional<std::string> readRoomJson(Connection& c, std::int64_t userId, std::int64_t roomId) {
  auto st = c.prepare("SELECT json FROM cached_rooms WHERE userId = ?1 AND roomId = ?2");
  st.bind(1, userId).bind(2, roomId);
  if (!st.step()) return std::nullopt;
  return std::string(st.columnText(0));
}

// Needs a transaction opened by the caller, or a failure between the statements could leave
// messages without their room. Attachments carry no room id and outbox rows may still be unsent;
// neither is touched.
void deleteRoom(Connection& c, std::int64_t userId, std::int64_t roomId) {
  for (const char* sql : {"DELETE FROM cached_rooms WHERE userId = ?1 AND roomId = ?2",
                          "DELETE FROM cached_messages WHERE userId = ?1 AND roomId = ?2",
                          "DELETE FROM cached_room_details WHERE userId = ?1 AND roomId = ?2"}) {
    auto st = c.prepare(sql);
    st.bind(1, userId).bind(2, roomId);
    st.exec();
  }
}

// Makes the room's preview and time those of its newest cached message, or empty when it
// has none. Leaves the room alone when it or that message does not decode.
void recomputePreview(Connection& c, std::int64_t userId, std::int64_t roomId) {
  // Callers change the message table first and call this in the same transaction, since the result
  // is read back from that table. With messages at 100 and 200, deleting the one at 200 gives the
  // room the text and time of the one at 100.
  const auto roomJson = readRoomJson(c, userId, roomId);
  if (!roomJson) return;
  auto room = decode<proto::RoomSummary>(*roomJson);
  if (!room) return;
  auto st = c.prepare(
      "SELECT json FROM cached_messages WHERE userId = ?1 AND roomId = ?2 "
      "ORDER BY serverTimestamp DESC LIMIT 1");
  st.bind(1, userId).bind(2, roomId);
  if (!st.step()) {
    room->lastMessagePreview.reset();
    room->lastMessageAt.reset();
  } else {
    const auto newest = decode<proto::MessengerMessage>(st.columnText(0));
    if (!newest) return;
    room->lastMessagePreview = MessengerCacheStore::previewOf(newest->body);
    room->lastMessageAt = newest->serverTimestamp;
  }
  // Finishes the read before the room row is written.
  st.reset();
  writeRoom(c, userId, *room);
}

// These words are stored in the attachment key. Changing one would leave existing rows unreachable
// by lookup, though they would still count towards the total.
const char* kindText(AttachmentKind kind) {
  return kind == AttachmentKind::Full ? "full" : "thumbnail";
}

// Adds up the recorded sizes. SQLite's SUM gives NULL when there are no rows, which lands in the
// default branch as 0.
std::int64_t attachmentsTotal(Connection& c, std::int64_t userId) {
  auto st = c.prepare("SELECT SUM(sizeBytes) FROM cached_attachments WHERE userId = ?1");
  st.bind(1, userId);
  if (!st.step()) return 0;
  switch (st.columnType(0)) {
    case SQLITE_INTEGER:
      return st.columnInt(0);
    // SUM turns into a floating-point value as soon as one stored size is not an integer.
    case SQLITE_FLOAT: {
      const double sum = st.columnDouble(0);
      // The bounds lie just inside the 64-bit range of about 9.223e18, since casting a double
      // beyond it is undefined. Written as a negated range check so that NaN, for which both
      // comparisons are false, also yields 0.
      if (!(sum > -9.2e18 && sum < 9.2e18)) return 0;
      return static_cast<std::int64_t>(sum);
    }
    default:
      return 0;
  }
}

}  // namespace

// --- names ---

QString MessengerCacheStore::namespaceForBaseUrl(const QString& baseUrl) {
  // The text is hashed exactly as given, so a trailing slash or another letter case selects a
  // different cache file. Sixteen hex digits keep the first 8 of the digest's 32 bytes.
  const QByteArray digest =
      QCryptographicHash::hash(baseUrl.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QString::fromLatin1(digest.left(16));
}

// Works on UTF-16 units and keeps ASCII letters, digits, "_" and "-", so "a/b" becomes "a_b" and a
// supplementary character becomes two underscores. Slashes and dots are replaced, so the result
// cannot act as a path.
QString MessengerCacheStore::sanitizeNamespace(const QString& ns) {
  QString out;
  out.reserve(ns.size());
  for (const QChar ch : ns) {
    const char16_t u = ch.unicode();
    const bool keep = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                      (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
    out.append(keep ? ch : QChar(u'_'));
  }
  return out.isEmpty() ? QStringLiteral("default") : out;
}

QString MessengerCacheStore::databaseFileName(const QString& ns) {
  return QStringLiteral("messenger_cache_") + sanitizeNamespace(ns) + QStringLiteral(".db");
}

std::string MessengerCacheStore::previewOf(const std::string& body) {
  // Walk whole code points of the UTF-8 text, counting UTF-16 units, and stop before the one
  // that would pass the limit (a supplementary character counts two).
  std::size_t units = 0;
  // i only ever stops between code points, so the cut does not split a character. If one unit is
  // left and the next character is an emoji of 4 bytes and 2 units, the emoji is dropped whole and
  // the preview ends one unit short.
  std::size_t i = 0;
  while (i < body.size()) {
    // The high bits of the first byte give the length: 0xC3 starts 2 bytes, 0xE2 starts 3 and 0xF0
    // starts 4. A byte that cannot start a character counts as 1, so the loop advances on
    // malformed text too.
    const auto lead = static_cast<unsigned char>(body[i]);
    const std::size_t bytes = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 1;
    const std::size_t width = bytes == 4 ? 2 : 1;
    if (units + width > static_cast<std::size_t>(kPreviewLength)) break;
    units += width;
    // Clamped because a sequence cut off at the end of the text announces more bytes than remain.
    i = std::min(body.size(), i + bytes);
  }
  return body.substr(0, i);
}

// --- lifecycle ---

MessengerCacheStore::MessengerCacheStore(std::shared_ptr<CacheDatabase> db, qint64 userId,
                                         NowSource now)
    : m_db(std::move(db)), m_userId(userId), m_now(std::move(now)) {
  // A caller may pass its own clock, for instance to control the eviction order; an empty one
  // falls back to the system time in milliseconds.
  if (!m_now) m_now = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

MessengerCacheStore::~MessengerCacheStore() = default;

// Yields a null pointer, after logging the reason, when the file cannot be opened or its schema
// cannot be prepared, so callers must check the result. The store is built only once prepareSchema
// has finished, so its methods can rely on the tables.
QCoro::Task<std::unique_ptr<MessengerCacheStore>> MessengerCacheStore::openForUser(
    QString directory, QString ns, qint64 userId, NowSource now) {
  // Outside the guard: an unusable SQLite library is the caller's error.
  CacheDatabaseFactory& factory = resolveCacheDatabaseFactory();
  std::shared_ptr<CacheDatabase> db;
  std::string failure;
  try {
    // A relative directory is resolved against the working directory here, so the factory is given
    // a full path.
    const QString path =
        QFileInfo(QDir(directory).filePath(databaseFileName(ns))).absoluteFilePath();
    db = factory.databaseFor(path.toStdString());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (db) {
    try {
      auto call = db->open([](Connection& c) { prepareSchema(c); });
      co_await call;
    } catch (const std::exception& e) {
      failure = e.what();
      // Dropping the pointer leads into the shared failure branch below, the same way as when the
      // factory threw.
      db.reset();
    }
  }
  if (!db) {
    logLine("[MessengerCacheStore] open failed (ns=" + ns.toStdString() + "): " + failure);
    co_return std::unique_ptr<MessengerCacheStore>{};
  }
  co_return std::unique_ptr<MessengerCacheStore>(
      new MessengerCacheStore(std::move(db), userId, std::move(now)));
}

// A second call returns at once and does not wait for the first one to finish.
QCoro::Task<> MessengerCacheStore::close() {
  if (m_closed) co_return;
  m_closed = true;  // no notification from here on
  // Emptying the member before the wait makes any operation begun from now on throw in database(),
  // while the local pointer keeps the database alive until the wait is over.
  auto db = std::move(m_db);
  // Let the operations already started finish before the connection may go.
  auto call = db->run([](Connection&) {});
  co_await call;
  // The connection closes with the last holder of this file's worker.
}

// Throws std::logic_error after close. Within the coroutines here the exception is stored in the
// task and reaches the caller when it awaits. Calls that return early, such as putRooms with an
// empty list, do not get this far and succeed even on a closed store.
std::shared_ptr<CacheDatabase> MessengerCacheStore::database() const {
  if (!m_db) throw std::logic_error("MessengerCacheStore is closed");
  return m_db;
}

void MessengerCacheStore::notifyOutbox(qint64 roomId) {
  if (!m_closed) Q_EMIT outboxRoomChanges(roomId);
}

// --- rooms ---

QCoro::Task<std::vector<proto::RoomSummary>> MessengerCacheStore::getRooms(bool includeArchived,
                                                                           qint64 limit) {
  auto call = database()->run([uid = m_userId, includeArchived, limit](Connection& c) {
    return readRooms(c, uid, includeArchived, limit);
  });
  auto rooms = co_await call;
  co_return rooms;
}

// Adds or refreshes the given rooms and removes none; dropping rooms that are no longer listed is
// the job of reconcileRooms.
QCoro::Task<> MessengerCacheStore::putRooms(std::vector<proto::RoomSummary> rooms) {
  if (rooms.empty()) co_return;
  auto call = database()->run([uid = m_userId, rooms = std::move(rooms)](Connection& c) {
    Transaction tx(c);
    for (const auto& room : rooms) writeRoom(c, uid, room);
    tx.commit();
  });
  co_await call;
}

// Shares the list instead of copying it, so one list can go to this method and to reconcileRooms.
// A null pointer counts as an empty list.
QCoro::Task<> MessengerCacheStore::putRooms(
    std::shared_ptr<const RoomRows> rooms) {
  if (!rooms || rooms->empty()) co_return;
  auto call = database()->run([uid = m_userId, rooms = std::move(rooms)](Connection& c) {
    Transaction tx(c);
    for (const auto& room : *rooms) writeRoom(c, uid, room);
    tx.commit();
  });
  co_await call;
}

// Deletes cached rooms missing from the fresh list, with their messages and details, and writes
// none of the fresh ones. With rooms 1, 2 and archived 3 cached and only 1 fresh, false deletes 2
// and true deletes 2 and 3. The flag must therefore match how the list was fetched, or archived
// rooms vanish merely because they were not asked for.
QCoro::Task<> MessengerCacheStore::reconcileRooms(
    std::shared_ptr<const RoomRows> fresh, bool includeArchived) {
  // A null or empty list leaves this set empty, and every cached room within the flag's scope is
  // then deleted.
  std::unordered_set<std::int64_t> keep;
  if (fresh) {
    for (const auto& room : *fresh) keep.insert(room.id);
  }
  auto call =
      database()->run([uid = m_userId, keep = std::move(keep), includeArchived](Connection& c) {
        Transaction tx(c);
        // The ids are collected first and the statement ends with its block, so deleteRoom does
        // not alter the table during the scan.
        std::vector<std::int64_t> gone;
        {
          auto st =
              c.prepare(includeArchived
                            ? "SELECT roomId FROM cached_rooms WHERE userId = ?1"
                            : "SELECT roomId FROM cached_rooms WHERE userId = ?1 AND archived = 0");
          st.bind(1, uid);
          while (st.step()) {
            if (!keep.contains(st.columnInt(0))) gone.push_back(st.columnInt(0));
          }
        }
        for (const auto roomId : gone) deleteRoom(c, uid, roomId);
        tx.commit();
      });
  co_await call;
}

QCoro::Task<> MessengerCacheStore::reconcileRooms(std::vector<proto::RoomSummary> fresh,
                                                  bool includeArchived) {
  return reconcileRooms(std::make_shared<const RoomRows>(std::move(fresh)),
                        includeArchived);
}

QCoro::Task<> MessengerCacheStore::removeRoom(qint64 roomId) {
  auto call = database()->run([uid = m_userId, roomId](Connection& c) {
    Transaction tx(c);
    deleteRoom(c, uid, roomId);
    tx.commit();
  });
  co_await call;
}

// Sets the absolute count, unlike applyMessageCreated, which adds one.
QCoro::Task<> MessengerCacheStore::applyRoomUnreadChanged(qint64 roomId, qint64 unreadCount) {
  auto call = database()->run([uid = m_userId, roomId, unreadCount](Connection& c) {
    Transaction tx(c);
    const auto json = readRoomJson(c, uid, roomId);
    // These early exits leave before anything is written, so skipping the commit loses nothing. A
    // room that does not decode is left for readRooms to drop.
    if (!json) return;
    auto room = decode<proto::RoomSummary>(*json);
    if (!room || room->unreadCount == unreadCount) return;
    room->unreadCount = unreadCount;
    writeRoom(c, uid, *room);
    tx.commit();
  });
  co_await call;
}

// Reads the one member from the stored text without decoding the whole record. An empty result
// means no room row or no usable count, which is different from a count of 0.
QCoro::Task<std::optional<qint64>> MessengerCacheStore::unreadCount(qint64 roomId) {
  auto call = database()->run([uid = m_userId, roomId](Connection& c) -> std::optional<qint64> {
    const auto text = readRoomJson(c, uid, roomId);
    if (!text) return std::nullopt;
    return cache_rows::integerMember(*text, "unreadCount");
  });
  auto count = co_await call;
  co_return count;
}

// --- messages ---

QCoro::Task<std::vector<proto::MessengerMessage>> MessengerCacheStore::getMessages(qint64 roomId,
                                                                                   qint64 limit) {
  auto call = database()->run([uid = m_userId, roomId, limit](Connection& c) {
    return readMessages(c, uid, roomId, limit);
  });
  auto messages = co_await call;
  co_return messages;
}

// Stores every message under the roomId argument, not under the room named in the message, and
// leaves the room's preview, time and unread count as they are.
QCoro::Task<> MessengerCacheStore::putMessages(qint64 roomId,
                                               std::vector<proto::MessengerMessage> messages) {
  if (messages.empty()) co_return;
  auto call =
      database()->run([uid = m_userId, roomId, messages = std::move(messages)](Connection& c) {
        Transaction tx(c);
        for (const auto& message : messages) writeMessage(c, uid, roomId, message);
        tx.commit();
      });
  co_await call;
}

// A single statement is atomic by itself in SQLite, so no transaction is opened. The room row
// keeps its preview although the messages are gone.
QCoro::Task<> MessengerCacheStore::resetRoomMessages(qint64 roomId) {
  auto call = database()->run([uid = m_userId, roomId](Connection& c) {
    auto st = c.prepare("DELETE FROM cached_messages WHERE userId = ?1 AND roomId = ?2");
    st.bind(1, uid).bind(2, roomId);
    st.exec();
  });
  co_await call;
}

// Stores the message and, if it is newer than the room's last one, moves the room's preview, time
// and unread count forward in the same transaction.
QCoro::Task<> MessengerCacheStore::applyMessageCreated(proto::MessengerMessage message) {
  auto call = database()->run([uid = m_userId, message = std::move(message)](Connection& c) {
    Transaction tx(c);
    writeMessage(c, uid, message.roomId, message);
    const std::int64_t at = message.serverTimestamp.millis();
    std::optional<proto::RoomSummary> room;
    {
      auto st = c.prepare(
          "SELECT lastMessageAt, json FROM cached_rooms WHERE userId = ?1 AND roomId = ?2");
      st.bind(1, uid).bind(2, message.roomId);
      // No room row: the message is kept, no room is made up for it.
      if (st.step() && (st.isNull(0) || st.columnInt(0) < at)) {
        room = decode<proto::RoomSummary>(st.columnText(1));
      }
    }
    if (room) {
      room->lastMessageAt = message.serverTimestamp;
      room->lastMessagePreview = previewOf(message.body);
      // The user's own messages are not unread, and a message without a known sender is not
      // counted either.
      if (message.senderMessengerUserId && *message.senderMessengerUserId != uid) {
        room->unreadCount += 1;
      }
      writeRoom(c, uid, *room);
    }
    tx.commit();
  });
  co_await call;
}

QCoro::Task<> MessengerCacheStore::applyMessageUpdated(proto::MessengerMessage message) {
  auto call = database()->run([uid = m_userId, message = std::move(message)](Connection& c) {
    Transaction tx(c);
    // The numbered parameters serve both SET and WHERE, so the three key columns are set to the
    // values they already have; in effect only the time and the JSON change.
    auto st = c.prepare(
        "UPDATE cached_messages SET userId = ?1, roomId = ?2, matrixEventId = ?3, "
        "serverTimestamp = ?4, json = ?5 "
        "WHERE userId = ?1 AND roomId = ?2 AND matrixEventId = ?3");
    st.bind(1, uid)
        .bind(2, message.roomId)
        .bind(3, message.matrixEventId)
        .bind(4, message.serverTimestamp.millis())
        .bind(5, proto::dumpJson(message.toJson()));
    // A message that is not cached is not added.
    if (st.exec() == 0) return;
    // The edited message may be the newest one, or its new time may change which one is, so the
    // preview is derived again from the updated table.
    recomputePreview(c, uid, message.roomId);
    tx.commit();
  });
  co_await call;
}

// The preview is recomputed even if no such message was cached. Deleting the last cached message
// clears the room's preview and time; the unread count stays as it is.
QCoro::Task<> MessengerCacheStore::applyMessageDeleted(qint64 roomId, std::string matrixEventId) {
  auto call =
      database()->run([uid = m_userId, roomId, eventId = std::move(matrixEventId)](Connection& c) {
        Transaction tx(c);
        auto st = c.prepare(
            "DELETE FROM cached_messages WHERE userId = ?1 AND roomId = ?2 AND matrixEventId = ?3");
        st.bind(1, uid).bind(2, roomId).bind(3, eventId);
        st.exec();
        recomputePreview(c, uid, roomId);
        tx.commit();
      });
  co_await call;
}

// --- room details ---

QCoro::Task<std::optional<proto::RoomDetails>> MessengerCacheStore::getRoomDetails(qint64 roomId) {
  auto call =
      database()->run([uid = m_userId, roomId](Connection& c) -> std::optional<proto::RoomDetails> {
        std::string text;
        {
          auto st =
              c.prepare("SELECT json FROM cached_room_details WHERE userId = ?1 AND roomId = ?2");
          st.bind(1, uid).bind(2, roomId);
          if (!st.step()) return std::nullopt;
          // Copied out so that the statement can end with this block, before the row may be
          // deleted below.
          text = st.columnText(0);
        }
        try {
          // Text that is not JSON, JSON that is not an object and an object that fromJson rejects
          // all fall through to the delete, so the caller sees a plain miss and the bad row does
          // not come back.
          const proto::Json json = proto::parseJson(text);
          if (json.is_object()) return proto::RoomDetails::fromJson(json);
        } catch (const proto::DecodeFailure&) {
        } catch (const nlohmann::json::exception&) {
        }
        auto del = c.prepare("DELETE FROM cached_room_details WHERE userId = ?1 AND roomId = ?2");
        del.bind(1, uid).bind(2, roomId);
        del.exec();
        logLine("[MessengerCacheStore] dropped corrupt room_details " + std::to_string(roomId));
        return std::nullopt;
      });
  auto details = co_await call;
  co_return details;
}

QCoro::Task<> MessengerCacheStore::putRoomDetails(qint64 roomId, proto::RoomDetails details) {
  // The JSON text is built in the capture, before the job reaches the worker, so the worker only
  // binds a string.
  auto call = database()->run(
      [uid = m_userId, roomId, text = proto::dumpJson(details.toJson())](Connection& c) {
        auto st = c.prepare(
            "INSERT OR REPLACE INTO cached_room_details (userId, roomId, json) "
            "VALUES (?1, ?2, ?3)");
        st.bind(1, uid).bind(2, roomId).bind(3, text);
        st.exec();
      });
  co_await call;
}

// --- attachments ---

QCoro::Task<> MessengerCacheStore::putAttachment(QString mxcUrl, AttachmentKind kind,
                                                 QByteArray bytes) {
  auto call = database()->run([uid = m_userId, url = mxcUrl.toStdString(), kind,
                               bytes = std::move(bytes), now = m_now()](Connection& c) {
    auto st = c.prepare(
        "INSERT OR REPLACE INTO cached_attachments "
        "(userId, mxcUrl, kind, bytes, sizeBytes, lastAccessAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, uid).bind(2, url).bind(3, kindText(kind));
    st.bindBlob(4, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    st.bind(5, std::int64_t{bytes.size()}).bind(6, now);
    st.exec();
  });
  co_await call;
}

// A read also writes: a hit renews lastAccessAt, which is what makes the eviction order least
// recently used instead of oldest stored.
QCoro::Task<std::optional<QByteArray>> MessengerCacheStore::getAttachment(QString mxcUrl,
                                                                          AttachmentKind kind) {
  auto call = database()->run([uid = m_userId, url = mxcUrl.toStdString(), kind,
                               now = m_now()](Connection& c) -> std::optional<QByteArray> {
    Transaction tx(c);
    std::optional<QByteArray> found;
    {
      auto st = c.prepare(
          "SELECT bytes FROM cached_attachments "
          "WHERE userId = ?1 AND mxcUrl = ?2 AND kind = ?3");
      st.bind(1, uid).bind(2, url).bind(3, kindText(kind));
      if (!st.step()) return std::nullopt;
      if (st.columnType(0) == SQLITE_BLOB) {
        const auto blob = st.columnBlob(0);
        // This QByteArray constructor copies the bytes, which is needed because the column's
        // memory belongs to the statement that ends with this block.
        if (!blob.empty()) found = QByteArray(blob.data(), static_cast<qsizetype>(blob.size()));
      }
    }
    // Empty or unreadable bytes: gone, so the caller downloads the image again.
    auto st = c.prepare(found ? "UPDATE cached_attachments SET lastAccessAt = ?4 "
                                "WHERE userId = ?1 AND mxcUrl = ?2 AND kind = ?3"
                              : "DELETE FROM cached_attachments "
                                "WHERE userId = ?1 AND mxcUrl = ?2 AND kind = ?3");
    st.bind(1, uid).bind(2, url).bind(3, kindText(kind));
    // Only the UPDATE has a fourth parameter; binding it on the DELETE would be out of range.
    if (found) st.bind(4, now);
    st.exec();
    tx.commit();
    return found;
  });
  auto bytes = co_await call;
  co_return bytes;
}

// Deletes the least recently used rows until the total fits, and returns how many went. A negative
// limit does nothing. Rows of 40, 30 and 50 bytes, oldest first, total 120; with a limit of 60 the
// sum falls to 80 and then 50, so two rows go and the newest stays.
QCoro::Task<qint64> MessengerCacheStore::evictAttachmentsToLimit(qint64 limitBytes) {
  if (limitBytes < 0) co_return 0;
  auto call = database()->run([uid = m_userId, limitBytes](Connection& c) -> qint64 {
    Transaction tx(c);
    std::int64_t total = attachmentsTotal(c, uid);
    if (total <= limitBytes) return 0;
    std::vector<std::pair<std::string, std::string>> victims;
    {
      // URL and kind break ties between equal access times, so the choice of rows is repeatable.
      auto st = c.prepare(
          "SELECT mxcUrl, kind, sizeBytes FROM cached_attachments WHERE userId = ?1 "
          "ORDER BY lastAccessAt ASC, mxcUrl ASC, kind ASC");
      st.bind(1, uid);
      // The total is tested before stepping, so no row is picked once the limit is met. The rows
      // are only listed here and deleted after the scan has ended.
      while (total > limitBytes && st.step()) {
        victims.emplace_back(st.columnText(0), st.columnText(1));
        total -= st.isNull(2) ? 0 : st.columnInt(2);
      }
    }
    for (const auto& [url, kind] : victims) {
      auto del = c.prepare(
          "DELETE FROM cached_attachments WHERE userId = ?1 AND mxcUrl = ?2 AND kind = ?3");
      del.bind(1, uid).bind(2, url).bind(3, kind);
      del.exec();
    }
    tx.commit();
    return static_cast<qint64>(victims.size());
  });
  auto evicted = co_await call;
  co_return evicted;
}

// The sum of the recorded image sizes for this user, not the size of the database file.
QCoro::Task<qint64> MessengerCacheStore::attachmentsCacheSize() {
  auto call = database()->run(
      [uid = m_userId](Connection& c) -> qint64 { return attachmentsTotal(c, uid); });
  auto total = co_await call;
  co_return total;
}

// Returns the number of rows deleted, so the full image and the thumbnail of one URL count as two.
QCoro::Task<qint64> MessengerCacheStore::clearAttachments() {
  auto call = database()->run([uid = m_userId](Connection& c) -> qint64 {
    auto st = c.prepare("DELETE FROM cached_attachments WHERE userId = ?1");
    st.bind(1, uid);
    return st.exec();
  });
  auto deleted = co_await call;
  co_return deleted;
}

// --- CRM copies ---

QCoro::Task<std::optional<QString>> MessengerCacheStore::getCrm(QString key) {
  auto call = database()->run([uid = m_userId, key = key.toStdString()](Connection& c) {
    return cache_rows::readCrm(c, uid, key);
  });
  auto text = co_await call;
  // Keeps a missing row apart from a stored empty text, which comes back as an empty QString.
  if (!text) co_return std::nullopt;
  co_return QString::fromStdString(*text);
}

// Key and text are converted to UTF-8 before the job is queued; getCrm converts back, so both
// sides must keep the same encoding.
QCoro::Task<> MessengerCacheStore::putCrm(QString key, QString text) {
  auto call = database()->run([uid = m_userId, key = key.toStdString(), text = text.toStdString()](
                                  Connection& c) { cache_rows::writeCrm(c, uid, key, text); });
  co_await call;
}

// Removing a key that is not stored deletes no row and is not an error.
QCoro::Task<> MessengerCacheStore::removeCrm(QString key) {
  auto call = database()->run([uid = m_userId, key = key.toStdString()](Connection& c) {
    auto st = c.prepare("DELETE FROM cached_crm WHERE userId = ?1 AND cacheKey = ?2");
    st.bind(1, uid).bind(2, key);
    st.exec();
  });
  co_await call;
}

}  // namespace kiv::messenger
