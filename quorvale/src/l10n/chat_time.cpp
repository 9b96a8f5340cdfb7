/*
 * Builds the compact stamp from a moment and a clock. Both times are first moved to the clock's
 * zone, so days and hours are compared as local ones; then age and calendar date together pick the
 * form.
 */
#include "l10n/chat_time.h"

#include <algorithm>

namespace quorvale {

namespace {

constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString shortWeekday(int weekday, const QuorvaleL10n& strings) {
  switch (std::clamp(weekday, 1, 7)) {
    case 1: return strings.weekdayShortMon();
    case 2: return strings.weekdayShortTue();
    case 3: return strings.weekdayShortWed();
    case 4: return strings.weekdayShortThu();
    case 5: return strings.weekdayShortFri();
    case 6: return strings.weekdayShortSat();
    default: return strings.weekdayShortSun();
  }
}

QString shortChatTime(const std::optional<QDateTime>& moment, const QuorvaleL10n& strings,
                      const ChatClock& clock) {
  if (!moment || !moment->isValid()) return {};
  const QDateTime now = clock.now().toTimeZone(clock.zone);
  const QDateTime at = moment->toTimeZone(clock.zone);
  // Whole days of the duration, the fraction dropped (towards zero).
  const qint64 ageDays = at.msecsTo(now) / kDayMs;
  const QDate today = now.date();
  const QDate day = at.date();
  // Must precede the age tests: a future moment has an age of zero or less and would pass as under
  // two days.
  if (day > today) return twoDigits(day.day()) + u'.' + twoDigits(day.month());
  if (ageDays == 0 && day == today) {
    return twoDigits(at.time().hour()) + u':' + twoDigits(at.time().minute());
  }
  // Written 23:50 and read 00:10, a message has age 0 but another date, so it lands here.
  if (ageDays < 2) return strings.chatTimeYesterday();
  if (ageDays < 7) return shortWeekday(day.dayOfWeek(), strings);
  return twoDigits(day.day()) + u'.' + twoDigits(day.month());
}

}  // namespace quorvale
