#pragma once
// The attachment cache's size limit as the user's preference: restored at start-up, handed to
// each new messenger session and at once when the user changes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class QuorvaleL10n;

inline constexpr char16_t kAttachmentCacheLimitKey[] = u"quorvale_attachment_cache_limit_v1";
inline constexpr std::int64_t kDefaultAttachmentCacheLimit = 209'715'200;  // 200 MiB

struct CacheLimitOption {
  std::int64_t bytes = 0;  // negative: no limit
  QString label;
};

// An optional "-" and decimal digits that fit in 64 bits; anything else is none.
std::optional<std::int64_t> parseCacheLimit(const QString& text);

class CacheSettingsController : public QObject {
  Q_OBJECT
 public:
  // `applyLimit` hands a limit to the messenger session (the process-wide runtime when empty).
  explicit CacheSettingsController(std::shared_ptr<kiv::messenger::KeyValueStore> store = nullptr,
                                   std::function<void(std::int64_t)> applyLimit = {},
                                   QObject* parent = nullptr);

  std::int64_t limitBytes() const { return limitBytes_; }

  // Restores the limit; tells nobody and hands nothing over.
  QCoro::Task<> hydrate();
  // After each session start.
  void applyToSdk();
  // Stores, hands over at once, tells the listeners, then writes.
  QCoro::Task<> setLimit(std::int64_t bytes);

  static std::vector<CacheLimitOption> options(const QuorvaleL10n& strings);
  QString limitLabel(const QuorvaleL10n& strings) const;

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  std::function<void(std::int64_t)> applyLimit_;
  std::int64_t limitBytes_ = kDefaultAttachmentCacheLimit;
};

}  // namespace quorvale
