// Outbox rows: queueing, queries, status changes with their notifications, and the purge.
#include "cache_test_support.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;

// Milliseconds in a day: 24 * 60 * 60 * 1000. The purge test builds its ages from it.
constexpr qint64 kDay = 86'400'000;

// Sets only what a plain text message needs. Status, attempts and next attempt time keep the
// defaults of OutboxItem, and the body is derived from the txn id so that rows can be told apart.
OutboxItem textItem(const QString& txn, qint64 roomId, qint64 createdAt) {
  OutboxItem item;
  item.clientTxnId = txn;
  item.roomId = roomId;
  item.kind = QStringLiteral("text");
  item.body = QStringLiteral("text of ") + txn;
  item.createdAt = createdAt;
  return item;
}

// Sets no room, so the row keeps the default roomId; the purge test relies on this when it expects
// a notification for room 0.
OutboxItem crmItem(const QString& txn, const QString& body, qint64 createdAt) {
  OutboxItem item;
  item.clientTxnId = txn;
  item.kind = QStringLiteral("crm_activity");
  item.body = body;
  item.createdAt = createdAt;
  return item;
}

// Keeps the order of the items, so comparing with a list checks a query's sorting as well as which
// rows it returned.
QStringList txns(const QList<OutboxItem>& items) {
  QStringList out;
  for (const auto& item : items) out << item.clientTxnId;
  return out;
}

// The spy is built on the raw store pointer and declared after the store. Members are destroyed in
// reverse order, so the spy goes first, while its store still exists.
class OutboxStoreTest : public CacheDirFixture {
 protected:
  // A failed ASSERT leaves SetUp at once, so the spy is never built on a null store, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    store = open();
    ASSERT_TRUE(store);
    spy = std::make_unique<OutboxSpy>(store.get());
  }
  // Reads the table afresh on each call, so an item fetched earlier does not follow later changes.
  // A missing row records a failure without stopping the test, and the caller goes on with a
  // default item.
  OutboxItem row(const QString& txn) {
    for (const auto& item : await(store->allOutbox())) {
      if (item.clientTxnId == txn) return item;
    }
    ADD_FAILURE() << "no row " << txn.toStdString();
    return {};
  }
  std::unique_ptr<MessengerCacheStore> store;
  std::unique_ptr<OutboxSpy> spy;
};

TEST_F(OutboxStoreTest, EnqueueWritesEveryFieldAndReplacesBySameTxn) {
  OutboxItem item = textItem(QStringLiteral("a"), 7, 10);
  item.userId = 999;  // the store writes its own user
  item.kind = QStringLiteral("attachment");
  item.msgType = QStringLiteral("m.image");
  item.attachmentPath = QStringLiteral("/tmp/p.png");
  item.mimeType = QStringLiteral("image/png");
  item.originalFilename = QStringLiteral("p.png");
  item.albumId = QStringLiteral("album");
  item.mentionedMessengerUserIds = QList<qint64>{5, 7};
  item.replyToMatrixEventId = QStringLiteral("$r");
  item.lastError = QStringLiteral("none yet");
  await(store->enqueueOutbox(item));
  // take() hands over the rooms announced so far and empties the spy: the second enqueue below
  // yields 8 alone, not 7 and 8.
  EXPECT_EQ(spy->take(), std::vector<qint64>{7});

  // Comparing whole items means every field must survive the round trip; only userId may differ,
  // 999 having given way to kUser.
  OutboxItem expected = item;
  expected.userId = kUser;
  EXPECT_EQ(row(QStringLiteral("a")), expected);
  EXPECT_TRUE(row(QStringLiteral("a")).isAttachment());

  // Same client txn id: the row is replaced whole, and the new room is told.
  await(store->enqueueOutbox(textItem(QStringLiteral("a"), 8, 20)));
  EXPECT_EQ(spy->take(), std::vector<qint64>{8});
  // The second item sets neither a path nor mentions, so a store that merged into the old row
  // would still show the values of the first.
  const auto replaced = row(QStringLiteral("a"));
  EXPECT_EQ(replaced.roomId, 8);
  EXPECT_FALSE(replaced.attachmentPath);
  EXPECT_FALSE(replaced.mentionedMessengerUserIds);
  EXPECT_EQ(await(store->allOutbox()).size(), 1);
}

TEST_F(OutboxStoreTest, RowsReadLeniently) {
  RawDb db(dbPath());
  // A table kept from an older file may allow nulls; the reading rules fill in defaults.
  db.exec(
      "DROP TABLE outbox; CREATE TABLE outbox (clientTxnId TEXT PRIMARY KEY, userId INTEGER, "
      "roomId INTEGER, kind TEXT, body TEXT, msgType TEXT, attachmentPath TEXT, mimeType TEXT, "
      "originalFilename TEXT, albumId TEXT, mentionsJson TEXT, replyToMatrixEventId TEXT, "
      "status TEXT, attempts INTEGER, nextAttemptAt INTEGER, lastError TEXT, createdAt INTEGER)");
  // Body, msgType, status, attempts and nextAttemptAt are not named here and so are NULL in all
  // six rows; m6 lacks mentions and createdAt too.
  db.exec(
      "INSERT INTO outbox (clientTxnId, userId, roomId, kind, mentionsJson, createdAt) VALUES "
      "('m1', 1001, 1, 'text', '[5, \"x\", 7, 1.5]', 1),"
      "('m2', 1001, 1, 'text', '{\"a\":1}', 2),"
      "('m3', 1001, 1, 'text', 'not json', 3),"
      "('m4', 1001, 1, 'text', '', 4),"
      "('m5', 1001, 1, 'text', '[]', 5),"
      "('m6', 1001, 1, 'text', NULL, NULL)");
  const auto items = await(store->allOutbox());
  // The row without a createdAt sorts ahead of those with 1 to 5, which shifts the indexes below:
  // items[0] is m6 and items[1] is m1.
  ASSERT_EQ(txns(items),
            (QStringList{QStringLiteral("m6"), QStringLiteral("m1"), QStringLiteral("m2"),
                         QStringLiteral("m3"), QStringLiteral("m4"), QStringLiteral("m5")}));
  // Entries are judged one by one: the string "x" and the fraction 1.5 are dropped, while 5 and 7
  // stay in order.
  EXPECT_EQ(items[1].mentionedMessengerUserIds, (QList<qint64>{5, 7}));
  // NULL, an object, broken JSON and an empty string all read as no list at all.
  for (int i : {0, 2, 3, 4}) EXPECT_FALSE(items[i].mentionedMessengerUserIds) << i;
  // An empty array stays a list that is present but empty, distinct from the absent one above.
  EXPECT_EQ(items[5].mentionedMessengerUserIds, QList<qint64>{});
  const auto& bare = items[0];
  EXPECT_EQ(bare.body, QString());
  EXPECT_EQ(bare.msgType, QStringLiteral("m.text"));
  EXPECT_EQ(bare.status, QStringLiteral("pending"));
  EXPECT_EQ(bare.attempts, 0);
  EXPECT_EQ(bare.nextAttemptAt, 0);
  EXPECT_EQ(bare.createdAt, 0);
}

TEST_F(OutboxStoreTest, QueriesFilterAndOrder) {
  // Queued out of time order (30, 10, 20) so that insertion order cannot pass for sorting by
  // createdAt.
  await(store->enqueueOutbox(textItem(QStringLiteral("c"), 1, 30)));
  await(store->enqueueOutbox(textItem(QStringLiteral("a"), 1, 10)));
  await(store->enqueueOutbox(textItem(QStringLiteral("b"), 2, 20)));
  await(store->enqueueOutbox(textItem(QStringLiteral("sending"), 1, 5)));
  await(store->enqueueOutbox(textItem(QStringLiteral("failed"), 1, 6)));
  await(store->enqueueOutbox(textItem(QStringLiteral("later"), 1, 7)));
  await(store->markOutboxSending(QStringLiteral("sending")));
  await(store->markOutboxFailed(QStringLiteral("failed"), std::nullopt, QStringLiteral("e"),
                                std::nullopt));
  await(store->markOutboxSending(QStringLiteral("later")));
  // The backoff returns the row to pending, so from here only its next attempt time of 1000 holds
  // it back.
  await(store->markOutboxBackoff(QStringLiteral("later"), 1, QStringLiteral("e"), 1000));

  EXPECT_EQ(txns(await(store->outboxForRoom(2))), QStringList{QStringLiteral("b")});
  // One millisecond early, "later" is missing. The sending and failed rows are missing too,
  // although their createdAt of 5 and 6 are the lowest.
  EXPECT_EQ(txns(await(store->outboxDue(999))),
            (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
  // The limit is inclusive: a next attempt at 1000 is due at 1000. "later" comes first because its
  // createdAt of 7 is below 10, 20 and 30.
  EXPECT_EQ(txns(await(store->outboxDue(1000))),
            (QStringList{QStringLiteral("later"), QStringLiteral("a"), QStringLiteral("b"),
                         QStringLiteral("c")}));
  EXPECT_EQ(await(store->allOutbox()).size(), 6);
}

TEST_F(OutboxStoreTest, StatusChangesNotifyTheRowsRoom) {
  await(store->enqueueOutbox(textItem(QStringLiteral("t"), 4, 1)));
  // Drops the announcement of the enqueue, so that the count further down covers status changes
  // alone.
  spy->take();

  await(store->markOutboxSending(QStringLiteral("t")));
  EXPECT_EQ(row(QStringLiteral("t")).status, QStringLiteral("sending"));
  await(store->markOutboxBackoff(QStringLiteral("t"), 2, QStringLiteral("timeout"), 5000));
  auto r = row(QStringLiteral("t"));
  EXPECT_EQ(std::tie(r.status, r.attempts, r.lastError, r.nextAttemptAt),
            std::make_tuple(QStringLiteral("pending"), qint64{2},
                            std::optional<QString>(QStringLiteral("timeout")), qint64{5000}));

  // Failed without the optional values keeps both columns.
  await(store->markOutboxFailed(QStringLiteral("t"), std::nullopt, QStringLiteral("bad"),
                                std::nullopt));
  r = row(QStringLiteral("t"));
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(std::tie(r.attempts, r.nextAttemptAt), std::make_tuple(qint64{2}, qint64{5000}));
  // Values that are given replace the stored ones: attempts go from 2 to 50 and the next attempt
  // from 5000 to 9000.
  await(store->markOutboxFailed(QStringLiteral("t"), 50, QStringLiteral("limit"), 9000));
  r = row(QStringLiteral("t"));
  EXPECT_EQ(
      std::tie(r.attempts, r.nextAttemptAt, r.lastError),
      std::make_tuple(qint64{50}, qint64{9000}, std::optional<QString>(QStringLiteral("limit"))));

  // A retry keeps the attempt count.
  await(store->resetOutboxForRetry(QStringLiteral("t")));
  r = row(QStringLiteral("t"));
  // A next attempt time of 0 makes the row due at once instead of waiting for the 9000 set before.
  EXPECT_EQ(std::tie(r.status, r.attempts, r.nextAttemptAt),
            std::make_tuple(QStringLiteral("pending"), qint64{50}, qint64{0}));
  EXPECT_FALSE(r.lastError);
  // One entry for each change since the spy was emptied: sending, backoff, two failures and the
  // retry. Repeats for the same room are not merged across calls.
  EXPECT_EQ(spy->take(), (std::vector<qint64>{4, 4, 4, 4, 4}));

  // Unknown client txn ids change and send nothing.
  await(store->markOutboxSending(QStringLiteral("nope")));
  await(store->markOutboxFailed(QStringLiteral("nope"), 1, QStringLiteral("x"), 1));
  await(store->resetOutboxForRetry(QStringLiteral("nope")));
  await(store->deleteOutbox(QStringLiteral("nope")));
  EXPECT_TRUE(spy->take().empty());

  await(store->deleteOutbox(QStringLiteral("t")));
  // The caller passes only the txn id, so the room to notify has to come from the deleted row
  // itself.
  EXPECT_EQ(spy->take(), std::vector<qint64>{4});
  EXPECT_TRUE(await(store->allOutbox()).isEmpty());
}

TEST_F(OutboxStoreTest, ResetOfSendingRowsNotifiesEachRoomOnce) {
  int n = 0;
  for (qint64 room : {4, 9, 4}) {
    const QString txn = QStringLiteral("s%1").arg(n++);
    // n has already been raised here, so s0, s1 and s2 get createdAt 1, 2 and 3.
    await(store->enqueueOutbox(textItem(txn, room, n)));
    await(store->markOutboxSending(txn));
  }
  // A row that is pending already: the reset does not change it, so room 12 must not be told.
  await(store->enqueueOutbox(textItem(QStringLiteral("p"), 12, 9)));
  spy->take();

  await(store->resetOutboxSendingToPending());
  // Three rows change but room 4 holds two of them, so within one call the rooms are merged.
  EXPECT_EQ(spy->take(), (std::vector<qint64>{4, 9}));
  for (const auto& item : await(store->allOutbox())) {
    EXPECT_EQ(item.status, QStringLiteral("pending"));
  }
  await(store->resetOutboxSendingToPending());
  EXPECT_TRUE(spy->take().empty());
}

TEST_F(OutboxStoreTest, PurgeDropsExpiredFailedCrmActivitiesAndCountsThem) {
  const qint64 now = 100 * kDay;
  const QString space12 = QStringLiteral("{\"spaceId\":12,\"fields\":{}}");
  struct Case {
    QString txn;
    QString kind;
    QString body;
    qint64 createdAt;
    std::optional<qint64> nextAttemptAt;  // set with a failure; nothing: stays pending
    bool purged;
  };
  // Each row tests one condition. To be purged, a row must be a failed crm_activity, old enough
  // (seven days suffice, three do not) and past its next attempt time. An unreadable body or
  // spaceId does not save it.
  const Case cases[] = {
      {QStringLiteral("queued8-next+1"), QStringLiteral("crm_activity"), space12, now - 8 * kDay,
       now + kDay, false},
      {QStringLiteral("queued3-next0"), QStringLiteral("crm_activity"), space12, now - 3 * kDay, 0,
       false},
      {QStringLiteral("queued7-next0"), QStringLiteral("crm_activity"), space12, now - 7 * kDay, 0,
       true},
      {QStringLiteral("queued9-next-1"), QStringLiteral("crm_activity"), space12, now - 9 * kDay,
       now - kDay, true},
      {QStringLiteral("space4"), QStringLiteral("crm_activity"), QStringLiteral("{\"spaceId\":4}"),
       now - 9 * kDay, 0, true},
      {QStringLiteral("not-json"), QStringLiteral("crm_activity"), QStringLiteral("{oops"),
       now - 9 * kDay, 0, true},
      {QStringLiteral("text-space"), QStringLiteral("crm_activity"),
       QStringLiteral("{\"spaceId\":\"12\"}"), now - 9 * kDay, 0, true},
      {QStringLiteral("pending"), QStringLiteral("crm_activity"), space12, now - 30 * kDay,
       std::nullopt, false},
      {QStringLiteral("failed-text"), QStringLiteral("text"), space12, now - 30 * kDay, 0, false},
  };
  for (const auto& c : cases) {
    OutboxItem item = crmItem(c.txn, c.body, c.createdAt);
    // Overrides the kind set by crmItem, which the "failed-text" case needs.
    item.kind = c.kind;
    await(store->enqueueOutbox(item));
    if (c.nextAttemptAt)
      await(store->markOutboxFailed(c.txn, 1, QStringLiteral("crm_send_failed"), *c.nextAttemptAt));
  }
  // One counter starts with a usable number and the other with text that is no number, to show how
  // the purge adds to each.
  await(store->putCrm(QStringLiteral("expiredActivities:12"), QStringLiteral("3")));
  await(store->putCrm(QStringLiteral("expiredActivities:4"), QStringLiteral("garbage")));
  spy->take();

  await(store->purgeFailedCrmActivities(now));
  // Five rows go, all in room 0, and the room is announced once.
  EXPECT_EQ(spy->take(), std::vector<qint64>{0});
  const auto left = txns(await(store->allOutbox()));
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.txn), !c.purged) << c.txn.toStdString();
  // 3 plus queued7-next0 and queued9-next-1 makes 5. The row whose spaceId is the string "12" is
  // purged but not counted here, or this would be 6.
  EXPECT_EQ(await(store->getCrm(QStringLiteral("expiredActivities:12"))), QStringLiteral("5"));
  // The unreadable count is taken as 0, and the single row of space 4 makes it 1.
  EXPECT_EQ(await(store->getCrm(QStringLiteral("expiredActivities:4"))), QStringLiteral("1"));

  // Nothing more to purge: no write, no notification.
  RawDb db(dbPath());
  // The trigger is added after the first purge and so counts only later inserts into cached_crm.
  db.exec(
      "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
      "CREATE TRIGGER crm_writes AFTER INSERT ON cached_crm BEGIN UPDATE writes SET n = n + 1; "
      "END;");
  await(store->purgeFailedCrmActivities(now));
  EXPECT_TRUE(spy->take().empty());
  EXPECT_EQ(db.integer("SELECT n FROM writes"), 0);
  // The one kept by its later next-attempt time goes once that has passed.
  await(store->purgeFailedCrmActivities(now + kDay));
  // Only queued8-next+1 is added to the 5. The row queued three days before is four days old by
  // now and stays, or the count would be 7.
  EXPECT_EQ(await(store->getCrm(QStringLiteral("expiredActivities:12"))), QStringLiteral("6"));
}

TEST_F(OutboxStoreTest, FailedPurgeUndoesEverything) {
  OutboxItem item = crmItem(QStringLiteral("x"), QStringLiteral("{\"spaceId\":1}"), 0);
  await(store->enqueueOutbox(item));
  await(store->markOutboxFailed(QStringLiteral("x"), 1, QStringLiteral("crm_send_failed"), 0));
  spy->take();
  RawDb db(dbPath());
  // Makes the counter insert fail, so the purge breaks off while the row itself could well be
  // deleted.
  db.exec(
      "CREATE TRIGGER no_counters BEFORE INSERT ON cached_crm BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;");
  EXPECT_THROW(await(store->purgeFailedCrmActivities(30 * kDay)), SqliteError);
  // Deleting the row and counting it stand or fall together; otherwise an activity could vanish
  // without being counted.
  EXPECT_EQ(txns(await(store->allOutbox())), QStringList{QStringLiteral("x")});
  EXPECT_TRUE(spy->take().empty());
}

TEST_F(OutboxStoreTest, NoNotificationAfterClose) {
  await(store->enqueueOutbox(textItem(QStringLiteral("t"), 3, 1)));
  spy->take();
  // Started before the close: committed, and announced only if it finished before the close
  // (the worker can be that quick); nothing may be announced once the store is closed.
  auto pending = store->markOutboxSending(QStringLiteral("t"));
  // Emptied without a check, since both outcomes are allowed at this point.
  spy->take();
  await(store->close());
  // Work accepted before the close still completes, so this await must not throw, unlike the call
  // made after the close below.
  await(std::move(pending));
  EXPECT_TRUE(spy->take().empty());
  EXPECT_THROW(await(store->deleteOutbox(QStringLiteral("t"))), std::logic_error);
  auto again = open();
  // Read through a newly opened store, so the status shows that the change reached the file.
  EXPECT_EQ(await(again->allOutbox())[0].status, QStringLiteral("sending"));
}

}  // namespace
}  // namespace kiv::messenger
