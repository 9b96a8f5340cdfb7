/*
 * Keeps the attachment cache limit in memory and carries it between a key-value store and the
 * messenger. Restoring and handing over are separate calls: hydrate() has to finish before
 * applyToSdk(), or the default goes out. setLimit() serves both sides in one call.
 */
#include "settings/cache_settings_controller.h"

#include <charconv>

#include "l10n/quorvale_l10n.h"
#include "runtime/messenger_runtime.h"
#include "utils/quiet_store.h"

namespace quorvale {

std::optional<std::int64_t> parseCacheLimit(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  // Characters outside Latin-1 may be dropped by the conversion; comparing sizes catches that
  // before digits are read.
  if (bytes.isEmpty() || bytes.size() != text.size()) return std::nullopt;
  const char* begin = bytes.constData();
  const char* end = begin + bytes.size();
  // from_chars takes a minus but no plus, and no blanks: exactly the stored form.
  std::int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, 10);
  // "12x" stops early, a lone "-" gives an error, and so does a number past 64 bits.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

CacheSettingsController::CacheSettingsController(
    std::shared_ptr<kiv::messenger::KeyValueStore> store,
    std::function<void(std::int64_t)> applyLimit, QObject* parent)
    : QObject(parent), store_(std::move(store)), applyLimit_(std::move(applyLimit)) {
  if (!applyLimit_) {
    applyLimit_ = [](std::int64_t bytes) {
      kiv::messenger::MessengerRuntime::instance().setAttachmentCacheLimitBytes(bytes);
    };
  }
}

QCoro::Task<> CacheSettingsController::hydrate() {
  auto reading = kiv::messenger::readQuietly(store_, QString::fromUtf16(kAttachmentCacheLimitKey));
  const std::optional<QString> value = co_await reading;
  limitBytes_ = value ? parseCacheLimit(*value).value_or(kDefaultAttachmentCacheLimit)
                      : kDefaultAttachmentCacheLimit;
}

void CacheSettingsController::applyToSdk() {
  applyLimit_(limitBytes_);
}

QCoro::Task<> CacheSettingsController::setLimit(std::int64_t bytes) {
  if (bytes == limitBytes_) co_return;
  limitBytes_ = bytes;
  // Comes before the awaited write, so a slow store delays neither the session nor the listeners.
  applyLimit_(bytes);
  Q_EMIT changed();
  auto writing = kiv::messenger::writeQuietly(store_, QString::fromUtf16(kAttachmentCacheLimitKey),
                                              QString::number(bytes));
  co_await writing;
}

std::vector<CacheLimitOption> CacheSettingsController::options(const QuorvaleL10n& strings) {
  return {{104'857'600, strings.cacheLimit100()},
          {209'715'200, strings.cacheLimit200()},
          {524'288'000, strings.cacheLimit500()},
          {-1, strings.cacheNoLimit()}};
}

QString CacheSettingsController::limitLabel(const QuorvaleL10n& strings) const {
  for (const auto& option : options(strings)) {
    if (option.bytes == limitBytes_) return option.label;
  }
  if (limitBytes_ < 0) return strings.cacheNoLimit();
  // Reached for a stored value that is no option: 157'286'400 / 1'048'576 gives 150, and a
  // remainder is dropped.
  return strings.cacheLimitMegabytes(limitBytes_ / 1'048'576);
}

}  // namespace quorvale
