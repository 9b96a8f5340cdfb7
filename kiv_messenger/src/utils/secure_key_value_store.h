#pragma once
// The operating system's protected store (Secret Service on Linux, the credential store on
// Windows) through QtKeychain. There is no plaintext fallback: without a reachable backend
// every operation fails with KeyValueStoreError::Kind::unavailable. A write of the value an
// entry is known to hold (this process read or wrote it last) does not reach the backend.
#include <chrono>

#include "async/scheduler.h"
#include "utils/key_value_store.h"

namespace kiv::messenger {

class SecureKeyValueStore : public KeyValueStore {
 public:
  // How long one operation may wait for the backend: a Secret Service that never answers
  // (a locked keyring with nobody to unlock it, a hung daemon) ends in the unavailable failure.
  static constexpr std::chrono::milliseconds kOperationTimeout{15'000};

  // `service` groups this application's entries in the system store. The time limit runs on
  // `scheduler` (the real one when null).
  explicit SecureKeyValueStore(QString service = QStringLiteral("quorvale"),
                               async::Scheduler* scheduler = nullptr,
                               std::chrono::milliseconds timeout = kOperationTimeout);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
  async::Scheduler* scheduler_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kiv::messenger
