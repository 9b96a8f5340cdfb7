// Attachment images with LRU eviction, and CRM copies.
#include "cache_test_support.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;

constexpr qint64 kMiB = 1024 * 1024;

class CacheAttachmentsTest : public CacheDirFixture {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use `store` without
  // checking it for null.
  void SetUp() override {
    store = open();
    ASSERT_TRUE(store);
  }
  // A row whose recorded size stands for a large image without writing its bytes.
  void putSized(RawDb& db, const std::string& url, const std::string& kind, qint64 size,
                qint64 accessedAt) {
    // The values are positional and must follow the table's column order. The stored blob is a
    // single byte whatever `size` says, so totals and eviction have to work from the recorded
    // number. The strings are spliced in unescaped and must not contain a single quote.
    db.exec("INSERT INTO cached_attachments VALUES (1001, '" + url + "', '" + kind + "', x'01', " +
            std::to_string(size) + ", " + std::to_string(accessedAt) + ")");
  }
  // Queries the table directly because reading through getAttachment counts as a use and would
  // change which row is evicted next. The sort makes the result independent of insertion order.
  std::vector<std::string> remaining(RawDb& db) {
    std::vector<std::string> out;
    for (const auto& row : db.rows("SELECT mxcUrl || ':' || kind FROM cached_attachments "
                                   "WHERE userId = 1001 ORDER BY mxcUrl, kind")) {
      out.push_back(row[0]);
    }
    return out;
  }
  std::unique_ptr<MessengerCacheStore> store;
};

// The total starts at 200 MiB + 1. Removing the oldest row leaves 100 MiB + 1, so expecting
// exactly one eviction holds only while the default limit is at least that and below the starting
// total.
TEST_F(CacheAttachmentsTest, DefaultLimitEvictsLeastRecentlyUsedUntilUnder) {
  RawDb db(dbPath());
  putSized(db, "mxc://old", "full", 100 * kMiB, 1);
  putSized(db, "mxc://mid", "full", 100 * kMiB, 2);
  putSized(db, "mxc://new", "full", 1, 3);
  EXPECT_EQ(await(store->attachmentsCacheSize()), 200 * kMiB + 1);
  EXPECT_EQ(
      await(store->evictAttachmentsToLimit(MessengerCacheStore::kDefaultAttachmentLimitBytes)), 1);
  EXPECT_EQ(remaining(db), (std::vector<std::string>{"mxc://mid:full", "mxc://new:full"}));
  // At the limit nothing more goes.
  EXPECT_EQ(await(store->evictAttachmentsToLimit(100 * kMiB + 1)), 0);
}

TEST_F(CacheAttachmentsTest, TiesGoByUrlThenFullBeforeThumbnail) {
  RawDb db(dbPath());
  putSized(db, "mxc://b", "thumbnail", 10, 5);
  putSized(db, "mxc://b", "full", 10, 5);
  putSized(db, "mxc://a", "thumbnail", 10, 5);
  putSized(db, "mxc://c", "full", 10, 4);
  // Each step continues from the rows the previous one left. The total falls 40, 30, 20, 10, so
  // every limit forces out exactly one row.
  const struct {
    qint64 limit;
    std::vector<std::string> left;
  } steps[] = {
      {30, {"mxc://a:thumbnail", "mxc://b:full", "mxc://b:thumbnail"}},
      {20, {"mxc://b:full", "mxc://b:thumbnail"}},
      {10, {"mxc://b:thumbnail"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(await(store->evictAttachmentsToLimit(step.limit)), 1);
    EXPECT_EQ(remaining(db), step.left) << step.limit;
  }
}

TEST_F(CacheAttachmentsTest, ReadingProtectsAndLimitsZeroAndNegative) {
  clockMs = 100;
  await(store->putAttachment(QStringLiteral("mxc://1"), AttachmentKind::Full, QByteArray(10, '1')));
  clockMs = 200;
  await(store->putAttachment(QStringLiteral("mxc://2"), AttachmentKind::Full, QByteArray(10, '2')));
  // Reading at 300 makes the first image newer than the second, stored at 200. Of the 20 bytes,
  // one image must go to get under 15, and it is the second.
  clockMs = 300;
  EXPECT_EQ(await(store->getAttachment(QStringLiteral("mxc://1"), AttachmentKind::Full)),
            QByteArray(10, '1'));
  EXPECT_EQ(await(store->evictAttachmentsToLimit(15)), 1);
  EXPECT_TRUE(await(store->getAttachment(QStringLiteral("mxc://1"), AttachmentKind::Full)));
  EXPECT_FALSE(await(store->getAttachment(QStringLiteral("mxc://2"), AttachmentKind::Full)));

  // A negative limit evicts nothing, while zero empties the cache.
  EXPECT_EQ(await(store->evictAttachmentsToLimit(-1)), 0);
  EXPECT_EQ(await(store->attachmentsCacheSize()), 10);
  EXPECT_EQ(await(store->evictAttachmentsToLimit(0)), 1);
  EXPECT_EQ(await(store->attachmentsCacheSize()), 0);
}

TEST_F(CacheAttachmentsTest, ThumbnailsShareOneEntryAndEmptyOrUnreadableBytesAreDropped) {
  await(store->putAttachment(QStringLiteral("mxc://t"), AttachmentKind::Thumbnail,
                             QByteArray("small")));
  // The second put replaces the first for the same URL and kind. The kind is part of the key, so a
  // lookup for the full image still misses.
  await(store->putAttachment(QStringLiteral("mxc://t"), AttachmentKind::Thumbnail,
                             QByteArray("larger")));
  EXPECT_EQ(await(store->getAttachment(QStringLiteral("mxc://t"), AttachmentKind::Thumbnail)),
            QByteArray("larger"));
  EXPECT_FALSE(await(store->getAttachment(QStringLiteral("mxc://t"), AttachmentKind::Full)));

  await(store->putAttachment(QStringLiteral("mxc://empty"), AttachmentKind::Full, QByteArray()));
  RawDb db(dbPath());
  // 'abc' is an SQLite text value, not a blob.
  db.exec("INSERT INTO cached_attachments VALUES (1001, 'mxc://text', 'full', 'abc', 3, 0)");
  // The three rows are the thumbnail, the empty image and the text row, so putting empty bytes
  // does store a row. It is the later read that returns nothing and deletes it.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cached_attachments"), 3);
  EXPECT_FALSE(await(store->getAttachment(QStringLiteral("mxc://empty"), AttachmentKind::Full)));
  EXPECT_FALSE(await(store->getAttachment(QStringLiteral("mxc://text"), AttachmentKind::Full)));
  EXPECT_EQ(remaining(db), std::vector<std::string>{"mxc://t:thumbnail"});

  EXPECT_EQ(await(store->clearAttachments()), 1);
  EXPECT_EQ(await(store->attachmentsCacheSize()), 0);
}

TEST_F(CacheAttachmentsTest, CrmCopiesAreTextUnderKeys) {
  const QString deal = QStringLiteral("{\"id\":5,\"title\":\"Сделка\"}");
  await(store->putCrm(QStringLiteral("deal:5"), deal));
  await(store->putCrm(QStringLiteral("expiredActivities:3"), QStringLiteral("2")));
  EXPECT_EQ(await(store->getCrm(QStringLiteral("deal:5"))), deal);
  // The value is kept as opaque text and never has to parse as JSON.
  await(store->putCrm(QStringLiteral("deal:5"), QStringLiteral("not even json")));
  EXPECT_EQ(await(store->getCrm(QStringLiteral("deal:5"))), QStringLiteral("not even json"));
  await(store->removeCrm(QStringLiteral("deal:5")));
  EXPECT_FALSE(await(store->getCrm(QStringLiteral("deal:5"))));
  EXPECT_EQ(await(store->getCrm(QStringLiteral("expiredActivities:3"))), QStringLiteral("2"));

  // The key still has a value in the first store, so this miss shows that entries are not shared
  // between the two.
  auto other = open(2);
  EXPECT_FALSE(await(other->getCrm(QStringLiteral("expiredActivities:3"))));
}

}  // namespace
}  // namespace kiv::messenger
