#pragma once
// Preferences read and write through these: a missing store or any failure gives none on a
// read, and a failed write keeps the value for this run only.
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "utils/key_value_store.h"

namespace kiv::messenger {

QCoro::Task<std::optional<QString>> readQuietly(std::shared_ptr<KeyValueStore> store, QString key);
QCoro::Task<> writeQuietly(std::shared_ptr<KeyValueStore> store, QString key, QString value);

}  // namespace kiv::messenger
