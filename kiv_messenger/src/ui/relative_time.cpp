/*
 * Turns epoch millisecond times into display text: "how long ago" phrases, day separator labels
 * and last-seen lines. The elapsed-time path clamps the difference, picks a wording table and lets
 * phrase() choose a unit, while the calendar path converts both times to local dates and compares
 * those, so its results depend on the process time zone. Day and month names come from ICU and the
 * Russian elapsed-time words from a table here, which is used only after registration. A periodic
 * timer, also kept here, signals when shown phrases are due to be recomputed.
 */
#include "ui/relative_time.h"

#include <atomic>
#include <cmath>
#include <memory>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {
namespace {

// Goes from false to true once and is never reset. Atomic, so registration and formatting may
// happen on different threads.
std::atomic<bool> russianRegistered{false};

// The order is the row order of kForms in russianWord(), which indexes by the enum's value.
enum class Unit { minutes, hours, days, months, years };

// Picks the Russian noun form from the last one and two digits: 21 takes form 0, 22 to 24 take
// form 1, while 5, 11 and 112 take form 2. The teens are the exception, hence the checks on m100.
QString russianWord(Unit unit, std::int64_t n) {
  static const char16_t* const kForms[5][3] = {
      {u"минуту", u"минуты", u"минут"}, {u"час", u"часа", u"часов"}, {u"день", u"дня", u"дней"},
      {u"месяц", u"месяца", u"месяцев"}, {u"год", u"года", u"лет"}};
  const std::int64_t m10 = n % 10, m100 = n % 100;
  int form = 2;
  if (m10 == 1 && m100 != 11) {
    form = 0;
  } else if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) {
    form = 1;
  }
  return QString::fromUtf16(kForms[static_cast<int>(unit)][form]);
}

enum class Table { en, enShort, ru };

struct Row {
  const char16_t* en;
  const char16_t* enShort;
  const char16_t* ru;
};

// Wording for the ranges that carry no computed number; the rows in phrase() are filled by
// position, so they must keep the field order of Row.
QString fixed(Table t, const Row& r) {
  switch (t) {
    case Table::en: return QString::fromUtf16(r.en);
    case Table::enShort: return QString::fromUtf16(r.enShort);
    case Table::ru: return QString::fromUtf16(r.ru);
  }
  return {};
}

// The noun form is chosen from the rounded number, the same one that is printed, so digits and
// word agree.
QString counted(Table t, Unit unit, double quantity, const char16_t* enWord, const char16_t* shortWord) {
  const auto n = static_cast<std::int64_t>(std::round(quantity));  // halves away from zero
  const QString digits = QString::number(n);
  switch (t) {
    case Table::en: return digits + QString::fromUtf16(enWord);
    case Table::enShort: return digits + QString::fromUtf16(shortWord);
    case Table::ru: return digits + u' ' + russianWord(unit, n);
  }
  return {};
}

// The tests run from the shortest range up, each relying on the ones before it having failed. Each
// counted range starts where rounding already gives at least 2: 90 s is 1.5 minutes and reads "2
// minutes", 90 minutes reads "2 hours". That is why the English words can be plural throughout.
// Months are 30 days and years 365, so 364 days is 12.13 months and reads "12 months".
QString phrase(Table t, double seconds) {
  const double minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
  const double months = days / 30, years = days / 365;
  if (seconds < 90) return fixed(t, {u"a minute", u"1m", u"минуту"});
  if (minutes < 45) return counted(t, Unit::minutes, minutes, u" minutes", u"m");
  if (minutes < 90) return fixed(t, {u"about an hour", u"~1h", u"час"});
  if (hours < 24) return counted(t, Unit::hours, hours, u" hours", u"h");
  if (hours < 48) return fixed(t, {u"a day", u"~1d", u"день"});
  if (days < 30) return counted(t, Unit::days, days, u" days", u"d");
  if (days < 60) return fixed(t, {u"about a month", u"~1mo", u"месяц"});
  if (days < 365) return counted(t, Unit::months, months, u" months", u"mo");
  if (years < 2) return fixed(t, {u"about a year", u"~1y", u"год"});
  return counted(t, Unit::years, years, u" years", u"y");
}

QDate localDate(std::int64_t millis) {
  return QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime).date();
}

// Formats the date alone: the pattern's fields name only the day, so the date is handed to
// ICU as UTC midnight and formatted in UTC, whatever zone ICU would pick by itself.
QString formatDatePattern(const QDate& date, const char* pattern, const QString& localeCode) {
  const std::int64_t utcMidnight = QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(localeCode.toStdString().c_str());
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), locale, status);
  // An ICU failure still yields a readable date, in ISO form. The formatter must not be used past
  // this point unless the status is good.
  if (U_FAILURE(status)) return date.toString(Qt::ISODate);
  // The formatter takes ownership of the zone, so it is not deleted here.
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  icu::UnicodeString out;
  format.format(static_cast<UDate>(utcMidnight), out);
  // Both sides hold UTF-16. The length is passed because ICU's buffer need not be null-terminated,
  // and QString copies the text before `out` goes away.
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

// Some locales, Russian among them, write weekday names in lower case, but a separator label
// stands alone.
QString capitalizeFirst(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1);
}

QString twoDigits(int n) {
  return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

}  // namespace

QDateTime localDayKey(std::int64_t timeMillis) {
  return QDateTime(localDate(timeMillis), QTime(0, 0), Qt::LocalTime);
}

// A future date gives a negative count and falls under today. The weekday range stops at 6 because
// 7 days back has the same weekday name as today. The year matters only after that: seen from 3
// January, 28 December is 6 days back and still a weekday, while 20 December is older.
DateSeparatorKind dateSeparatorKind(std::int64_t timeMillis, std::int64_t nowMillis) {
  const QDate date = localDate(timeMillis), today = localDate(nowMillis);
  const qint64 days = date.daysTo(today);
  if (days < 1) return DateSeparatorKind::today;
  if (days == 1) return DateSeparatorKind::yesterday;
  if (days <= 6) return DateSeparatorKind::weekday;
  return date.year() == today.year() ? DateSeparatorKind::thisYear : DateSeparatorKind::older;
}

QString dateSeparatorKindName(DateSeparatorKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of DateSeparatorKind.
  static const char* const kNames[] = {"today", "yesterday", "weekday", "thisYear", "older"};
  return QStringLiteral("DateSeparatorKind.") + QLatin1String(kNames[static_cast<int>(kind)]);
}

QString shortWeekdayName(const QDate& date, const QString& localeCode) {
  return formatDatePattern(date, "EEE", localeCode);
}

QString dateSeparatorLabel(std::int64_t timeMillis, std::int64_t nowMillis, const KivL10n& strings,
                           const QString& localeCode) {
  const QDate date = localDate(timeMillis);
  switch (dateSeparatorKind(timeMillis, nowMillis)) {
    case DateSeparatorKind::today: return strings.dateSeparatorToday();
    case DateSeparatorKind::yesterday: return strings.dateSeparatorYesterday();
    case DateSeparatorKind::weekday: return capitalizeFirst(formatDatePattern(date, "EEEE", localeCode));
    case DateSeparatorKind::thisYear: return formatDatePattern(date, "d MMMM", localeCode);
    case DateSeparatorKind::older: return formatDatePattern(date, "d MMMM y", localeCode);
  }
  return {};
}

std::optional<QString> humanLastSeen(std::optional<std::int64_t> timeMillis, std::int64_t nowMillis,
                                     const KivL10n& strings) {
  if (!timeMillis) return std::nullopt;
  const std::int64_t diff = nowMillis - *timeMillis;
  // A time ahead of now gives a negative difference and also lands here.
  if (diff < 60'000) return strings.lastSeenJustNow();
  const std::int64_t minutes = diff / 60'000;
  // Comes before the calendar checks, so 23:50 seen at 00:20 reads as 30 minutes ago rather than
  // as yesterday.
  if (minutes < 60) return strings.lastSeenMinutesAgo(minutes);
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(*timeMillis, Qt::LocalTime);
  const QString hhmm = twoDigits(local.time().hour()) + u':' + twoDigits(local.time().minute());
  const QDate today = localDate(nowMillis);
  // Calendar dates, not "midnight minus 24 hours", which misses yesterday after a DST change.
  if (local.date() == today) return strings.lastSeenTodayAt(hhmm);
  if (local.date() == today.addDays(-1)) return strings.lastSeenYesterdayAt(hhmm);
  const QDate d = local.date();
  return strings.lastSeenOnDate(twoDigits(d.day()) + u'.' + twoDigits(d.month()) + u'.' +
                                QString::number(d.year()));
}

void registerRelativeTimeLocales() {
  russianRegistered.store(true);
}

bool relativeTimeLocaleRegistered(const QString& localeCode) {
  if (localeCode == u"ru") return russianRegistered.load();
  return localeCode == u"en" || localeCode == u"en_short";
}

QString formatRelativeTime(std::int64_t timeMillis, std::int64_t nowMillis, const QString& localeCode,
                           bool shortForm) {
  const bool russian = localeCode == u"ru" && russianRegistered.load();
  // Clamped at zero, so a time in the future reads as now.
  const std::int64_t elapsedMs = nowMillis > timeMillis ? nowMillis - timeMillis : 0;
  // The division drops the fraction: 44,999 ms still counts as now, and 45,000 ms goes on to the
  // phrases.
  if (elapsedMs / 1000 < 45) return localeCode == u"ru" ? QStringLiteral("только что") : QStringLiteral("now");
  // An unregistered "ru" reads the full English table, whatever the short flag.
  const Table table = russian                   ? Table::ru
                      : localeCode == u"ru"     ? Table::en
                      : shortForm               ? Table::enShort
                                                : Table::en;
  const QString text = phrase(table, static_cast<double>(elapsedMs) / 1000.0);
  switch (table) {
    case Table::en: return text + QStringLiteral(" ago");
    case Table::ru: return text + QStringLiteral(" назад");
    // The short form stands without a suffix, such as "5m".
    case Table::enShort: return text;
  }
  return text;
}

// Only a pointer to the scheduler is kept, so it must outlive the ticker. The timer's callback
// captures `this`; the ticker owns the timer.
RelativeTimeTicker::RelativeTimeTicker(async::Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(&scheduler) {
  timer_ = std::make_unique<async::Timer>(scheduler, [this] { Q_EMIT tick(); });
  timer_->startPeriodic(kInterval);
}

RelativeTimeTicker::~RelativeTimeTicker() = default;

RelativeTimeTicker& RelativeTimeTicker::shared() {
  // Created on the first call and never deleted, so no destructor runs for it at process exit. As
  // a QObject it belongs to the thread that makes that first call.
  static auto* ticker = new RelativeTimeTicker(async::Scheduler::real());
  return *ticker;
}

}  // namespace kiv::messenger
