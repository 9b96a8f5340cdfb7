// The cache file: its name, schema, version and upgrade, and per-user rows in one file.
#include <QDir>
#include <QFile>

#include "cache_test_support.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;

TEST(CacheFileName, NamespaceOfBaseUrlIsHexPrefixOfSha256) {
  // The value is pinned as a literal because the namespace becomes part of the database file name.
  // Another derivation would point the same server at a different file, and the rows in the old
  // one would not be found.
  EXPECT_EQ(MessengerCacheStore::namespaceForBaseUrl(QStringLiteral("https://chat.example.org")),
            QStringLiteral("fa55e5e1e2a8c1a4"));
}

TEST(CacheFileName, SanitisesNamespace) {
  // Each UTF-16 unit other than an ASCII letter, digit, underscore or hyphen becomes one
  // underscore. So "../x" turns into "___x", which gives four underscores in a row after the
  // prefix, and no path separator reaches the file name. An empty namespace falls back to
  // "default".
  const struct {
    const char16_t* ns;
    const char16_t* file;
  } cases[] = {
      {u"fa55e5e1e2a8c1a4", u"messenger_cache_fa55e5e1e2a8c1a4.db"},
      {u"a/b:c", u"messenger_cache_a_b_c.db"},
      {u"../x", u"messenger_cache____x.db"},
      {u"Ok_-9", u"messenger_cache_Ok_-9.db"},
      {u"пр", u"messenger_cache___.db"},
      {u"", u"messenger_cache_default.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessengerCacheStore::databaseFileName(QString::fromUtf16(c.ns)),
              QString::fromUtf16(c.file));
  }
}

// Most tests here look at one file from two sides: through a store, and through a RawDb that reads
// or arranges tables without the store's code.
class CacheSchemaTest : public CacheDirFixture {
 protected:
  std::vector<std::string> schemaNames(RawDb& db, const char* type) {
    std::vector<std::string> names;
    // The name filter leaves out objects SQLite makes itself, such as the automatic indexes behind
    // the primary keys. Sorting by name means the expected lists must be written in alphabetical
    // order.
    for (const auto& row : db.rows(std::string("SELECT name FROM sqlite_master WHERE type = '") +
                                   type + "' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
      names.push_back(row[0]);
    }
    return names;
  }

  // A file as an older version left it: different cache columns, an outbox and CRM copies.
  void writeVersion3File(RawDb& db) {
    // The rows belong to user 1001, which is kUser, so a store opened with the default user would
    // see them. The cache tables lack current columns such as archived and kind, and
    // cached_room_details does not exist at all, while cached_crm and outbox already have their
    // current column names. The version is set last, after the tables and rows.
    db.exec(
        "CREATE TABLE cached_rooms (userId INTEGER, roomId INTEGER, json TEXT);"
        "INSERT INTO cached_rooms VALUES (1001, 5, '{}');"
        "CREATE TABLE cached_messages (userId INTEGER, roomId INTEGER, matrixEventId TEXT, "
        "json TEXT);"
        "INSERT INTO cached_messages VALUES (1001, 5, '$e', '{}');"
        "CREATE TABLE cached_attachments (userId INTEGER, mxcUrl TEXT, bytes BLOB);"
        "INSERT INTO cached_attachments VALUES (1001, 'mxc://a', x'01');"
        "CREATE TABLE cached_crm (userId INTEGER NOT NULL, cacheKey TEXT NOT NULL, "
        "json TEXT NOT NULL, PRIMARY KEY (userId, cacheKey));"
        "INSERT INTO cached_crm VALUES (1001, 'deal:7', '{\"id\":7}');"
        "CREATE TABLE outbox (clientTxnId TEXT PRIMARY KEY, userId INTEGER, roomId INTEGER, "
        "kind TEXT, body TEXT, msgType TEXT, attachmentPath TEXT, mimeType TEXT, "
        "originalFilename TEXT, albumId TEXT, mentionsJson TEXT, replyToMatrixEventId TEXT, "
        "status TEXT, attempts INTEGER, nextAttemptAt INTEGER, lastError TEXT, "
        "createdAt INTEGER);"
        "INSERT INTO outbox (clientTxnId, userId, roomId, kind, body, msgType, status, attempts, "
        "nextAttemptAt, createdAt) VALUES ('t1', 1001, 5, 'text', 'queued text', 'm.text', "
        "'failed', 3, 0, 100);"
        "PRAGMA user_version = 3;");
  }
};

TEST_F(CacheSchemaTest, NewFileGetsTablesIndexesVersionAndWal) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(QFile::exists(dbPath()));
  // The store is still open here, so the checks run on a second connection beside it.
  RawDb db(dbPath());
  EXPECT_EQ(schemaNames(db, "table"),
            (std::vector<std::string>{"cached_attachments", "cached_crm", "cached_messages",
                                      "cached_room_details", "cached_rooms", "outbox"}));
  EXPECT_EQ(
      schemaNames(db, "index"),
      (std::vector<std::string>{"idx_attachments_user_lru", "idx_msgs_user_room_time",
                                "idx_outbox_due", "idx_outbox_user_room", "idx_rooms_user_time"}));
  EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
  // WAL mode is recorded in the database file itself, so a connection that never asked for it
  // still reports it.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  // The outbox column defaults.
  db.exec(
      "INSERT INTO outbox (clientTxnId, userId, roomId, kind, createdAt) "
      "VALUES ('d', 1, 2, 'text', 3)");
  // RawDb prints a null as "NULL", so the empty first value shows that body defaults to an empty
  // string and not to null.
  EXPECT_EQ(db.rows("SELECT body, msgType, status, attempts, nextAttemptAt FROM outbox"),
            (std::vector<std::vector<std::string>>{{"", "m.text", "pending", "0", "0"}}));
}

TEST_F(CacheSchemaTest, ColumnTypesKeysAndIndexColumns) {
  auto store = open();
  ASSERT_TRUE(store);
  RawDb db(dbPath());
  // Each column as "name TYPE [notnull] [pk<position>]".
  const auto columns = [&](const std::string& table) {
    std::vector<std::string> out;
    // The notnull column is quoted because NOTNULL is also an SQLite operator. pk is 0 for a
    // column outside the primary key and otherwise its position in the key, counted from 1.
    for (const auto& c : db.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" +
                                 table + "') ORDER BY cid")) {
      std::string text = c[0] + " " + c[1];
      if (c[2] == "1") text += " notnull";
      if (c[3] != "0") text += " pk" + c[3];
      out.push_back(text);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Declaration order counts as well as the types, because some tests insert into cached_messages
  // by position without naming columns. The cache tables have userId first in their keys, whereas
  // the outbox is keyed by clientTxnId alone, so that id must be unique across all users of the
  // file. It shows no notnull because SQLite does not imply NOT NULL for a TEXT primary key.
  const std::vector<std::pair<std::string, V>> tables = {
      {"cached_rooms",
       {"userId INTEGER notnull pk1", "roomId INTEGER notnull pk2", "lastMessageAt INTEGER",
        "productId INTEGER", "archived INTEGER notnull", "nameLower TEXT", "lastViewedAt INTEGER",
        "json TEXT notnull"}},
      {"cached_messages",
       {"userId INTEGER notnull pk1", "roomId INTEGER notnull pk2",
        "matrixEventId TEXT notnull pk3", "serverTimestamp INTEGER notnull", "json TEXT notnull"}},
      {"cached_room_details",
       {"userId INTEGER notnull pk1", "roomId INTEGER notnull pk2", "json TEXT notnull"}},
      {"cached_attachments",
       {"userId INTEGER notnull pk1", "mxcUrl TEXT notnull pk2", "kind TEXT notnull pk3",
        "bytes BLOB notnull", "sizeBytes INTEGER notnull", "lastAccessAt INTEGER notnull"}},
      {"cached_crm",
       {"userId INTEGER notnull pk1", "cacheKey TEXT notnull pk2", "json TEXT notnull"}},
      {"outbox",
       {"clientTxnId TEXT pk1", "userId INTEGER notnull", "roomId INTEGER notnull",
        "kind TEXT notnull", "body TEXT notnull", "msgType TEXT notnull", "attachmentPath TEXT",
        "mimeType TEXT", "originalFilename TEXT", "albumId TEXT", "mentionsJson TEXT",
        "replyToMatrixEventId TEXT", "status TEXT notnull", "attempts INTEGER notnull",
        "nextAttemptAt INTEGER notnull", "lastError TEXT", "createdAt INTEGER notnull"}}};
  for (const auto& [table, expected] : tables) EXPECT_EQ(columns(table), expected) << table;

  // The order of the columns matters, since an index helps a lookup only from its leading columns.
  // Each of these starts with userId, as rows are kept per user.
  const std::vector<std::pair<std::string, V>> indexes = {
      {"idx_rooms_user_time", {"userId", "lastMessageAt"}},
      {"idx_msgs_user_room_time", {"userId", "roomId", "serverTimestamp"}},
      {"idx_attachments_user_lru", {"userId", "lastAccessAt"}},
      {"idx_outbox_user_room", {"userId", "roomId"}},
      {"idx_outbox_due", {"userId", "status", "nextAttemptAt"}}};
  for (const auto& [index, expected] : indexes) {
    V names;
    for (const auto& c : db.rows("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno")) {
      names.push_back(c[0]);
    }
    EXPECT_EQ(names, expected) << index;
  }
}

TEST_F(CacheSchemaTest, UpgradeEmptiesCachesAndKeepsOutboxAndCrm) {
  {
    // The inner block closes this connection before the store opens the file, so the upgrade does
    // not run beside another open connection.
    RawDb db(dbPath());
    writeVersion3File(db);
  }
  auto store = open();
  ASSERT_TRUE(store);
  RawDb db(dbPath());
  EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
  for (const char* table :
       {"cached_rooms", "cached_messages", "cached_room_details", "cached_attachments"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The new shape of the caches is in place.
  await(store->putRooms({room(9, 1000)}));
  // The old cached_rooms had neither lastMessageAt nor archived. A room that can be written and
  // listed therefore proves that the table was rebuilt and not merely emptied.
  EXPECT_EQ(ids(await(store->getRooms(false, 50))), std::vector<qint64>{9});

  // The queued message keeps its state too: opening the store resets neither the failed status nor
  // the three attempts.
  const auto outbox = await(store->allOutbox());
  ASSERT_EQ(outbox.size(), 1);
  EXPECT_EQ(outbox[0].clientTxnId, QStringLiteral("t1"));
  EXPECT_EQ(outbox[0].body, QStringLiteral("queued text"));
  EXPECT_EQ(outbox[0].status, QStringLiteral("failed"));
  EXPECT_EQ(outbox[0].attempts, 3);
  EXPECT_EQ(await(store->getCrm(QStringLiteral("deal:7"))), QStringLiteral("{\"id\":7}"));
}

TEST_F(CacheSchemaTest, FailedUpgradeRollsBackEverythingAndYieldsNoStore) {
  {
    RawDb db(dbPath());
    writeVersion3File(db);
    // The creation step meets an index of this name on a kept table and fails after the
    // drops and several creations.
    db.exec("CREATE INDEX idx_attachments_user_lru ON outbox (createdAt)");
  }
  LogCapture log;
  // The fixture's open() reports a test failure when it gets no store, so a test that expects none
  // calls openForUser directly.
  auto store = await(MessengerCacheStore::openForUser(m_dir.path(), ns(), kUser));
  EXPECT_FALSE(store);
  const QStringList lines = log.lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(
      lines[0].startsWith(QStringLiteral("[MessengerCacheStore] open failed (ns=testns): ")))
      << lines[0].toStdString();
  // SQLite's own error text names the index that already exists, so finding it here ties the
  // failure to the planted conflict and not to some other cause.
  EXPECT_TRUE(lines[0].contains(QStringLiteral("idx_attachments_user_lru")));

  RawDb db(dbPath());
  // Drops, creations and the version number have to share one transaction. If any part were
  // committed alone, the file could carry the old version with tables already gone, or the
  // reverse. SQLite rolls back user_version together with the tables, so the file reads as version
  // 3 with its old rows.
  EXPECT_EQ(db.integer("PRAGMA user_version"), 3);
  EXPECT_EQ(db.text("SELECT json FROM cached_rooms WHERE roomId = 5"), "{}");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_attachments"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'cached_room_details'"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(CacheSchemaTest, CurrentAndNewerVersionsAreLeftAlone) {
  {
    auto store = open();
    await(store->putRooms({room(1, 10)}));
    // Closing is awaited before the block ends, so the next open starts from a file this store has
    // let go of.
    await(store->close());
  }
  {
    // Version 5: no schema statement runs, the row is still there.
    auto store = open();
    EXPECT_EQ(ids(await(store->getRooms(false, 50))), std::vector<qint64>{1});
    await(store->close());
  }
  {
    RawDb db(dbPath());
    db.exec("PRAGMA user_version = 7; CREATE TABLE from_the_future (x INTEGER);");
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ids(await(store->getRooms(false, 50))), std::vector<qint64>{1});
  RawDb db(dbPath());
  // Opening a file marked 7 writes the store's own number 5 over it, but the cached room and the
  // unknown table stay as they were.
  EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'from_the_future'"), 1);
}

TEST_F(CacheSchemaTest, UnusableDirectoryYieldsNoStore) {
  // A regular file stands where a parent directory would be needed, so the path below it cannot be
  // created, whatever the permissions of the account running the test.
  QFile plain(m_dir.filePath(QStringLiteral("not_a_dir")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  LogCapture log;
  auto store = await(MessengerCacheStore::openForUser(plain.fileName() + QStringLiteral("/sub"),
                                                      QStringLiteral("a/b"), kUser));
  EXPECT_FALSE(store);
  ASSERT_EQ(log.lines().size(), 1);
  // The log line shows the namespace as it was passed in, "a/b", and not the form with an
  // underscore used in file names.
  EXPECT_TRUE(
      log.lines()[0].startsWith(QStringLiteral("[MessengerCacheStore] open failed (ns=a/b): ")));
}

TEST_F(CacheSchemaTest, MissingDirectoryIsCreated) {
  // Neither "support" nor "app" exists yet, so the store has to create the whole path and not just
  // its last part.
  const QString dir = m_dir.filePath(QStringLiteral("support/app"));
  auto store = await(MessengerCacheStore::openForUser(dir, ns(), kUser));
  ASSERT_TRUE(store);
  EXPECT_TRUE(QFile::exists(QDir(dir).filePath(MessengerCacheStore::databaseFileName(ns()))));
}

TEST_F(CacheSchemaTest, UsersOfOneServerShareTheFileButNotTheirRows) {
  // Both stores stay open on the same file for the whole test, so the rows are kept apart by
  // userId alone.
  auto alice = open(1);
  auto bob = open(2);
  OutboxSpy aliceSpy(alice.get());

  await(alice->putRooms({room(10, 100), room(11, 200)}));
  // Room 10 exists for both users with different times. Since userId is part of the key, this
  // insert must not overwrite Alice's row.
  await(bob->putRooms({room(10, 300)}));
  await(alice->putMessages(10, {message(10, "$a", 100)}));
  await(bob->putCrm(QStringLiteral("context"), QStringLiteral("[1]")));
  await(alice->putAttachment(QStringLiteral("mxc://x"), AttachmentKind::Full, QByteArray(10, 'a')));
  await(bob->putAttachment(QStringLiteral("mxc://x"), AttachmentKind::Full, QByteArray(7, 'b')));
  OutboxItem item;
  item.clientTxnId = QStringLiteral("bob-1");
  item.roomId = 10;
  item.kind = QStringLiteral("text");
  await(bob->enqueueOutbox(item));

  EXPECT_EQ(ids(await(alice->getRooms(true, 50))), (std::vector<qint64>{11, 10}));
  EXPECT_EQ(ids(await(bob->getRooms(true, 50))), std::vector<qint64>{10});
  EXPECT_TRUE(await(bob->getMessages(10, 50)).empty());
  EXPECT_FALSE(await(alice->getCrm(QStringLiteral("context"))));
  EXPECT_EQ(await(alice->attachmentsCacheSize()), 10);
  EXPECT_EQ(await(bob->attachmentsCacheSize()), 7);
  // The result is the number of attachments removed, not bytes: Bob's single 7-byte entry gives 1.
  // Alice's copy has the same URL and kind and must survive his eviction.
  EXPECT_EQ(await(bob->evictAttachmentsToLimit(0)), 1);
  EXPECT_EQ(await(alice->getAttachment(QStringLiteral("mxc://x"), AttachmentKind::Full)),
            QByteArray(10, 'a'));
  EXPECT_TRUE(await(alice->allOutbox()).isEmpty());
  EXPECT_EQ(await(bob->allOutbox()).size(), 1);
  // Alice's store does not hear about Bob's rows.
  await(alice->markOutboxSending(QStringLiteral("bob-1")));
  // This covers both Bob's enqueue and Alice's attempt to mark his item. Her call matches no row
  // of her own, so it changes nothing and signals nothing.
  EXPECT_TRUE(aliceSpy.take().empty());
  EXPECT_EQ(await(bob->allOutbox())[0].status, QStringLiteral("pending"));

  RawDb db(dbPath());
  EXPECT_EQ(db.integer("SELECT COUNT(DISTINCT userId) FROM cached_rooms"), 2);
}

TEST_F(CacheSchemaTest, ClosedStoreRefusesWorkAndKeepsRows) {
  auto store = open();
  await(store->putCrm(QStringLiteral("k"), QStringLiteral("v")));
  await(store->close());
  EXPECT_FALSE(store->isOpen());
  // The error surfaces through the task, and await rethrows it in the test.
  EXPECT_THROW(await(store->getCrm(QStringLiteral("k"))), std::logic_error);
  auto again = open();
  EXPECT_EQ(await(again->getCrm(QStringLiteral("k"))), QStringLiteral("v"));
}

}  // namespace
}  // namespace kiv::messenger
