// Cross-account contact sync over an in-memory protected store.
#include <gtest/gtest.h>

#include "async/completion.h"
#include "async/testing.h"
#include "contacts/contact_sync.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger {
namespace {

using Ids = ContactSync::Ids;

// Starts the task through capture, then spins the event loop until it reports done. A stored
// exception is thrown again here, which lets EXPECT_THROW wrap a whole run(...) call. For
// Task<void> there is no value to move out, so the last statement is compiled only for other
// types.
template <class T>
T run(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  EXPECT_TRUE(async::testing::runUntil([&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return *std::move(out->value);
}

QCoro::Task<Ids> idsNow(Ids ids) { co_return ids; }
QCoro::Task<> addOk() { co_return; }
// The co_return after the throw makes this function a coroutine. The exception is therefore stored
// in the returned task and surfaces where the task is awaited, not at the call that creates it.
QCoro::Task<> addFails() {
  throw std::runtime_error("refused");
  co_return;
}

class ContactSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryKeyValueStore>();
    sync = std::make_unique<ContactSync>(store);
    run(sync->setEnabled(true));
  }

  // Adds every id except those in `failing`, remembering the order of the tries.
  ContactSync::AddContact adder(std::set<std::int64_t> failing = {}) {
    // The id is noted before the outcome is chosen, so `tried` also holds the ids whose addition
    // fails. The set is captured by copy because the lambda outlives the call to adder().
    return [this, failing](std::int64_t id) {
      tried.push_back(id);
      return failing.count(id) ? addFails() : addOk();
    };
  }
  static ContactSync::LoadKnown known(Ids ids) {
    return [ids] { return idsNow(ids); };
  }
  QString value(const char* key) const { return store->values.value(QString::fromLatin1(key)); }

  std::shared_ptr<MemoryKeyValueStore> store;
  std::unique_ptr<ContactSync> sync;
  Ids tried;
};

TEST_F(ContactSyncTest, SwitchedOffTouchesNothing) {
  run(sync->setEnabled(false));
  // Off is stored as the absence of the key, not as another value.
  EXPECT_FALSE(store->values.contains(QString::fromLatin1(ContactSync::kEnabledKey)));
  EXPECT_FALSE(run(sync->isEnabled()));
  EXPECT_TRUE(run(sync->sync(QStringLiteral("a@x"), adder(), known({5, 9}), 1)).empty());
  EXPECT_FALSE(store->values.contains(QString::fromLatin1(ContactSync::kSnapshotsKey)));
  store->values[QString::fromLatin1(ContactSync::kEnabledKey)] = QStringLiteral("yes");
  EXPECT_FALSE(run(sync->isEnabled()));  // only "1" is on
  // A store that cannot be read counts as switched off, and the error does not reach the caller.
  store->failReads = true;
  EXPECT_FALSE(run(sync->isEnabled()));
}

TEST_F(ContactSyncTest, TwoAccountsExchangeOnceAndFailuresAreNeverRetried) {
  // The first account finds no other snapshot, so it has no candidates, but it leaves 5 and 9 for
  // the next account. The last argument is the id of the account itself, which is left out of its
  // own candidates.
  EXPECT_TRUE(run(sync->sync(QStringLiteral("a@x"), adder(), known({5, 9}), 100)).empty());
  // B knows 9, is 5 itself: nothing to add, and its ledger entry is written empty.
  EXPECT_TRUE(run(sync->sync(QStringLiteral("b@x"), adder(), known({9}), 5)).empty());
  EXPECT_EQ(value(ContactSync::kLedgerKey), QStringLiteral(R"({"a@x":[],"b@x":[]})"));

  // A now knows 9 and 4 as well as 3; C knows 3: C tries 4 and 9 in ascending order.
  run(sync->sync(QStringLiteral("a@x"), adder(), known({9, 4, 9, 3}), 100));
  tried.clear();
  // The snapshots of A and B offer 3, 4 and 9, and C knows 3 already. The addition of 9 is
  // refused, so the result is {4}, while the ledger keeps both tries as [4,9].
  EXPECT_EQ(run(sync->sync(QStringLiteral("c@x"), adder({9}), known({3}), 77)), (Ids{4}));
  EXPECT_EQ(tried, (Ids{4, 9}));
  EXPECT_TRUE(value(ContactSync::kLedgerKey).contains(QStringLiteral(R"("c@x":[4,9])")));
  tried.clear();
  // This adder would accept 9, yet nothing is tried: the ledger entry rules out an id whether its
  // addition worked or not.
  EXPECT_TRUE(run(sync->sync(QStringLiteral("c@x"), adder(), known({3}), 77)).empty());
  EXPECT_TRUE(tried.empty());
  // Snapshots keep the loader's order without duplicates, under "kiv" NUL e-mail.
  EXPECT_TRUE(value(ContactSync::kSnapshotsKey).contains(QStringLiteral(R"("kiv\u0000a@x":[9,4,3])")));
}

TEST_F(ContactSyncTest, ForeignAndMalformedKeysGiveNoCandidates) {
  // The four keys have another prefix, no NUL, two NULs and the right form. Just the last one
  // offers a candidate, and its id is the largest a signed 64-bit integer can hold.
  store->values[QString::fromLatin1(ContactSync::kSnapshotsKey)] =
      QStringLiteral(R"({"other\u0000a@x":[1],"kiv":[2],"kiv\u0000a\u0000b":[3],"kiv\u0000z@x":[9223372036854775807]})");
  EXPECT_EQ(run(sync->sync(QStringLiteral("b@x"), adder(), known({}), 5)), (Ids{INT64_MAX}));
}

TEST_F(ContactSyncTest, MalformedMapsReadAsEmptyAsAWhole) {
  // In turn: a string among the ids, an array at the top, cut-off JSON, a fraction, an id above
  // the signed 64-bit range, and no text. In the first case the valid 1 beside "2" is dropped too,
  // since one bad element empties the whole map.
  const QString bad[] = {
      QStringLiteral(R"({"kiv\u0000a@x":[1,"2"]})"), QStringLiteral("[1,2]"), QStringLiteral("{"),
      QStringLiteral(R"({"kiv\u0000a@x":[1.5]})"), QStringLiteral(R"({"kiv\u0000a@x":[18446744073709551615]})"),
      QString()};
  for (const QString& text : bad) {
    SCOPED_TRACE(text.toStdString());
    store->values[QString::fromLatin1(ContactSync::kSnapshotsKey)] = text;
    tried.clear();
    EXPECT_TRUE(run(sync->sync(QStringLiteral("b@x"), adder(), known({7}), 5)).empty());
    // The run still saves its own snapshot, and the unreadable text is replaced by a map with this
    // one account.
    EXPECT_EQ(value(ContactSync::kSnapshotsKey), QStringLiteral(R"({"kiv\u0000b@x":[7]})"));
  }
  // Large ids never pass through a double.
  store->values[QString::fromLatin1(ContactSync::kSnapshotsKey)] =
      QStringLiteral(R"({"kiv\u0000a@x":[9007199254740993]})");
  // 9007199254740993 is 2^53 + 1; as a double it would round to 9007199254740992 and a different
  // contact would be added.
  EXPECT_EQ(run(sync->sync(QStringLiteral("b@x"), adder(), known({}), 5)), (Ids{9007199254740993LL}));
}

TEST_F(ContactSyncTest, StoreAndLoaderFailuresEndTheRun) {
  store->values[QString::fromLatin1(ContactSync::kEnabledKey)] = QStringLiteral("1");
  store->failWrites = true;
  EXPECT_THROW(run(sync->sync(QStringLiteral("a@x"), adder(), known({1}), 5)), KeyValueStoreError);
  store->failWrites = false;
  ContactSync::LoadKnown broken = []() -> QCoro::Task<Ids> {
    throw std::runtime_error("no list");
    co_return Ids{};
  };
  EXPECT_THROW(run(sync->sync(QStringLiteral("a@x"), adder(), broken, 5)), std::runtime_error);
  const int writes = store->writes;
  store->failWrites = true;
  EXPECT_THROW(run(sync->forgetAccount(QStringLiteral("a@x"))), KeyValueStoreError);
  // The fake counts a failed write as well. One write instead of the usual two means that
  // forgetAccount stops at the first failure and does not go on to the second key.
  EXPECT_EQ(store->writes, writes + 1);
}

TEST_F(ContactSyncTest, ForgetDropsOnlyThatAccount) {
  run(sync->sync(QStringLiteral("a@x"), adder(), known({1}), 100));
  run(sync->sync(QStringLiteral("b@x"), adder(), known({2}), 200));
  store->values[QString::fromLatin1(ContactSync::kSnapshotsKey)].replace(
      QStringLiteral("}"), QStringLiteral(R"(,"crm\u0000a@x":[3]})"));
  const int writes = store->writes;
  run(sync->forgetAccount(QStringLiteral("a@x")));
  EXPECT_EQ(store->writes, writes + 2);  // each key written once, in place
  EXPECT_EQ(store->removes, 0);
  // Both entries for a@x are gone, the one under "kiv" and the one under "crm" put in above.
  EXPECT_EQ(value(ContactSync::kSnapshotsKey), QStringLiteral(R"({"kiv\u0000b@x":[2]})"));
  EXPECT_EQ(value(ContactSync::kLedgerKey), QStringLiteral(R"({"b@x":[1]})"));
  run(sync->forgetAccount(QStringLiteral("nobody@x")));
  // Forgetting an unknown account still rewrites both keys, which takes the count from +2 to +4.
  EXPECT_EQ(store->writes, writes + 4);
}

TEST_F(ContactSyncTest, OverlappingRunsKeepEveryLedgerEntry) {
  run(sync->sync(QStringLiteral("a@x"), adder(), known({4, 9}), 100));
  // The first run's additions wait until the test lets them finish.
  std::vector<async::Completion<void>> gates;
  // The gate goes to the inner coroutine as a parameter and so lives in its frame. A capture would
  // die with the temporary lambda, and a reference into `gates` would dangle once the vector
  // grows.
  ContactSync::AddContact slow = [&gates](std::int64_t) -> QCoro::Task<> {
    gates.emplace_back();
    return [](async::Completion<void> gate) -> QCoro::Task<> { co_await gate; }(gates.back());
  };
  // The three operations start without waiting for one another: a run for B that blocks in its
  // first addition, the removal of A, and a second run for B.
  auto first = async::testing::capture(sync->sync(QStringLiteral("b@x"), slow, known({}), 5));
  auto forget = async::testing::capture(sync->forgetAccount(QStringLiteral("a@x")));
  auto second = async::testing::capture(sync->sync(QStringLiteral("b@x"), adder(), known({}), 5));
  ASSERT_TRUE(async::testing::runUntil([&] { return gates.size() == 1; }));
  EXPECT_FALSE(forget->done);  // waits for the run
  // Each pass opens the newest gate and lets the event loop work for 5 ms. Opening the gate of 4
  // makes the run try 9, which appends the next gate for a later pass.
  while (!first->done) {
    if (!gates.empty() && !gates.back().isDone()) gates.back().complete();
    async::testing::runUntil([] { return false; }, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(async::testing::runUntil([&] { return second->done && forget->done; }));
  EXPECT_EQ(first->value, (Ids{4, 9}));
  EXPECT_EQ(second->value, Ids{});  // nothing tried twice
  EXPECT_EQ(value(ContactSync::kLedgerKey), QStringLiteral(R"({"b@x":[4,9]})"));
  // The snapshot holds what the loader returned, an empty list, and not the ids this run added.
  EXPECT_EQ(value(ContactSync::kSnapshotsKey), QStringLiteral(R"({"kiv\u0000b@x":[]})"));
}

}  // namespace
}  // namespace kiv::messenger
