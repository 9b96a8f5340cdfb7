#include "utils/quiet_store.h"

namespace kiv::messenger {

QCoro::Task<std::optional<QString>> readQuietly(std::shared_ptr<KeyValueStore> store, QString key) {
  if (!store) co_return std::nullopt;
  try {
    auto value = co_await store->read(std::move(key));
    co_return value;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<> writeQuietly(std::shared_ptr<KeyValueStore> store, QString key, QString value) {
  if (!store) co_return;
  try {
    co_await store->write(std::move(key), std::move(value));
  } catch (...) {
    // A preference that cannot be stored is kept for this run only.
  }
}

}  // namespace kiv::messenger
