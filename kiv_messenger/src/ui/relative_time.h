#pragma once
// "How long ago" texts for chat-list rows and bubbles, and the one shared ticker that moves
// every shown phrase on once a minute (a timer per row would wake the UI thread per row).
#include <cstdint>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>

#include "async/scheduler.h"

namespace kiv::messenger {

class KivL10n;

// The phrase for `timeMillis` against `nowMillis` (both since the epoch, UTC). Times in the
// future count as now. "ru" selects Russian once registered; every other code English, in
// its short form when `shortForm`.
QString formatRelativeTime(std::int64_t timeMillis, std::int64_t nowMillis, const QString& localeCode,
                           bool shortForm);

// Makes the Russian phrases available under "ru"; until then "ru" reads as English.
// Idempotent.
void registerRelativeTimeLocales();
bool relativeTimeLocaleRegistered(const QString& localeCode);

// The local calendar day of a time: local midnight of its date.
QDateTime localDayKey(std::int64_t timeMillis);

// The day separators of a chat feed, by whole calendar days between the time's local date and
// today's (daylight-saving changes do not count).
enum class DateSeparatorKind { today, yesterday, weekday, thisYear, older };
DateSeparatorKind dateSeparatorKind(std::int64_t timeMillis, std::int64_t nowMillis);
// "DateSeparatorKind.today" and so on.
QString dateSeparatorKindName(DateSeparatorKind kind);
// "Today", "Yesterday", the weekday ("EEEE", first letter upper-cased), "d MMMM" or
// "d MMMM y" in the locale's date names (Russian months in the genitive: "5 марта").
QString dateSeparatorLabel(std::int64_t timeMillis, std::int64_t nowMillis, const KivL10n& strings,
                           const QString& localeCode);

// The weekday's short name in the locale's date names: "Mon", "пн".
QString shortWeekdayName(const QDate& date, const QString& localeCode);

// The "last seen" line of a direct chat; none without a time.
std::optional<QString> humanLastSeen(std::optional<std::int64_t> timeMillis, std::int64_t nowMillis,
                                     const KivL10n& strings);

// One periodic 60 s tick on the scheduler for every relative time on screen. Views listen to
// tick() and repaint while shown.
class RelativeTimeTicker : public QObject {
  Q_OBJECT
 public:
  static constexpr async::Duration kInterval{60'000};

  explicit RelativeTimeTicker(async::Scheduler& scheduler, QObject* parent = nullptr);
  ~RelativeTimeTicker() override;

  async::Scheduler& scheduler() const { return *scheduler_; }
  std::int64_t nowMillis() const { return scheduler_->systemMillis(); }

  // The process-wide ticker on the real scheduler.
  static RelativeTimeTicker& shared();

 Q_SIGNALS:
  void tick();

 private:
  async::Scheduler* scheduler_;
  std::unique_ptr<async::Timer> timer_;
};

}  // namespace kiv::messenger
