/*
 * Carries contacts between the accounts used on one device: a sync adds to the current account the
 * ids found in the other accounts' saved lists. Two JSON maps in the key-value store hold the
 * state, a snapshot of contact ids per account and a ledger of ids already tried per email. A run
 * reads both, loads the current contacts, adds the missing ids one by one and writes both back.
 * Runs and account removals share one mutex, and the coroutines hold the shared state themselves,
 * so it outlives the ContactSync object if need be.
 */
#include "contacts/contact_sync.h"

#include <set>
#include <stdexcept>

#include "protocol/wire/json.h"

namespace kiv::messenger {

namespace {

using SyncMap = proto::Json;  // object: key → array of 64-bit integers

// Accepts only values that fit a signed 64-bit integer, because idsOf converts without checking.
// 9223372036854775808 is one above the limit and fails, as do fractions and strings; an empty
// array passes.
bool isIdArray(const proto::Json& value) {
  if (!value.is_array()) return false;
  for (const auto& v : value) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    } else if (!v.is_number_integer()) {
      return false;
    }
  }
  return true;
}

// Anything but an object of id arrays reads as empty, as a whole.
SyncMap parseSyncMap(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return SyncMap::object();
  // The last argument turns a syntax error into a discarded value instead of an exception, which
  // the next line tests.
  SyncMap parsed = proto::Json::parse(text->toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return SyncMap::object();
  for (const auto& [key, value] : parsed.items()) {
    if (!isIdArray(value)) return SyncMap::object();
  }
  return parsed;
}

QCoro::Task<SyncMap> readSyncMap(KeyValueStore& store, const char* key) {
  std::optional<QString> text = co_await store.read(QString::fromLatin1(key));
  co_return parseSyncMap(text);
}

QCoro::Task<> writeSyncMap(KeyValueStore& store, const char* key, const SyncMap& map) {
  // One in-place write: a stop in between never leaves the key deleted.
  co_await store.write(QString::fromLatin1(key), QString::fromStdString(map.dump()));
}

std::vector<std::int64_t> idsOf(const proto::Json& array) {
  std::vector<std::int64_t> ids;
  ids.reserve(array.size());
  for (const auto& v : array) ids.push_back(v.get<std::int64_t>());
  return ids;
}

// With no store attached, setEnabled and forgetAccount fail with this exception. A sync returns an
// empty list instead, because enabled catches it and reports off.
KeyValueStore& storeOf(const std::shared_ptr<KeyValueStore>& store) {
  if (!store) throw std::logic_error("ContactSync: no store attached");
  return *store;
}

}  // namespace

ContactSync::ContactSync(std::shared_ptr<KeyValueStore> store) : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
}

ContactSync& ContactSync::instance() {
  static ContactSync sync;
  return sync;
}

void ContactSync::attachStore(std::shared_ptr<KeyValueStore> store) {
  state_->store = std::move(store);
}

// The zero character separates the prefix from the email. Both run and forget depend on this
// layout when they read the keys back.
QString ContactSync::accountKey(const QString& email) {
  return QStringLiteral("kiv") + QChar(u'\0') + email;
}

QCoro::Task<bool> ContactSync::isEnabled() { return enabled(state_); }

QCoro::Task<bool> ContactSync::enabled(std::shared_ptr<State> state) {
  try {
    std::optional<QString> value =
        co_await storeOf(state->store).read(QString::fromLatin1(kEnabledKey));
    // Only the exact text "1" means on; setEnabled removes the key to switch off, so a missing
    // value reads as off.
    co_return value && *value == QLatin1String("1");
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<> ContactSync::setEnabled(bool on) {
  std::shared_ptr<State> state = state_;
  KeyValueStore& store = storeOf(state->store);
  if (on) {
    co_await store.write(QString::fromLatin1(kEnabledKey), QStringLiteral("1"));
  } else {
    co_await store.remove(QString::fromLatin1(kEnabledKey));
  }
}

QCoro::Task<ContactSync::Ids> ContactSync::sync(QString email, AddContact addContact,
                                                LoadKnown loadKnown, std::int64_t ownId) {
  return run(state_, std::move(email), std::move(addContact), std::move(loadKnown), ownId);
}

QCoro::Task<ContactSync::Ids> ContactSync::run(std::shared_ptr<State> state, QString email,
                                               AddContact add, LoadKnown load,
                                               std::int64_t ownId) {
  // Held until the coroutine ends, also on an exception. Without it two runs could read the same
  // maps and the later write would drop the earlier one's changes.
  async::AsyncMutex::Lock lock = co_await state->mutex.lock();
  // Asked after the lock is obtained, so a switch turned off while this run was queued still
  // counts.
  const bool on = co_await enabled(state);
  if (!on) co_return Ids{};
  KeyValueStore& store = storeOf(state->store);
  SyncMap snapshots = co_await readSyncMap(store, kSnapshotsKey);
  SyncMap ledger = co_await readSyncMap(store, kLedgerKey);

  // Nothing has been written yet, so a failed load leaves both maps in the store as they were.
  Ids loaded = co_await load();
  std::set<std::int64_t> mine;
  proto::Json snapshot = proto::Json::array();
  for (std::int64_t id : loaded) {
    // insert reports whether the id is new, so duplicates are dropped while the snapshot keeps the
    // loaded order.
    if (mine.insert(id).second) snapshot.push_back(id);
  }
  const std::string emailKey = email.toStdString();
  snapshots[accountKey(email).toStdString()] = snapshot;

  std::set<std::int64_t> others;
  for (const auto& [key, ids] : snapshots.items()) {
    const QStringList parts = QString::fromStdString(key).split(QChar(u'\0'));
    // Skips keys of another form and this account's own snapshot, leaving just the other accounts
    // as sources.
    if (parts.size() != 2 || parts[0] != QLatin1String("kiv") || parts[1] == email) continue;
    for (std::int64_t id : idsOf(ids)) others.insert(id);
  }
  std::set<std::int64_t> tried;
  if (ledger.contains(emailKey)) {
    for (std::int64_t id : idsOf(ledger[emailKey])) tried.insert(id);
  }
  Ids candidates;
  for (std::int64_t id : others) {
    // With own contacts {1, 2}, others {2, 3, 4, 5}, tried {4} and ownId 5, only 3 remains. The
    // tried check also keeps a contact that was added once and later removed from coming back.
    if (id != ownId && !mine.count(id) && !tried.count(id)) candidates.push_back(id);
  }

  Ids added;
  for (std::int64_t id : candidates) {  // ascending, one at a time
    bool ok = true;
    try {
      co_await add(id);
    } catch (...) {
      ok = false;  // in the ledger all the same: never tried again
    }
    if (ok) added.push_back(id);
    tried.insert(id);
  }
  ledger[emailKey] = proto::Json(std::vector<std::int64_t>(tried.begin(), tried.end()));
  // Both maps are written after the last attempt, so a stop during the additions leaves the old
  // ledger and the next run tries those ids again.
  co_await writeSyncMap(store, kSnapshotsKey, snapshots);
  co_await writeSyncMap(store, kLedgerKey, ledger);
  co_return added;
}

QCoro::Task<> ContactSync::forgetAccount(QString email) { return forget(state_, std::move(email)); }

// Drops the account both as a source for others and as a target: its snapshot no longer offers
// ids, and a later sync under this email starts with an empty ledger.
QCoro::Task<> ContactSync::forget(std::shared_ptr<State> state, QString email) {
  async::AsyncMutex::Lock lock = co_await state->mutex.lock();
  KeyValueStore& store = storeOf(state->store);
  SyncMap snapshots = co_await readSyncMap(store, kSnapshotsKey);
  // The separator is part of the suffix, so forgetting "ab" does not also match a stored "cab".
  const QString suffix = QChar(u'\0') + email;
  SyncMap kept = SyncMap::object();
  for (const auto& [key, ids] : snapshots.items()) {
    if (!QString::fromStdString(key).endsWith(suffix)) kept[key] = ids;
  }
  SyncMap ledger = co_await readSyncMap(store, kLedgerKey);
  // Erasing a key that is not there does nothing, so an account that was never synced can be
  // forgotten too.
  ledger.erase(email.toStdString());
  co_await writeSyncMap(store, kSnapshotsKey, kept);
  co_await writeSyncMap(store, kLedgerKey, ledger);
}

}  // namespace kiv::messenger
