#pragma once
// Carries acquaintances between the accounts kept on this computer: with the switch on, every
// account's known contacts are remembered in the protected store, and each time an account
// comes online the people the other local accounts know and this one does not are added, once
// each (a failed addition is never retried).
//
//   ContactSync::instance().attachStore(store);  // at start
//   auto added = co_await ContactSync::instance().sync(email, adder, loader, myId);
//
// Runs and forgetAccount wait for one another, so no run writes over another's ledger.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "async/mutex.h"
#include "utils/key_value_store.h"

namespace kiv::messenger {

class ContactSync {
 public:
  static constexpr const char* kEnabledKey = "quorvale_contact_sync_enabled_v1";
  static constexpr const char* kSnapshotsKey = "quorvale_contact_sync_snapshots_v1";
  static constexpr const char* kLedgerKey = "quorvale_contact_sync_ledger_v1";

  using Ids = std::vector<std::int64_t>;
  using AddContact = std::function<QCoro::Task<>(std::int64_t messengerUserId)>;
  using LoadKnown = std::function<QCoro::Task<Ids>()>;

  explicit ContactSync(std::shared_ptr<KeyValueStore> store = nullptr);
  // The process-wide instance; it needs a store before use.
  static ContactSync& instance();
  void attachStore(std::shared_ptr<KeyValueStore> store);

  // True exactly when the switch key holds "1"; a store failure reads as off.
  QCoro::Task<bool> isEnabled();
  QCoro::Task<> setEnabled(bool enabled);
  // The ids added, ascending. Store and loader failures end the run with their error.
  QCoro::Task<Ids> sync(QString email, AddContact addContact, LoadKnown loadKnown,
                        std::int64_t ownMessengerUserId);
  // Drops the account's snapshot and ledger entry, whether the switch is on or not.
  QCoro::Task<> forgetAccount(QString email);

  // "kiv", U+0000, the address.
  static QString accountKey(const QString& email);

 private:
  struct State {
    std::shared_ptr<KeyValueStore> store;
    async::AsyncMutex mutex;
  };
  static QCoro::Task<bool> enabled(std::shared_ptr<State> state);
  static QCoro::Task<Ids> run(std::shared_ptr<State> state, QString email, AddContact add,
                              LoadKnown load, std::int64_t ownId);
  static QCoro::Task<> forget(std::shared_ptr<State> state, QString email);
  std::shared_ptr<State> state_;
};

}  // namespace kiv::messenger
