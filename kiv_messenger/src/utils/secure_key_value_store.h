#pragma once
// The operating system's protected store (Secret Service on Linux, the credential store on
// Windows) through QtKeychain. There is no plaintext fallback: without a reachable backend
// every operation fails with KeyValueStoreError::Kind::unavailable.
#include "utils/key_value_store.h"

namespace kiv::messenger {

class SecureKeyValueStore : public KeyValueStore {
 public:
  // `service` groups this application's entries in the system store.
  explicit SecureKeyValueStore(QString service = QStringLiteral("quorvale"));

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
};

}  // namespace kiv::messenger
