#pragma once
// Whether a pop-up plays a sound, and whether notifications are snoozed (for a time or until
// turned back on). Both belong to the machine's user, not to an account, and live in the
// protected store; a timed snooze ends by itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class QuorvaleL10n;

inline constexpr char16_t kDesktopNotifSoundKey[] = u"quorvale_desktop_notif_sound_v1";
inline constexpr char16_t kDesktopNotifSnoozeKey[] = u"quorvale_desktop_notif_snooze_until_v1";

class DesktopNotificationPrefs : public QObject {
  Q_OBJECT
 public:
  // 9999-01-01T00:00:00.000Z: a snooze without end.
  static constexpr std::int64_t kIndefiniteMillis = 253370764800000;
  // Longer waits run in steps, each re-checking the wall clock.
  static constexpr std::chrono::milliseconds kLongestTimerStep{std::chrono::hours(24)};

  DesktopNotificationPrefs(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                           kiv::async::Scheduler& scheduler, QObject* parent = nullptr);
  ~DesktopNotificationPrefs() override;

  // Restores both values; tells nobody; never fails.
  QCoro::Task<> hydrate();

  bool soundEnabled() const { return soundEnabled_; }
  bool isSnoozed() const;
  bool isSnoozedIndefinitely() const;
  // The end in UTC milliseconds, if any.
  std::optional<std::int64_t> snoozedUntilMillis() const { return snoozedUntil_; }
  // None without a snooze or for an indefinite one.
  std::optional<QDateTime> snoozedUntilLocal() const;
  QString statusLabel(const QuorvaleL10n& strings) const;

  // Each tells the listeners first, then writes; write failures are swallowed.
  QCoro::Task<> setSoundEnabled(bool on);
  QCoro::Task<> snoozeFor(std::chrono::milliseconds duration);
  QCoro::Task<> snoozeUntilMorning();
  QCoro::Task<> snoozeIndefinitely();
  QCoro::Task<> resume();
  void dispose();

  // The stored text of a snooze end.
  static QString isoText(std::int64_t utcMillis);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> applySnooze(std::int64_t endMillis);
  void scheduleExpiry();
  void expire();
  void notify();
  void deleteSnoozeKeyDetached();

  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  kiv::async::Scheduler& scheduler_;
  bool soundEnabled_ = true;
  std::optional<std::int64_t> snoozedUntil_;
  kiv::async::TimerHandle expiry_;
  bool disposed_ = false;
};

}  // namespace quorvale
