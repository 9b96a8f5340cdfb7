#pragma once
// The protected key-value store: credentials and preferences that survive restarts.
// Every subsystem that keeps something across sessions goes through this interface.
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {

// The store could not be reached or refused the operation. Its text never holds a value.
class KeyValueStoreError : public std::runtime_error {
 public:
  enum class Kind { unavailable, accessDenied, failed };
  KeyValueStoreError(Kind kind, const std::string& text, bool lasting = false)
      : std::runtime_error(text), kind(kind), lasting(lasting) {}
  Kind kind;
  // Asking again at once cannot help: nothing serves the store, or it let its time limit pass.
  bool lasting;
};

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // The value under `key`, or nothing when the key is not set.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Sets `key`, replacing any earlier value in place (no delete-then-write window).
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removes `key`; removing a missing key is not a failure.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

}  // namespace kiv::messenger
