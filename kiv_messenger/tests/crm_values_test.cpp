// The CRM's values: exact decimals, money and date texts, the strict context readers, rights,
// stage order and per-currency totals.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "crm/crm_format.h"
#include "crm/crm_state.h"
#include "i18n/kiv_l10n.h"
#include "protocol/wire/errors.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;

// Both locales are fixed here and passed to every formatting call, so the expected texts do not
// depend on the default locale of the machine that runs the tests.
const QLocale kRu(u"ru_RU"_s);
const QLocale kEn(u"en_US"_s);
// The Russian texts below have this no-break space between digit groups and before the currency
// sign; an ordinary space in an expected string would look the same and fail the comparison.
constexpr char16_t kNbsp = u'\u00a0';

TEST(CrmDecimal, ParsesOnlyTheWholePattern) {
  struct Case {
    const char16_t* text;
    const char* mantissa;  // nullptr: no decimal
    int scale;
  };
  // An accepted text is an optional minus, digits, and optionally a dot with at least one digit
  // after it. The scale counts the fraction digits as written, so "12.50" gives 1250 at scale 2
  // rather than 125 at scale 1. Leading zeros go, and a zero loses its minus but keeps its scale,
  // as "-0.00" shows.
  const Case cases[] = {
      {u"12", "12", 0},      {u"12.50", "1250", 2},  {u"-3.1", "-31", 1},
      {u"007", "7", 0},      {u"-0", "0", 0},        {u"-0.00", "0", 2},
      {u"123456789012345678901234567890.5", "1234567890123456789012345678905", 1},
      {u"12.", nullptr, 0},  {u".5", nullptr, 0},    {u"+1", nullptr, 0},
      {u"1,5", nullptr, 0},  {u" 1", nullptr, 0},    {u"1 ", nullptr, 0},
      {u"1e3", nullptr, 0},  {u"", nullptr, 0},      {u"-", nullptr, 0},
      {u"--1", nullptr, 0},  {u"\u0661\u0662", nullptr, 0},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf16(c.text);
    const auto d = CrmDecimal::parse(text);
    const std::string utf8 = text.toStdString();
    // Optionals are compared here, so a text refused by one overload must be refused by the other
    // too.
    EXPECT_EQ(CrmDecimal::parse(std::string_view(utf8)), d) << utf8;  // the same from bytes
    if (c.mantissa == nullptr) {
      EXPECT_FALSE(d.has_value()) << text.toStdString();
      continue;
    }
    // ASSERT stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(d.has_value()) << text.toStdString();
    EXPECT_EQ(d->mantissaText(), QString::fromLatin1(c.mantissa)) << text.toStdString();
    EXPECT_EQ(d->scale(), c.scale) << text.toStdString();
  }
  EXPECT_FALSE(CrmDecimal::parse(u"-0")->isNegative());
}

TEST(CrmDecimal, AddsExactlyAtTheLargerScale) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    const char* mantissa;
    int scale;
  };
  // The operand with the smaller scale is widened first: 1.5 is 15 at scale 1, becomes 150 at
  // scale 2, and with 225 gives 375. The result is not shortened afterwards, so 0.10 + 0.9 stays
  // 100 at scale 2 and -2.5 + 2.50 is a zero that still has scale 2.
  const Case cases[] = {
      {u"1.5", u"2.25", "375", 2},
      {u"0.10", u"0.9", "100", 2},
      {u"-1.5", u"1.25", "-25", 2},
      {u"1", u"-3", "-2", 0},
      {u"-2.5", u"2.50", "0", 2},
      {u"99999999999999999999.99", u"0.01", "10000000000000000000000", 2},
      {u"0.1", u"0.2", "3", 1},  // no floating point on the way
  };
  for (const auto& c : cases) {
    // The parse results are dereferenced unchecked, so every operand in the table must be a valid
    // decimal.
    const CrmDecimal sum = *CrmDecimal::parse(c.a) + *CrmDecimal::parse(c.b);
    EXPECT_EQ(sum.mantissaText(), QString::fromLatin1(c.mantissa));
    EXPECT_EQ(sum.scale(), c.scale);
  }
}

TEST(CrmMoney, TheLocalePlacesTheSignAndTheDigitsStayExact) {
  struct Case {
    const QLocale* locale;
    const char16_t* amount;
    const char16_t* currency;
    QString expected;
  };
  // The currency sets the minimum of fraction digits, and further ones appear only if they are
  // significant: 100.000 RUB is cut to 100,00 while 0.125 RUB keeps all three. The yen has none by
  // default, so 1500.00 shows as 1,500 but 1500.5 keeps its 5. The last amount has more digits
  // than a double can hold, so a detour through floating point would change the text.
  const Case cases[] = {
      {&kRu, u"1234567.5", u"RUB", u"1"_s + kNbsp + u"234"_s + kNbsp + u"567,50"_s + kNbsp + u"₽"_s},
      {&kRu, u"0.125", u"RUB", u"0,125"_s + kNbsp + u"₽"_s},
      {&kRu, u"100.000", u"RUB", u"100,00"_s + kNbsp + u"₽"_s},
      {&kRu, u"1.00", u"RUB", u"1,00"_s + kNbsp + u"₽"_s},
      {&kRu, u"-1234.5", u"RUB", u"-1"_s + kNbsp + u"234,50"_s + kNbsp + u"₽"_s},
      {&kRu, u"0", u"RUB", u"0,00"_s + kNbsp + u"₽"_s},
      {&kEn, u"1234.5", u"USD", u"$1,234.50"_s},
      {&kEn, u"-1.5", u"USD", u"-$1.50"_s},
      {&kEn, u"1500.00", u"JPY", u"¥1,500"_s},
      {&kEn, u"1500.5", u"JPY", u"¥1,500.5"_s},
      {&kEn, u"12345678901234567890.10", u"USD", u"$12,345,678,901,234,567,890.10"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crmMoneyDecimal(*CrmDecimal::parse(c.amount), QString::fromUtf16(c.currency), *c.locale),
              c.expected)
        << QString::fromUtf16(c.amount).toStdString();
  }
  // A three-digit currency shows three digits.
  EXPECT_TRUE(crmMoneyDecimal(*CrmDecimal::parse(u"1.25"), u"BHD"_s, kEn).contains(u"1.250"_s));
  // The sum of 0.10 and 0.9, held at scale 2.
  const CrmDecimal sum = *CrmDecimal::parse(u"0.10") + *CrmDecimal::parse(u"0.9");
  // The sum is 100 at scale 2, which must read as 1,00 and not as 100 or 1.
  EXPECT_EQ(crmMoneyDecimal(sum, u"RUB"_s, kRu), u"1,00"_s + kNbsp + u"₽"_s);
}

TEST(CrmMoney, MissingOrUnreadableAmountsShowADash) {
  const std::optional<std::string> rub = "RUB";
  for (const std::optional<std::string>& amount :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("ten"), std::optional<std::string>("1,5")}) {
    EXPECT_EQ(crmMoney(amount, rub, kRu), u"—"_s);
  }
  // A missing currency is shown as roubles. An empty currency string is a different case: the next
  // test expects the bare number for it.
  EXPECT_EQ(crmMoney(std::string("5"), std::nullopt, kRu), crmMoney(std::string("5"), rub, kRu));
}

// A currency code is three letters before it reaches ICU's number skeleton, and an amount
// carries at most 38 digits: beyond, the text says so instead of laying out a huge label.
TEST(CrmMoney, OnlyThreeLetterCodesReachIcuAndLongAmountsAreRefused) {
  struct Case {
    const char* amount;
    const char* currency;
    QString expected;
  };
  // 36 nines and two fraction digits make exactly 38, the longest amount still accepted; neither
  // the dot nor a leading minus counts.
  const QString digits38 = QString(36, u'9') + u".99"_s;
  // A code that is not three letters is dropped and the amount is shown alone with two decimals,
  // so text after "USD" cannot act as extra skeleton options such as a sign or scale setting.
  // Lower case is accepted: "usd" gives the dollar sign.
  const Case cases[] = {
      {"1234.50", "USD sign-always", u"1,234.50"_s},
      {"-1", "USD scale/1000", u"-1.00"_s},
      {"5", "US\u202eD", u"5.00"_s},
      {"5", "usd", u"$5.00"_s},
      {"5", "ABC", u"ABC"_s + kNbsp + u"5.00"_s},  // ICU takes any three letters
      {"5", "", u"5.00"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crmMoney(std::string(c.amount), std::string(c.currency), kEn), c.expected) << c.currency;
  }
  // The 36 nines before the dot form twelve groups of three.
  QStringList groups;
  for (int i = 0; i < 12; ++i) groups << u"999"_s;
  EXPECT_EQ(crmMoney((u"-"_s + digits38).toStdString(), std::string("USD"), kEn), u"-$"_s + groups.join(u',') + u".99"_s);
  const std::string digits39 = std::string(38, '1') + ".5";
  // The parser returns the same empty result for too many digits as for malformed text, yet
  // crmMoney must tell them apart: a long number gets its own message, in the locale's language,
  // while a long run of letters gets the dash.
  EXPECT_FALSE(CrmDecimal::parse(std::string_view(digits39)));
  EXPECT_EQ(crmMoney(digits39, std::string("USD"), kEn), u"amount too long"_s);
  EXPECT_EQ(crmMoney(std::string(1'000'000, '7'), std::string("RUB"), kRu), u"сумма слишком длинная"_s);
  EXPECT_EQ(crmMoney(std::string(1'000'000, 'x'), std::string("RUB"), kRu), u"—"_s);
}

// Now is Friday 2026-01-09 10:00 in the zone.
CrmTextContext fridayMorning(bool russian, const QTimeZone& zone) {
  CrmTextContext c = CrmTextContext::forLanguage(russian);
  c.zone = zone;
  const QDateTime now(QDate(2026, 1, 9), QTime(10, 0), zone);
  // The lambda holds its own copy of the moment, so the clock stands still and remains valid after
  // this function returns.
  c.now = [now] { return now; };
  return c;
}

proto::Timestamp at(const QTimeZone& zone, QDate date, QTime time) {
  // Date and time are read as wall-clock time in the given zone, then turned into the UTC
  // milliseconds that a timestamp carries.
  return proto::Timestamp::fromMillisUtc(QDateTime(date, time, zone).toMSecsSinceEpoch());
}

TEST(CrmDate, DayWordsDatesAndOverduePhrases) {
  struct Case {
    QDate date;
    QTime time;
    bool due;
    const char16_t* ru;
    const char16_t* en;
  };
  // The due flag matters only once the moment has passed: Saturday 10.01 reads the same with and
  // without it. Overdue days are calendar days with a minimum of one, so 09:00 today, an hour ago,
  // is already "1 day", and 4 January 11:00 is 5 days although 120 hours have not passed. The
  // counts 1, 3, 5, 11 and 21 cover the Russian plural forms, where 21 takes the singular and 11
  // does not.
  const Case cases[] = {
      {QDate(2026, 1, 8), QTime(23, 59), false, u"вчера, 23:59", u"yesterday, 23:59"},
      {QDate(2026, 1, 9), QTime(8, 0), false, u"сегодня, 08:00", u"today, 08:00"},
      {QDate(2026, 1, 10), QTime(9, 0), false, u"сб, 10.01, 09:00", u"Sat, 10.01, 09:00"},
      {QDate(2026, 1, 10), QTime(9, 0), true, u"сб, 10.01, 09:00", u"Sat, 10.01, 09:00"},
      {QDate(2026, 1, 2), QTime(12, 0), false, u"пт, 02.01, 12:00", u"Fri, 02.01, 12:00"},
      {QDate(2026, 1, 6), QTime(10, 0), true, u"просрочено 3 дня", u"3 days overdue"},
      {QDate(2026, 1, 9), QTime(9, 0), true, u"просрочено 1 день", u"1 day overdue"},
      {QDate(2026, 1, 4), QTime(11, 0), true, u"просрочено 5 дней", u"5 days overdue"},
      {QDate(2025, 12, 29), QTime(11, 0), true, u"просрочено 11 дней", u"11 days overdue"},
      {QDate(2025, 12, 19), QTime(11, 0), true, u"просрочено 21 день", u"21 days overdue"},
  };
  // The same wall-clock times must give the same texts in two zones with different offsets, which
  // fails if the day is worked out in UTC or in the machine's own zone.
  for (const char* zoneId : {"Europe/Moscow", "America/New_York"}) {
    const QTimeZone zone(zoneId);
    ASSERT_TRUE(zone.isValid()) << zoneId;
    const auto ru = fridayMorning(true, zone);
    const auto en = fridayMorning(false, zone);
    for (const auto& c : cases) {
      const auto moment = at(zone, c.date, c.time);
      EXPECT_EQ(crmDate(moment, ru, c.due), QString::fromUtf16(c.ru)) << zoneId;
      EXPECT_EQ(crmDate(moment, en, c.due), QString::fromUtf16(c.en)) << zoneId;
    }
  }
}

TEST(CrmDate, CountsCalendarDaysAcrossTheClockChange) {
  // New York moved its clocks forward on Sunday 2026-03-08: from Saturday 10:30 to Monday
  // 10:00 are fewer than 48 hours but two calendar days.
  const QTimeZone zone("America/New_York");
  CrmTextContext c = CrmTextContext::forLanguage(true);
  c.zone = zone;
  const QDateTime now(QDate(2026, 3, 9), QTime(10, 0), zone);
  c.now = [now] { return now; };
  EXPECT_EQ(crmDate(at(zone, QDate(2026, 3, 7), QTime(10, 30)), c), u"сб, 07.03, 10:30"_s);
  // Only 46.5 hours have elapsed, so dividing the difference by 24 hours would give 1 instead of
  // 2.
  EXPECT_EQ(crmDate(at(zone, QDate(2026, 3, 7), QTime(10, 30)), c, true), u"просрочено 2 дня"_s);
  EXPECT_EQ(crmDate(at(zone, QDate(2026, 3, 8), QTime(23, 59)), c), u"вчера, 23:59"_s);
}

// --- the context values ---

proto::Json space() {
  // A valid space that each caller gets as a fresh value and may alter. The null agentRoomId is
  // accepted as it stands, and the two segments differ in both rights so that mixed-up fields
  // would show.
  return proto::Json::parse(R"({"spaceId": 7, "name": "Sales", "currency": "RUB",
    "timezone": "Europe/Moscow", "isAdmin": false, "agentRoomId": null,
    "segments": [{"id": 1, "name": "North", "role": "crm_viewer", "canWrite": false, "pdRead": true},
                 {"id": 2, "name": "South", "role": "crm_manager", "canWrite": true, "pdRead": false}]})");
}

TEST(CrmValues, SpaceReadingIsStrict) {
  const CrmSpaceInfo ok = CrmSpaceInfo::fromJson(space());
  EXPECT_EQ(ok.spaceId, 7);
  EXPECT_EQ(ok.currency, u"RUB"_s);
  ASSERT_EQ(ok.segments.size(), 2u);
  EXPECT_EQ(ok.segments[1].role, u"crm_manager"_s);

  // Each entry spoils one thing in a valid space. Nothing is coerced: 7.0 and "7" are not
  // integers, and 1 is not a boolean. An error inside one segment fails the whole space.
  const std::vector<std::function<void(proto::Json&)>> breaks = {
      [](proto::Json& j) { j.erase("timezone"); },
      [](proto::Json& j) { j["timezone"] = 3; },
      [](proto::Json& j) { j["spaceId"] = 7.0; },
      [](proto::Json& j) { j["spaceId"] = "7"; },
      [](proto::Json& j) { j["isAdmin"] = 1; },
      [](proto::Json& j) { j["name"] = nullptr; },
      [](proto::Json& j) { j["segments"] = nullptr; },
      [](proto::Json& j) { j["segments"][1].erase("pdRead"); },
      [](proto::Json& j) { j["segments"][1]["pdRead"] = 1; },
      [](proto::Json& j) { j["segments"][0]["canWrite"] = "false"; },
      [](proto::Json& j) { j["segments"][0]["id"] = 1.5; },
      [](proto::Json& j) { j["agentRoomId"] = "12"; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    // A new copy for each case keeps earlier damage out; otherwise the first breakage would make
    // all later cases throw.
    proto::Json j = space();
    breaks[i](j);
    EXPECT_THROW(CrmSpaceInfo::fromJson(j), proto::DecodeFailure) << "case " << i;
  }
}

TEST(CrmValues, WriteRights) {
  CrmSpaceInfo viewer = CrmSpaceInfo::fromJson(space());
  // One writable segment, here segment 2, is enough for the general right, while the right for a
  // particular segment follows that segment's own flag and is refused for an unknown id.
  EXPECT_TRUE(viewer.canWrite());
  EXPECT_FALSE(viewer.canWriteSegment(1));
  EXPECT_TRUE(viewer.canWriteSegment(2));
  EXPECT_FALSE(viewer.canWriteSegment(99));

  proto::Json admin = space();
  admin["isAdmin"] = true;
  // With no segments left, the right can come only from isAdmin, and it extends to ids that are
  // not listed.
  admin["segments"] = proto::Json::array();
  const CrmSpaceInfo a = CrmSpaceInfo::fromJson(admin);
  EXPECT_TRUE(a.canWrite());
  EXPECT_TRUE(a.canWriteSegment(99));

  proto::Json none = space();
  none["segments"] = proto::Json::array();
  EXPECT_FALSE(CrmSpaceInfo::fromJson(none).canWrite());
}

TEST(CrmValues, StagesAreHeldBySortOrderAndAnUnknownKindFailsThePipeline) {
  // The stages arrive in the order 3, 1, 2, so keeping the input order would fail the index checks
  // below.
  proto::Json p = proto::Json::parse(R"({"id": 3, "name": "Main", "stages": [
    {"id": 30, "name": "C", "kind": "won", "sortOrder": 3},
    {"id": 10, "name": "A", "kind": "open", "sortOrder": 1},
    {"id": 20, "name": "B", "kind": "paused", "sortOrder": 2}]})");
  const CrmPipelineInfo pipeline = CrmPipelineInfo::fromJson(p);
  ASSERT_EQ(pipeline.stages.size(), 3u);
  EXPECT_EQ(pipeline.stages[0].id, 10);
  EXPECT_EQ(pipeline.stages[1].id, 20);
  EXPECT_EQ(pipeline.stages[2].kind, proto::CrmStageKind::won);
  // Written back with the same keys, read again unchanged.
  const proto::Json again = pipeline.toJson();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(again["stages"][0].dump(), R"({"id":10,"name":"A","kind":"open","sortOrder":1})");

  // Reading sorted the pipeline's stages, not this JSON, so index 2 is still stage "B" with its
  // kind "paused".
  p["stages"][2]["kind"] = "frozen";
  EXPECT_THROW(CrmPipelineInfo::fromJson(p), proto::DecodeFailure);
}

proto::CrmDealView deal(std::optional<std::string> amount, std::optional<std::string> currency,
                        bool closed = false) {
  proto::CrmDealView d;
  d.amount = std::move(amount);
  d.currency = std::move(currency);
  // The presence of closedAt is what marks a deal as closed here; the moment itself is arbitrary.
  if (closed) d.closedAt = proto::Timestamp::fromMillisUtc(1);
  return d;
}

TEST(CrmValues, TotalsPerCurrencyInFirstAppearanceOrder) {
  // RUB adds up to 10.5 + 2.25 = 12.75. The closed deal, the one without a currency and the
  // unreadable "1,5" are left out, and EUR gets no entry because its only deal has no amount. A
  // missing currency is thus not counted as roubles, unlike in crmMoney.
  const std::vector<proto::CrmDealView> deals = {
      deal("10.5", "RUB"), deal("1000", "RUB", true), deal("2.25", "RUB"),
      deal("5", std::nullopt), deal("7", "USD"), deal("1,5", "RUB"), deal(std::nullopt, "EUR"),
  };
  const CrmTotals totals = crmStageTotals(deals);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].first, u"RUB"_s);
  EXPECT_EQ(totals[0].second, *CrmDecimal::parse(u"12.75"));
  EXPECT_EQ(totals[1].first, u"USD"_s);
  EXPECT_EQ(totals[1].second, *CrmDecimal::parse(u"7"));
  EXPECT_EQ(crmTotalsText(deals, kRu),
            u"12,75"_s + kNbsp + u"₽ · 7,00"_s + kNbsp + u"$"_s);
  EXPECT_EQ(crmTotalsText({}, kRu), QString());
}

}  // namespace
}  // namespace kiv::messenger
