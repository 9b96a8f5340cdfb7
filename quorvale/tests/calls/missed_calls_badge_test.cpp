// The missed-calls badge: what counts, the stored mark, failures, and a read of the mark that
// finishes after a newer markSeen.
#include <gtest/gtest.h>

#include "async/completion.h"
#include "async/detach.h"
#include "async/scheduler.h"
#include "calls/missed_calls_badge.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using kiv::proto::CallHistoryEntry;
using kiv::proto::CallStatus;

constexpr std::int64_t kBadgeOwner = 10;
constexpr std::int64_t kMark = 1'700'000'000'000;

CallHistoryEntry historyRow(CallStatus status, std::int64_t caller, std::int64_t callee, std::int64_t startedMs) {
  CallHistoryEntry e;
  e.status = status;
  e.callerMessengerUserId = caller;
  e.calleeMessengerUserId = callee;
  e.startedAt = kiv::proto::Timestamp::fromMillisUtc(startedMs);
  return e;
}

TEST(MissedCallsBadgeTest, CountingTable) {
  struct Case {
    const char* what;
    CallHistoryEntry e;
    std::optional<std::int64_t> mark;
    int counted;
  };
  const std::vector<Case> cases = {
      {"missed incoming, no mark", historyRow(CallStatus::missed, 7, kBadgeOwner, kMark - 5000), std::nullopt, 1},
      {"missed outgoing never counts", historyRow(CallStatus::missed, kBadgeOwner, 7, kMark + 5000), std::nullopt, 0},
      {"completed", historyRow(CallStatus::completed, 7, kBadgeOwner, kMark + 5000), std::nullopt, 0},
      {"declined", historyRow(CallStatus::declined, 7, kBadgeOwner, kMark + 5000), std::nullopt, 0},
      {"exactly at the mark", historyRow(CallStatus::missed, 7, kBadgeOwner, kMark), kMark, 0},
      {"a moment after the mark", historyRow(CallStatus::missed, 7, kBadgeOwner, kMark + 1), kMark, 1},
      {"before the mark", historyRow(CallStatus::missed, 7, kBadgeOwner, kMark - 1), kMark, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissedCallsBadge::countMissed({c.e}, c.mark, kBadgeOwner), c.counted) << c.what;
  }
}

struct BadgeFixture : ::testing::Test {
  kiv::async::VirtualScheduler sched;
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  std::vector<CallHistoryEntry> history;
  bool failHistory = false;
  std::int64_t now = kMark;
  std::vector<std::int64_t> limits;

  std::shared_ptr<MissedCallsBadge> make(std::shared_ptr<kiv::messenger::KeyValueStore> kv = nullptr) {
    MissedCallsBadgeDeps d;
    d.store = kv ? kv : store;
    d.history = [this](std::int64_t limit) -> QCoro::Task<std::vector<CallHistoryEntry>> {
      limits.push_back(limit);
      if (failHistory) throw std::runtime_error("offline");
      // A copy: GCC 12 moves from a member named in co_return.
      std::vector<CallHistoryEntry> copy = history;
      co_return copy;
    };
    d.ownUserId = [] { return kBadgeOwner; };
    d.nowMs = [this] { return now; };
    return makeMissedCallsBadge(std::move(d));
  }
  // Each awaited step resumes on a later turn of the loop.
  void run(QCoro::Task<> task) {
    kiv::async::detach(std::move(task));
    for (int i = 0; i < 10; ++i) sched.flush();
  }
};

TEST_F(BadgeFixture, MarkIsStoredAndCountsOnlyLaterCalls) {
  history = {historyRow(CallStatus::missed, 7, kBadgeOwner, kMark - 1000), historyRow(CallStatus::missed, 8, kBadgeOwner, kMark + 1000)};
  auto badge = make();
  int changes = 0;
  auto sub = badge->onCountChanged([&] { ++changes; });
  run(badge->refresh());
  EXPECT_EQ(badge->count(), 2) << "without a stored mark every missed incoming call counts";
  EXPECT_EQ(limits, std::vector<std::int64_t>{100});

  now = kMark + 500;
  auto marking = badge->markSeen();
  EXPECT_EQ(badge->count(), 0) << "zero before the store answers";
  run(std::move(marking));
  EXPECT_EQ(store->values.value(QString::fromLatin1(kJournalSeenAtKey)), QStringLiteral("2023-11-14T22:13:20.500Z"));
  run(badge->refresh());
  EXPECT_EQ(badge->count(), 1);
  EXPECT_EQ(changes, 3);

  // A fresh process reads the mark back; text that is no moment means no mark.
  auto again = make();
  run(again->refresh());
  EXPECT_EQ(again->count(), 1);
  store->values.insert(QString::fromLatin1(kJournalSeenAtKey), QStringLiteral("yesterday"));
  auto garbled = make();
  run(garbled->refresh());
  EXPECT_EQ(garbled->count(), 2);
  store->values.insert(QString::fromLatin1(kJournalSeenAtKey), QStringLiteral("2023-11-15T01:13:20.5+03:00"));
  auto zoned = make();
  run(zoned->refresh());
  EXPECT_EQ(zoned->count(), 1) << "any ISO-8601 text parses";
}

TEST_F(BadgeFixture, FailuresKeepTheCount) {
  history = {historyRow(CallStatus::missed, 7, kBadgeOwner, kMark + 1000)};
  auto badge = make();
  run(badge->refresh());
  ASSERT_EQ(badge->count(), 1);
  failHistory = true;
  history.push_back(historyRow(CallStatus::missed, 7, kBadgeOwner, kMark + 2000));
  run(badge->refresh());
  EXPECT_EQ(badge->count(), 1);

  store->failWrites = true;
  run(badge->markSeen());
  EXPECT_EQ(badge->count(), 0) << "a failed write is ignored";

  store->failReads = true;
  const int reads = store->reads;
  auto unreadable = make();
  failHistory = false;
  run(unreadable->refresh());
  run(unreadable->refresh());
  EXPECT_EQ(unreadable->count(), 2);
  EXPECT_EQ(store->reads, reads + 1) << "a failed read is not repeated";
}

// A store whose read answers only when told.
struct SlowStore final : kiv::messenger::KeyValueStore {
  kiv::async::Completion<std::optional<QString>> gate;
  QCoro::Task<std::optional<QString>> read(QString) override {
    auto v = co_await gate;
    co_return v;
  }
  QCoro::Task<void> write(QString, QString) override { co_return; }
  QCoro::Task<void> remove(QString) override { co_return; }
};

TEST_F(BadgeFixture, LateReadDoesNotReplaceANewerMark) {
  history = {historyRow(CallStatus::missed, 7, kBadgeOwner, kMark - 1000)};
  auto slow = std::make_shared<SlowStore>();
  auto badge = make(slow);
  kiv::async::detach(badge->refresh());
  sched.flush();
  now = kMark;
  run(badge->markSeen());
  // The old mark, long before the call, arrives after the user looked at the journal.
  slow->gate.complete(QStringLiteral("2020-01-01T00:00:00Z"));
  sched.flush();
  EXPECT_EQ(badge->seenAtMs(), kMark);
  EXPECT_EQ(badge->count(), 0) << "the call seen already does not count again";
}

}  // namespace
}  // namespace quorvale
