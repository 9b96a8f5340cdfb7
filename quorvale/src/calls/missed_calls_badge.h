#pragma once
// The number of calls missed since the call journal was last looked at, for the calls button
// of the chat list. One object for the process; the mark of the last look is kept in the
// protected store, so the count survives restarts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "async/stream.h"
#include "chats/chats_screen_model.h"
#include "protocol/call_history_entry.h"
#include "utils/key_value_store.h"

namespace quorvale {

inline constexpr char kJournalSeenAtKey[] = "quorvale.calls.journalSeenAt";

struct MissedCallsBadgeDeps {
  std::shared_ptr<kiv::messenger::KeyValueStore> store;
  std::function<QCoro::Task<std::vector<kiv::proto::CallHistoryEntry>>(std::int64_t limit)> history;
  // The own messenger user id of the current session; throws without one.
  std::function<std::int64_t()> ownUserId;
  // Milliseconds since the epoch, UTC.
  std::function<std::int64_t()> nowMs;
};

class MissedCallsBadge final : public MissedCallsSource {
 public:
  explicit MissedCallsBadge(MissedCallsBadgeDeps deps);

  // The program's badge: the messenger facade's history and session, the store given to
  // configure() (the device's protected store when none was).
  static std::shared_ptr<MissedCallsBadge> instance();
  static void configure(std::shared_ptr<kiv::messenger::KeyValueStore> store);

  // Missed calls to `ownUserId` that started strictly after `seenAtMs` (all of them without a mark).
  static int countMissed(const std::vector<kiv::proto::CallHistoryEntry>& entries,
                         std::optional<std::int64_t> seenAtMs, std::int64_t ownUserId);

  int count() const override { return count_; }
  QCoro::Task<> refresh() override;
  QCoro::Task<> markSeen() override;
  kiv::async::Subscription onCountChanged(std::function<void()> listener) override;
  std::optional<std::int64_t> seenAtMs() const { return seenAt_; }

 private:
  static QCoro::Task<> ensureSeenLoaded(std::shared_ptr<MissedCallsBadge> self);
  void setCount(int count);

  MissedCallsBadgeDeps deps_;
  int count_ = 0;
  std::optional<std::int64_t> seenAt_;
  bool seenLoaded_ = false;
  // Bumped by every markSeen: a read of the stored mark that started before is stale.
  std::uint64_t markEpoch_ = 0;
  kiv::async::Broadcast<bool> changes_;
  std::weak_ptr<MissedCallsBadge> weakSelf_;
  friend std::shared_ptr<MissedCallsBadge> makeMissedCallsBadge(MissedCallsBadgeDeps deps);
};

std::shared_ptr<MissedCallsBadge> makeMissedCallsBadge(MissedCallsBadgeDeps deps);

}  // namespace quorvale
