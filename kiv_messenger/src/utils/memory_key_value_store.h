/*
 * Serves the store interface from one hash, each operation running to its end without suspending.
 */
#pragma once
// In-memory store for tests, with switches that make reads or writes fail.
#include <QHash>

#include "utils/key_value_store.h"

namespace kiv::messenger {

class MemoryKeyValueStore : public KeyValueStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    // Thrown inside the coroutine, so the caller meets it when awaiting the task, not at the call.
    if (failReads) throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "read failed");
    auto it = values.constFind(key);
    co_return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    ++writes;
    if (failWrites) throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "write failed");
    values.insert(key, value);
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    ++removes;
    if (failWrites) throw KeyValueStoreError(KeyValueStoreError::Kind::failed, "remove failed");
    values.remove(key);
    co_return;
  }

  QHash<QString, QString> values;
  bool failReads = false;
  // Covers remove as well as write; a refused call leaves the hash unchanged.
  bool failWrites = false;
  // Counted before the failure check: one refused and one served read give 2.
  int reads = 0;
  int writes = 0;
  int removes = 0;
};

}  // namespace kiv::messenger
