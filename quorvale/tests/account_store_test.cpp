// The roster in the protected store: hydration, record-by-record parsing, write order,
// no-write cases, recovery after a half-done write.
#include <QHash>
#include <QStringList>

#include "async/scheduler.h"
#include "async/testing.h"
#include "auth/account_store.h"
#include "auth/email_auth_controller.h"
#include "quorvale/tests/auth_test_support.h"
#include "utils/key_value_store.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::messenger::KeyValueStoreError;

// A store that logs every operation and fails where the test says.
class ScriptedStore : public kiv::messenger::KeyValueStore {
 public:
  // Logs before it looks at failingReads, so a refused attempt leaves an entry as well; the retry
  // tests count attempts that way. A throw inside the coroutine is kept in the task and comes out
  // where the task is awaited.
  QCoro::Task<std::optional<QString>> read(QString key) override {
    log.append(QStringLiteral("read:") + key);
    if (failingReads.contains(key))
      throw KeyValueStoreError(KeyValueStoreError::Kind::unavailable, "no secret service", lastingFailures);
    auto it = values.constFind(key);
    // An absent key gives nullopt, which stays distinct from a key stored with an empty string.
    co_return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
  }
  // A refused write is logged but leaves values as they were, so a test can look at what a
  // half-done save left behind.
  QCoro::Task<void> write(QString key, QString value) override {
    log.append(QStringLiteral("write:") + key);
    if (failingWrites.contains(key))
      throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "write refused");
    values.insert(key, value);
    co_return;
  }
  // Shares failingWrites with write(), so naming a key there refuses its deletion too.
  QCoro::Task<void> remove(QString key) override {
    log.append(QStringLiteral("remove:") + key);
    if (failingWrites.contains(key))
      throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "remove refused");
    values.remove(key);
    co_return;
  }
  // Everything logged except reads, in call order: removals count as writes, and so do attempts
  // that were refused.
  QStringList writes() const {
    QStringList out;
    for (const auto& entry : log) {
      if (!entry.startsWith(u"read:")) out.append(entry);
    }
    return out;
  }

  // What the store holds. It outlives a single AccountStore, so a second one made on the same
  // storage sees what the first left.
  QHash<QString, QString> values;
  QSet<QString> failingReads;
  bool lastingFailures = false;  // read failures say asking again will not help
  QSet<QString> failingWrites;
  // Entries of the form "operation:key". Tests clear it after hydration when just the later
  // operations matter.
  QStringList log;
};

// Drops the e-mail that addOrUpdate returns, so the call fits where a Task<void> is wanted. The
// task is taken by value and so lives in this coroutine's frame until it ends; an error passes
// through the co_await to the caller.
QCoro::Task<void> discard(QCoro::Task<QString> task) {
  auto value = co_await task;
  (void)value;
}

const QString kAccounts = QString::fromLatin1(AccountStore::kAccountsKey);
const QString kActive = QString::fromLatin1(AccountStore::kActiveKey);
const QString kMarker = QString::fromLatin1(AccountStore::kDeviceMarkerKey);

StoredAccount account(const QString& email, bool verified = false) {
  return StoredAccount{email, QStringLiteral("tok-") + email, QStringLiteral("id-") + email,
                       verified, std::nullopt, std::nullopt};
}

// Builds the stored text through toJson, the store's own record form, and keeps the order given,
// which matters because the first record is the fallback for the active account.
QString rosterJson(std::initializer_list<StoredAccount> accounts) {
  kiv::proto::Json a = kiv::proto::Json::array();
  for (const auto& acc : accounts) a.push_back(acc.toJson());
  return QString::fromStdString(a.dump());
}

class AccountStoreTest : public test::SecretScanTest {
 protected:
  // The marker is put in place so that hydration does no migration writes. Without it, each test
  // that checks writes would also see the roster, the active key and the marker written.
  void SetUp() override {
    SecretScanTest::SetUp();
    storage = std::make_shared<ScriptedStore>();
    storage->values.insert(kMarker, QStringLiteral("1"));
  }
  // Each call makes a fresh AccountStore on the same storage and clock, which is how a test plays
  // a second program start. The callback keeps the phase tag of each reported error; at() throws
  // if a report comes without one.
  std::unique_ptr<AccountStore> makeStore() {
    return std::make_unique<AccountStore>(
        storage, &clock, [this](std::exception_ptr, kiv::messenger::ErrorTags tags) {
          phases.push_back(tags.at("phase"));
        });
  }
  // Moves virtual time by up to 10 steps of 500 ms, 5 s in all, which covers the 150 + 300 + 450 =
  // 900 ms of read retries. A failed ASSERT leaves this helper, not the test that called it.
  template <class T>
  void finish(const std::shared_ptr<kiv::async::testing::Outcome<T>>& outcome) {
    for (int i = 0; i < 10 && !outcome->done; ++i) clock.advance(kiv::async::Duration(500));
    ASSERT_TRUE(outcome->done);
  }
  void remember(std::initializer_list<StoredAccount> accounts) {
    for (const auto& a : accounts) secret(a.sessionToken);
  }

  // Stores are given its address. They are locals of the test bodies, so they are gone before the
  // fixture and its clock are destroyed.
  kiv::async::VirtualScheduler clock;
  std::shared_ptr<ScriptedStore> storage;
  std::vector<std::string> phases;
};

TEST_F(AccountStoreTest, RecordJsonWritesAllSixKeysAndReadsMissingVerifiedAsFalse) {
  const auto a = account(QStringLiteral("a@x.test"));
  // Compares the whole text, so key names, key order and the explicit nulls are all fixed: an
  // unset name or picture is written as null, not left out.
  EXPECT_EQ(a.toJson().dump(),
            R"({"email":"a@x.test","sessionToken":"tok-a@x.test","accountId":"id-a@x.test",)"
            R"("verified":false,"displayName":null,"avatarUrl":null})");
  auto json = kiv::proto::Json::parse(R"({"email":"a","sessionToken":"t","accountId":"i",
                                          "verified":null})");
  // A null flag is tolerated and reads as false, whereas a record without its token is refused
  // with an exception.
  EXPECT_FALSE(StoredAccount::fromJson(json).verified);
  json.erase("sessionToken");
  EXPECT_THROW(StoredAccount::fromJson(json), std::invalid_argument);

  const auto named = a.copyWith(QStringLiteral("https://a/1.png"), QStringLiteral("Ann"));
  // nullopt means "keep the old value", so copyWith cannot clear a name or picture this way. Mind
  // the argument order: the picture comes before the name, the reverse of the JSON.
  const auto kept = named.copyWith(std::nullopt, std::nullopt, true);
  EXPECT_EQ(kept.displayName, QStringLiteral("Ann"));
  EXPECT_EQ(kept.avatarUrl, QStringLiteral("https://a/1.png"));
  EXPECT_TRUE(kept.verified);
}

TEST_F(AccountStoreTest, ActiveNamingNoRecordFallsBackToTheFirst) {
  const auto a = account(QStringLiteral("a@x.test")), b = account(QStringLiteral("b@x.test"));
  remember({a, b});
  storage->values.insert(kAccounts, rosterJson({a, b}));
  storage->values.insert(kActive, QStringLiteral("gone@x.test"));
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  ASSERT_TRUE(store->active());
  EXPECT_EQ(store->active()->email, a.email);
  // Hydration corrects the active account in memory alone; the stale key stays in storage until
  // something is saved.
  EXPECT_TRUE(storage->writes().isEmpty());

  // The stored active key is put right by the next write.
  auto removing = capture(store->remove(QStringLiteral("nobody@x.test")));
  finish(removing);
  EXPECT_EQ(storage->values.value(kActive), a.email);
}

TEST_F(AccountStoreTest, ParsesRecordByRecordKeepingTheValidOnesInOrder) {
  const auto a = account(QStringLiteral("a@x.test")), c = account(QStringLiteral("c@x.test"));
  remember({a, c});
  auto bad = account(QStringLiteral("b@x.test")).toJson();
  bad.erase("sessionToken");
  // Two kinds of bad entry: an object without its token, whose e-mail can still be named in the
  // log, and a bare number, which can be named just by its place. Neither may cost the valid
  // records around them.
  kiv::proto::Json roster = kiv::proto::Json::array({a.toJson(), bad, 42, c.toJson()});
  storage->values.insert(kAccounts, QString::fromStdString(roster.dump()));
  // Names the record that gets dropped, so the active account has to fall back to the first valid
  // one.
  storage->values.insert(kActive, QStringLiteral("B@x.test"));
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  ASSERT_EQ(store->accounts().size(), 2);
  EXPECT_EQ(store->accounts()[0], a);
  EXPECT_EQ(store->accounts()[1], c);
  EXPECT_EQ(store->active()->email, a.email);

  // The next write keeps both valid accounts (and their tokens).
  auto adding = capture(store->addOrUpdate(account(QStringLiteral("d@x.test"))));
  finish(adding);
  const auto written = kiv::proto::Json::parse(storage->values.value(kAccounts).toStdString());
  // a and c from the old roster plus the new d; the two bad entries are gone for good.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["sessionToken"], "tok-a@x.test");
  EXPECT_EQ(written[1]["sessionToken"], "tok-c@x.test");
  const QString log = test::LogCapture::instance().lines().join(u'\n');
  EXPECT_TRUE(log.contains(QStringLiteral("[AccountStore] dropped an unreadable roster record of b@x.test")));
  // Positions count from one: the number 42 is the third entry, at index 2.
  EXPECT_TRUE(log.contains(QStringLiteral("at position 3")));
}

TEST_F(AccountStoreTest, ARosterThatIsNoArrayIsKeptAsideUntilARosterIsWrittenBack) {
  // Valid JSON of the wrong shape, so it is the array check that rejects it and not the parser.
  // The text is then copied unchanged under the second key.
  storage->values.insert(kAccounts, QStringLiteral("{\"not\": \"a list\"}"));
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  EXPECT_TRUE(store->isEmpty());
  const QString aside = QString::fromLatin1(AccountStore::kUnreadableRosterKey);
  EXPECT_EQ(storage->values.value(aside), QStringLiteral("{\"not\": \"a list\"}"));

  // The copy may hold tokens: a failed write keeps it, the first written roster drops it.
  const auto a = account(QStringLiteral("a@x.test")), b = account(QStringLiteral("b@x.test"));
  remember({a, b});
  storage->failingWrites.insert(kAccounts);
  auto failing = capture(discard(store->addOrUpdate(a)));
  finish(failing);
  // The refused roster write ends the save before the copy would be dropped, so the old text can
  // still be recovered.
  EXPECT_TRUE(failing->error);
  EXPECT_TRUE(storage->values.contains(aside));
  storage->failingWrites.clear();
  auto adding = capture(discard(store->addOrUpdate(b)));
  finish(adding);
  EXPECT_FALSE(adding->error);
  EXPECT_FALSE(storage->values.contains(aside));
}

TEST_F(AccountStoreTest, NoWriteCases) {
  const auto a = account(QStringLiteral("a@x.test")), b = account(QStringLiteral("b@x.test"));
  remember({a, b});
  storage->values.insert(kAccounts, rosterJson({a, b}));
  storage->values.insert(kActive, a.email);
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  // From here on the log holds just what the operations below do.
  storage->log.clear();

  struct Case {
    const char* what;
    // The lambdas are plain functions that return the store's task, not coroutines themselves, so
    // their by-reference captures are used during the call and need not outlive it.
    std::function<QCoro::Task<void>()> op;
  };
  const Case cases[] = {
      {"addOrUpdate of the active account, same data",
       [&] { return discard(store->addOrUpdate(a)); }},
      {"setActive of the active account", [&] { return store->setActive(QStringLiteral(" A@x.test ")); }},
      {"updateProfile without values", [&] { return store->updateProfile(a.email); }},
      {"updateProfile with the stored values",
       [&] { return store->updateProfile(a.email, std::nullopt, std::nullopt, false); }},
      {"updateProfile of an unknown e-mail",
       [&] { return store->updateProfile(QStringLiteral("zz@x.test"), QStringLiteral("Z")); }},
  };
  // The log is not cleared between cases, so one stray write also fails the cases after it; the
  // first name printed is the culprit.
  for (const auto& c : cases) {
    auto outcome = capture(c.op());
    finish(outcome);
    EXPECT_FALSE(outcome->error) << c.what;
    EXPECT_TRUE(storage->writes().isEmpty()) << c.what << ": " << storage->writes().join(u',').toStdString();
  }

  // A known but inactive account with identical data becomes active, and that is written.
  auto adding = capture(store->addOrUpdate(b));
  finish(adding);
  // The record itself is unchanged, but a change of the active account saves both keys, roster
  // first.
  EXPECT_EQ(storage->writes(), QStringList({QStringLiteral("write:") + kAccounts,
                                            QStringLiteral("write:") + kActive}));
  EXPECT_EQ(store->active()->email, b.email);
}

TEST_F(AccountStoreTest, WritesRosterThenActiveAndDeletesActiveWhenNone) {
  const QString aside = QString::fromLatin1(AccountStore::kUnreadableRosterKey);
  // This copy was not made by the store under test. Adding an account therefore leaves it alone,
  // and it goes when the roster becomes empty.
  storage->values.insert(aside, QStringLiteral("left by an earlier run"));
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  const auto a = account(QStringLiteral(" A@X.test "));
  secret(a.sessionToken);
  auto adding = capture(store->addOrUpdate(a));
  finish(adding);
  // The address is trimmed and lowered on the way in, and the result is the key callers use from
  // then on.
  EXPECT_EQ(*adding->value, QStringLiteral("a@x.test"));
  auto removing = capture(store->remove(QStringLiteral("a@x.test")));
  finish(removing);
  // The last account takes any copy of an unreadable roster with it.
  EXPECT_EQ(storage->writes(),
            QStringList({QStringLiteral("write:") + kAccounts, QStringLiteral("write:") + kActive,
                         QStringLiteral("write:") + kAccounts, QStringLiteral("remove:") + kActive,
                         QStringLiteral("remove:") + aside}));
  EXPECT_FALSE(storage->values.contains(aside));
  EXPECT_FALSE(storage->values.contains(kActive));
  // An emptied roster is stored as an empty array, while the active key is deleted outright.
  EXPECT_EQ(storage->values.value(kAccounts), QStringLiteral("[]"));
}

TEST_F(AccountStoreTest, AFailedSecondWriteIsReportedAndTheNextStartRepairsIt) {
  const auto a = account(QStringLiteral("a@x.test")), b = account(QStringLiteral("b@x.test"));
  remember({a, b});
  storage->values.insert(kAccounts, rosterJson({a, b}));
  storage->values.insert(kActive, b.email);
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);

  // Removing b leaves a as the active account, so the save writes the roster and is then refused
  // at the active key. That is the state a crash between the two writes would leave.
  storage->failingWrites.insert(kActive);
  auto removing = capture(store->remove(b.email));
  finish(removing);
  // The failure reaches both the caller, as the original exception, and the error callback, once.
  EXPECT_TRUE(removing->errorAs<KeyValueStoreError>());
  EXPECT_EQ(phases, std::vector<std::string>{"account_store.persist"});
  // The roster was written, the active key still names the removed account.
  EXPECT_EQ(storage->values.value(kActive), b.email);

  storage->failingWrites.clear();
  auto next = makeStore();
  auto again = capture(next->hydrate());
  finish(again);
  ASSERT_EQ(next->accounts().size(), 1);
  // The stale active key names no record, so the fallback to the first account repairs the
  // half-done save.
  EXPECT_EQ(next->active()->email, a.email);
}

TEST_F(AccountStoreTest, DeviceMarkerIsReadOnceAndAnyValueCountsAsPresent) {
  const auto a = account(QStringLiteral("a@x.test"));
  remember({a});
  for (const QString& marker : {QStringLiteral("yes"), QStringLiteral("1")}) {
    storage->values.insert(kAccounts, rosterJson({a}));
    storage->values.insert(kMarker, marker);
    storage->log.clear();
    auto store = makeStore();
    auto done = capture(store->hydrate());
    finish(done);
    EXPECT_FALSE(store->migratedThisRun());
    EXPECT_TRUE(storage->writes().isEmpty()) << marker.toStdString();
  }

  // Absent: the roster is written again, then the marker; a failing marker read ends the step.
  storage->values.remove(kMarker);
  storage->log.clear();
  auto store = makeStore();
  auto done = capture(store->hydrate());
  finish(done);
  EXPECT_TRUE(store->migratedThisRun());
  // The marker comes last, so a run that stops before it finds no marker next time and does the
  // step again.
  EXPECT_EQ(storage->writes(), QStringList({QStringLiteral("write:") + kAccounts,
                                            QStringLiteral("write:") + kActive,
                                            QStringLiteral("write:") + kMarker}));

  storage->values.remove(kMarker);
  storage->failingReads.insert(kMarker);
  storage->log.clear();
  auto other = makeStore();
  auto failed = capture(other->hydrate());
  finish(failed);
  // A marker that cannot be read does not fail hydration. It is asked for once, without the
  // retries a roster read gets, and nothing is written on a guess.
  EXPECT_FALSE(failed->error);
  EXPECT_EQ(storage->log.count(QStringLiteral("read:") + kMarker), 1);
  EXPECT_TRUE(storage->writes().isEmpty());
}

TEST_F(AccountStoreTest, ThreeFailedReadsGiveStorageUnavailableAndTheUnknownState) {
  storage->failingReads.insert(kAccounts);
  EmailAuthController controller({.storage = storage, .scheduler = &clock});
  int notified = 0;
  QObject::connect(&controller, &EmailAuthController::changed, [&] { ++notified; });
  auto done = capture(controller.hydrate());
  // Retries after 150, 300 and 450 ms, on virtual time.
  clock.advance(kiv::async::Duration(149));
  EXPECT_EQ(storage->log.count(QStringLiteral("read:") + kAccounts), 1);
  clock.advance(kiv::async::Duration(1));
  EXPECT_EQ(storage->log.count(QStringLiteral("read:") + kAccounts), 2);
  clock.advance(kiv::async::Duration(300));
  EXPECT_EQ(storage->log.count(QStringLiteral("read:") + kAccounts), 3);
  // The third read has already failed at 450 ms, but the last wait of 450 ms still runs before the
  // error is given.
  EXPECT_FALSE(done->done);
  clock.advance(kiv::async::Duration(450));
  ASSERT_TRUE(done->done);
  auto error = done->errorAs<SessionStorageUnavailableException>();
  ASSERT_TRUE(error);
  // The store's own message is carried inside the new exception's text.
  EXPECT_EQ(std::string(error->what()),
            "SessionStorageUnavailableException(no secret service)");
  EXPECT_TRUE(std::holds_alternative<EmailAuthUnknown>(controller.state()));
  EXPECT_EQ(notified, 1);
}

TEST_F(AccountStoreTest, AStoreThatCannotAnswerIsReadOnceAndFailsAtOnce) {
  storage->failingReads.insert(kAccounts);
  storage->lastingFailures = true;
  auto store = makeStore();
  auto done = capture(store->hydrate());
  // finish() is not used here: the clock has not moved, so any wait would leave the outcome open.
  ASSERT_TRUE(done->done) << "no retry waits";
  EXPECT_TRUE(done->errorAs<SessionStorageUnavailableException>());
  // The account's three entries are asked for together, each once: none again.
  const QString read = QStringLiteral("read:");
  EXPECT_EQ(storage->log, QStringList({read + kAccounts, read + kActive, read + kMarker}));
}

}  // namespace
}  // namespace quorvale
