#pragma once
// The operating system's protected store (Secret Service on Linux, the credential store on
// Windows) through QtKeychain. There is no plaintext fallback: without a reachable backend
// every operation fails with KeyValueStoreError::Kind::unavailable. A write of the value an
// entry is known to hold (this process read or wrote it last) does not reach the backend.
// The backend serves one request at a time, each a round trip to the Secret Service, on a
// thread of its own, where the session bus is also connected and asked after the service: no
// call waits for the bus or the keyring on the caller's thread. Answers come back on the
// application's thread, the only one that calls a store. A start that knows what it will read
// asks for it all at once (readAhead).
#include <chrono>

#include <QStringList>

#include "async/scheduler.h"
#include "utils/key_value_store.h"

namespace kiv::messenger {

class SecureKeyValueStore : public KeyValueStore {
 public:
  // How long one operation may wait for the Secret Service once the bus has it: one that never
  // answers (a locked keyring with nobody to unlock it, a hung daemon) ends in the unavailable
  // failure.
  static constexpr std::chrono::milliseconds kOperationTimeout{15'000};

  // `service` groups this application's entries in the system store. The time limit runs on
  // `scheduler` (the real one when null).
  explicit SecureKeyValueStore(QString service = QStringLiteral("quorvale"),
                               async::Scheduler* scheduler = nullptr,
                               std::chrono::milliseconds timeout = kOperationTimeout);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  // Starts reading `keys` now, in this order, and returns at once; the first read() of each
  // key in this process (through any store of this service) takes that read's outcome instead
  // of asking again. A write or removal of the key before then drops it. Only for entries that
  // hold no secret: the value waits in memory until it is taken.
  void readAhead(const QStringList& keys);

 private:
  QString service_;
  async::Scheduler* scheduler_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kiv::messenger
