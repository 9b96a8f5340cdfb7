/*
 * Counts the missed incoming calls that started after a stored mark and tells listeners when the
 * number changes. refresh() loads the mark once, fetches recent history and counts it; markSeen()
 * moves the mark to now, zeroes the count and then writes the mark to the store. Both may overlap,
 * so they share the mark and an epoch that tells a pending read it is outdated.
 */
#include "calls/missed_calls_badge.h"

#include <QDateTime>

#include "runtime/kiv_messenger.h"
#include "utils/secure_key_value_store.h"

namespace quorvale {

namespace {

// Read once, when instance() first builds the badge, so a store configured later has no effect on
// it.
std::shared_ptr<kiv::messenger::KeyValueStore>& configuredBadgeStore() {
  static std::shared_ptr<kiv::messenger::KeyValueStore> store;
  return store;
}

// Any ISO-8601 moment; nothing for other text.
std::optional<std::int64_t> parseSeenMark(const QString& text) {
  try {
    return kiv::proto::Timestamp::parse(text.trimmed().toStdString()).millis();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<MissedCallsBadge> makeMissedCallsBadge(MissedCallsBadgeDeps deps) {
  auto badge = std::make_shared<MissedCallsBadge>(std::move(deps));
  // refresh() and markSeen() lock this pointer and return at once if it is empty, so a badge has
  // to be made through this function.
  badge->weakSelf_ = badge;
  return badge;
}

MissedCallsBadge::MissedCallsBadge(MissedCallsBadgeDeps deps) : deps_(std::move(deps)) {
  if (!deps_.nowMs) deps_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void MissedCallsBadge::configure(std::shared_ptr<kiv::messenger::KeyValueStore> store) {
  configuredBadgeStore() = std::move(store);
}

std::shared_ptr<MissedCallsBadge> MissedCallsBadge::instance() {
  static std::shared_ptr<MissedCallsBadge> badge = [] {
    MissedCallsBadgeDeps deps;
    deps.store = configuredBadgeStore();
    if (!deps.store) deps.store = std::make_shared<kiv::messenger::SecureKeyValueStore>();
    deps.history = [](std::int64_t limit) { return kiv::messenger::KivMessenger::listCallHistory(limit); };
    deps.ownUserId = [] { return kiv::messenger::KivMessenger::session().messengerUserId; };
    return makeMissedCallsBadge(std::move(deps));
  }();
  return badge;
}

int MissedCallsBadge::countMissed(const std::vector<kiv::proto::CallHistoryEntry>& entries,
                                  std::optional<std::int64_t> seenAtMs, std::int64_t ownUserId) {
  int n = 0;
  for (const auto& e : entries) {
    // A missed call the user placed to someone else has another callee and is not counted.
    if (e.status != kiv::proto::CallStatus::missed || e.calleeMessengerUserId != ownUserId) continue;
    // With a mark of 1000, a call started at 1000 is already seen and one at 1001 counts.
    if (seenAtMs && e.startedAt.millis() <= *seenAtMs) continue;
    ++n;
  }
  return n;
}

kiv::async::Subscription MissedCallsBadge::onCountChanged(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const bool&) { listener(); });
}

void MissedCallsBadge::setCount(int count) {
  // Listeners hear only of real changes, so a refresh with the same result causes no redraw.
  if (count_ == count) return;
  count_ = count;
  changes_.publish(true);
}

QCoro::Task<> MissedCallsBadge::ensureSeenLoaded(std::shared_ptr<MissedCallsBadge> self) {
  if (self->seenLoaded_) co_return;
  // Set before the read: a failed read is not repeated.
  self->seenLoaded_ = true;
  const std::uint64_t epoch = self->markEpoch_;
  std::optional<std::int64_t> read;
  try {
    if (self->deps_.store) {
      const auto text = co_await self->deps_.store->read(QString::fromLatin1(kJournalSeenAtKey));
      if (text) read = parseSeenMark(*text);
    }
  } catch (...) {
    // The mark stays unset, so the count treats every missed call in the history as new.
    co_return;
  }
  // A markSeen while the read ran set a newer mark; the stored one is older.
  if (self->markEpoch_ != epoch) co_return;
  self->seenAt_ = read;
}

QCoro::Task<> MissedCallsBadge::refresh() {
  // The shared pointer held by the coroutine keeps the badge alive across the waits.
  auto self = weakSelf_.lock();
  if (!self) co_return;
  try {
    co_await ensureSeenLoaded(self);
    // At most 100 entries are requested, which also bounds what the badge can count.
    auto entries = co_await self->deps_.history(100);
    const std::int64_t own = self->deps_.ownUserId();
    // Counted against the mark as it is now, also when markSeen moved it meanwhile.
    self->setCount(countMissed(entries, self->seenAt_, own));
  } catch (...) {
    // The count keeps its last value; the badge is not worth a report.
  }
}

QCoro::Task<> MissedCallsBadge::markSeen() {
  auto self = weakSelf_.lock();
  if (!self) co_return;
  const std::int64_t now = self->deps_.nowMs();
  // The mark, the flag and the epoch change before the write is awaited, so the count drops to
  // zero at once and a read still running cannot bring the old mark back.
  self->seenAt_ = now;
  self->seenLoaded_ = true;
  ++self->markEpoch_;
  self->setCount(0);
  try {
    if (self->deps_.store) {
      const auto text = QString::fromStdString(kiv::proto::Timestamp::fromMillisUtc(now).toIso8601());
      co_await self->deps_.store->write(QString::fromLatin1(kJournalSeenAtKey), text);
    }
  } catch (...) {
    // Kept in memory; the next start counts from the stored mark.
  }
}

}  // namespace quorvale
