// The day-separator, last-seen and relative-time texts under a zone with daylight saving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QDateTime>
#include <QTimeZone>

#include "i18n/kiv_l10n.h"
#include "tests/support/zone_pinned.h"
#include "ui/relative_time.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;

// Every local time in this file is in Berlin: summer time began 2025-03-30 02:00 and ended
// 2025-10-26 03:00.
class RuntimeTexts : public qv::test::BerlinTimeSuite {};
class RuntimeTextsUnregistered : public qv::test::BerlinTimeSuite {};

// Milliseconds since the epoch for a local wall-clock time, with months counted from 1. The result
// depends on the pinned zone. Times between 02:00 and 03:00 on the two change nights are missing
// or occur twice, so the cases stay clear of them.
std::int64_t local(int y, int mo, int d, int h, int mi, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime).toMSecsSinceEpoch();
}

constexpr std::int64_t kS = 1000, kM = 60 * kS, kH = 60 * kM;

// The clock shows two hours between 01:00 and 03:00, but only one passes. If this fails, the zone
// is not in force and the other expectations here mean little.
TEST_F(RuntimeTexts, ZoneIsPinned) {
  // One hour missing on the night of the change.
  EXPECT_EQ(local(2025, 3, 30, 3, 0) - local(2025, 3, 30, 1, 0), 1 * kH);
}

TEST_F(RuntimeTexts, RelativeTimeBoundaries) {
  // Needed before the Russian rows: without the registration they would read English phrases from
  // 45 seconds on.
  registerRelativeTimeLocales();
  const std::int64_t now = local(2025, 6, 1, 12, 0);
  struct Case {
    std::int64_t ago;
    QString en, enShort, ru;
  };
  // Rows sit on both sides of the limits: 44 s is still now, 45 s a minute, and 45 min an hour.
  // Halves round up, so 90 s gives 2 minutes and 44 min 30 s gives 45. The rows for 21, 25, 11 and
  // 14 minutes cover the Russian plural forms, where 21 differs from 11.
  const Case cases[] = {
      {44 * kS, u"now"_s, u"now"_s, u"только что"_s},
      {45 * kS, u"a minute ago"_s, u"1m"_s, u"минуту назад"_s},
      {90 * kS, u"2 minutes ago"_s, u"2m"_s, u"2 минуты назад"_s},
      {44 * kM + 30 * kS, u"45 minutes ago"_s, u"45m"_s, u"45 минут назад"_s},
      {45 * kM, u"about an hour ago"_s, u"~1h"_s, u"час назад"_s},
      {90 * kM, u"2 hours ago"_s, u"2h"_s, u"2 часа назад"_s},
      {48 * kH, u"2 days ago"_s, u"2d"_s, u"2 дня назад"_s},
      {21 * kM, u"21 minutes ago"_s, u"21m"_s, u"21 минуту назад"_s},
      {25 * kM, u"25 minutes ago"_s, u"25m"_s, u"25 минут назад"_s},
      {11 * kM, u"11 minutes ago"_s, u"11m"_s, u"11 минут назад"_s},
      {14 * kM, u"14 minutes ago"_s, u"14m"_s, u"14 минут назад"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en.toStdString());
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"en"_s, false), c.en);
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"en"_s, true), c.enShort);
    // Asked for in the short form, yet the full phrases are expected: the flag makes no difference
    // for Russian.
    EXPECT_EQ(formatRelativeTime(now - c.ago, now, u"ru"_s, true), c.ru);
  }
}

// Its own suite, so its own process: the Russian table is not registered here.
TEST_F(RuntimeTextsUnregistered, RussianReadsTheFullEnglishTable) {
  ASSERT_FALSE(relativeTimeLocaleRegistered(u"ru"_s));
  const std::int64_t now = local(2025, 6, 1, 12, 0);
  // The text for just now is Russian even without the table. From 45 seconds on the phrase is
  // English, and in its full form even when the short one is requested.
  EXPECT_EQ(formatRelativeTime(now - 44 * kS, now, u"ru"_s, false), u"только что"_s);
  EXPECT_EQ(formatRelativeTime(now - 45 * kS, now, u"ru"_s, false), u"a minute ago"_s);
  EXPECT_EQ(formatRelativeTime(now - 5 * kM, now, u"ru"_s, true), u"5 minutes ago"_s);
}

// On this day 23:59 is only 22 h 59 min after midnight. Subtracting the clock time from the
// timestamp would land on 23:00 of the 29th, so the key has to be built from the calendar date.
TEST_F(RuntimeTexts, DayKeyIsLocalMidnight) {
  const QDateTime key = localDayKey(local(2025, 3, 30, 23, 59));
  EXPECT_EQ(key.date(), QDate(2025, 3, 30));
  EXPECT_EQ(key.time(), QTime(0, 0));
  // Midnight before the change is still in winter time.
  EXPECT_EQ(key.toMSecsSinceEpoch(), local(2025, 3, 30, 0, 0));
}

TEST_F(RuntimeTexts, SeparatorKindsCountCalendarDays) {
  struct Case {
    std::int64_t time, now;
    DateSeparatorKind kind;
  };
  // Seen from 31 March, the 29th to the 25th are 2 to 6 days back and get a weekday. The 24th is 7
  // days back and gets the date, although it is only a minute before the 25th begins.
  const std::int64_t afterSpring = local(2025, 3, 31, 0, 30);
  const Case cases[] = {
      {local(2025, 3, 31, 0, 1), afterSpring, DateSeparatorKind::today},
      {local(2025, 4, 2, 9, 0), afterSpring, DateSeparatorKind::today},  // the future
      // 23.5 hours ago across the spring change, but the day before.
      {local(2025, 3, 30, 0, 0), afterSpring, DateSeparatorKind::yesterday},
      {local(2025, 3, 29, 23, 59), afterSpring, DateSeparatorKind::weekday},
      {local(2025, 3, 25, 12, 0), afterSpring, DateSeparatorKind::weekday},
      {local(2025, 3, 24, 23, 59), afterSpring, DateSeparatorKind::thisYear},
      // The autumn change: 25 hours in one calendar day.
      {local(2025, 10, 26, 0, 30), local(2025, 10, 27, 0, 10), DateSeparatorKind::yesterday},
      {local(2024, 12, 31, 23, 0), local(2025, 1, 9, 9, 0), DateSeparatorKind::older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QDateTime::fromMSecsSinceEpoch(c.time).toString(Qt::ISODate).toStdString());
    EXPECT_EQ(dateSeparatorKind(c.time, c.now), c.kind);
  }
  EXPECT_EQ(dateSeparatorKindName(DateSeparatorKind::thisYear), u"DateSeparatorKind.thisYear"_s);
}

TEST_F(RuntimeTexts, SeparatorLabelsInBothLanguages) {
  const auto en = KivL10n::forLanguage(UiLanguage::en);
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  // 5 March is also a Wednesday, exactly a week earlier, so it must show its date: a weekday name
  // would be ambiguous. The year is added only for a date in another year.
  const std::int64_t now = local(2025, 3, 12, 10, 0);  // a Wednesday
  struct Case {
    std::int64_t time;
    QString en, ru;
  };
  const Case cases[] = {
      {local(2025, 3, 12, 0, 5), u"Today"_s, u"Сегодня"_s},
      {local(2025, 3, 11, 23, 0), u"Yesterday"_s, u"Вчера"_s},
      {local(2025, 3, 8, 12, 0), u"Saturday"_s, u"Суббота"_s},
      {local(2025, 3, 5, 12, 0), u"5 March"_s, u"5 марта"_s},
      {local(2024, 11, 21, 12, 0), u"21 November 2024"_s, u"21 ноября 2024"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dateSeparatorLabel(c.time, now, *en, u"en"_s), c.en);
    EXPECT_EQ(dateSeparatorLabel(c.time, now, *ru, u"ru"_s), c.ru);
  }
}

TEST_F(RuntimeTexts, LastSeenLines) {
  const auto en = KivL10n::forLanguage(UiLanguage::en);
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  // The day after the spring change: start of today minus 24 hours lands on the 29th.
  const std::int64_t now = local(2025, 3, 31, 10, 0);
  struct Case {
    std::int64_t time;
    QString en, ru;
  };
  // A time in the future reads as just now. Minutes are rounded down, so 59 min 59 s is still 59
  // min, and from a full hour on the clock time is shown.
  const Case cases[] = {
      {now + 5 * kM, u"last seen just now"_s, u"был(а) в сети только что"_s},
      {now - 59 * kS, u"last seen just now"_s, u"был(а) в сети только что"_s},
      {now - 60 * kS, u"last seen 1 min ago"_s, u"был(а) в сети 1 мин назад"_s},
      {now - 59 * kM - 59 * kS, u"last seen 59 min ago"_s, u"был(а) в сети 59 мин назад"_s},
      {local(2025, 3, 31, 7, 5), u"last seen today at 07:05"_s, u"был(а) в сети сегодня в 07:05"_s},
      {local(2025, 3, 30, 9, 0), u"last seen yesterday at 09:00"_s, u"был(а) в сети вчера в 09:00"_s},
      {local(2025, 3, 30, 0, 30), u"last seen yesterday at 00:30"_s, u"был(а) в сети вчера в 00:30"_s},
      {local(2025, 3, 29, 23, 30), u"last seen 29.03.2025"_s, u"был(а) в сети 29.03.2025"_s},
      {local(2024, 1, 5, 8, 0), u"last seen 05.01.2024"_s, u"был(а) в сети 05.01.2024"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en.toStdString());
    EXPECT_EQ(humanLastSeen(c.time, now, *en), c.en);
    EXPECT_EQ(humanLastSeen(c.time, now, *ru), c.ru);
  }
  // An unknown time gives no line at all, not an empty text.
  EXPECT_EQ(humanLastSeen(std::nullopt, now, *en), std::nullopt);
}

}  // namespace
}  // namespace kiv::messenger
