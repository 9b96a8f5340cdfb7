// Timestamp text forms, the range limits, and local time under pinned zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "protocol/wire/errors.h"
#include "protocol/wire/timestamp.h"

namespace kiv::proto {
namespace {

// Checks that a Timestamp's signed microsecond count since 1970 becomes ISO and display text and
// reads back to the same instant, and that bad input fails in the expected way. FormatError stands
// for malformed text or impossible dates, RangeError for well-formed values beyond the millisecond
// limit on either side. Text without a zone depends on the process-wide TZ variable, so those
// cases hold a PinnedZone for the length of their block.
constexpr std::int64_t kMaxMs = Timestamp::kMaxMillis;

// POSIX zone strings need no tz database on the machine.
class PinnedZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset then makes the C library reread TZ.
  explicit PinnedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~PinnedZone() {
    if (hadOld_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty string, since saved_ is empty in both cases.
  bool hadOld_ = false;
};

// ISO years outside -9999 to 9999 take a sign and six digits, while the display text drops the
// plus and the padding: +010000 against 10000. The fraction has three digits unless microseconds
// remain below the millisecond. Minus one microsecond must borrow from the previous day, giving
// 23:59:59.999999.
TEST(Timestamp, WritesUtcIsoWithOptionalMicros) {
  struct Case {
    std::int64_t micros;
    const char* iso;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01 00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.000001Z", "1970-01-01 00:00:00.000001Z"},
      {1000, "1970-01-01T00:00:00.001Z", "1970-01-01 00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999999Z", "1969-12-31 23:59:59.999999Z"},
      {kMaxMs * 1000, "+275760-09-13T00:00:00.000Z", "275760-09-13 00:00:00.000Z"},
      {-kMaxMs * 1000, "-271821-04-20T00:00:00.000Z", "-271821-04-20 00:00:00.000Z"},
      {253402300799999000, "9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999Z"},
      {253402300800000000, "+010000-01-01T00:00:00.000Z", "10000-01-01 00:00:00.000Z"},
      {-377705116800000000, "-9999-01-01T00:00:00.000Z", "-9999-01-01 00:00:00.000Z"},
      {-377736739200000000, "-010000-01-01T00:00:00.000Z", "-10000-01-01 00:00:00.000Z"},
      {-62167219200000000, "0000-01-01T00:00:00.000Z", "0000-01-01 00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    Timestamp t{c.micros, true};
    EXPECT_EQ(t.toIso8601(), c.iso) << c.micros;
    EXPECT_EQ(t.toText(), c.text) << c.micros;
    EXPECT_EQ(Timestamp::parse(c.iso), t) << c.iso;
  }
}

TEST(Timestamp, RangeLimitsApplyToIntegersAndText) {
  EXPECT_EQ(Timestamp::fromMillisUtc(kMaxMs).micros, kMaxMs * 1000);
  EXPECT_EQ(Timestamp::fromMillisUtc(-kMaxMs).micros, -kMaxMs * 1000);
  EXPECT_THROW(Timestamp::fromMillisUtc(kMaxMs + 1), RangeError);
  EXPECT_THROW(Timestamp::fromMillisUtc(-kMaxMs - 1), RangeError);
  EXPECT_NO_THROW(Timestamp::parse("+275760-09-13T00:00:00.000Z"));
  EXPECT_THROW(Timestamp::parse("+275760-09-13T00:00:00.001Z"), RangeError);
  EXPECT_THROW(Timestamp::parse("-271821-04-19T23:59:59.999Z"), RangeError);
  // Year 999999 is about 3.15e19 microseconds, more than int64 holds, so the limit has to be
  // applied before scaling or a wrapped value could pass.
  EXPECT_THROW(Timestamp::parse("+999999-12-31T23:59:59Z"), RangeError);
  EXPECT_THROW(Timestamp::parse("-999999-01-01T00:00:00Z"), RangeError);
}

TEST(Timestamp, ReadsIsoVariants) {
  struct Case {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2024-03-04T05:06:07Z", "2024-03-04T05:06:07.000Z"},
      {"2024-03-04 05:06:07.5z", "2024-03-04T05:06:07.500Z"},
      {"20240304T050607Z", "2024-03-04T05:06:07.000Z"},
      {"2024-03-04T05:06:07.1234567Z", "2024-03-04T05:06:07.123456Z"},
      {"2024-03-04T05:06:07-02:30", "2024-03-04T07:36:07.000Z"},
      {"2024-03-04T05:06:07+0100", "2024-03-04T04:06:07.000Z"},
      {"2024-03-04T05Z", "2024-03-04T05:00:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"2024-03-04T24:00:00Z", "2024-03-05T00:00:00.000Z"},
      {"2024-03-04T05:06:07+23:59", "2024-03-03T05:07:07.000Z"},
  };
  for (const auto& c : cases) {
    // Offsets are subtracted to reach UTC: 05:06:07-02:30 becomes 07:36:07, and +23:59 lands on
    // the previous day. A seventh fraction digit is cut, not rounded, and 24:00:00 means midnight
    // of the next day.
    Timestamp t = Timestamp::parse(c.in);
    EXPECT_TRUE(t.isUtc) << c.in;
    EXPECT_EQ(t.toIso8601(), c.utc) << c.in;
  }
  for (const char* bad : {"", "2024", "2024-03-04T", "2024-03-04T05:06:07Zjunk", "2024-00-10",
                          "2024-03-32", "abcd-ef-gh", "2024-03-04T05:06:07.Z",
                          // impossible dates and times roll over nowhere
                          "2023-02-29", "1900-02-29T00:00:00Z", "2023-04-31", "2023-06-31T00:00Z",
                          "2024-03-04T24:01:00Z", "2024-03-04T24:00:00.001Z",
                          "2024-03-04T05:06:07+24:00", "2024-03-04T05:06:07-00:60",
                          "2024-03-04T05:06:07 Z", "2024-03-04T05:06:07 +01:00"}) {
    EXPECT_THROW(Timestamp::parse(bad), FormatError) << bad;
  }
}

TEST(Timestamp, TextWithoutZoneIsLocalTime) {
  {
    // POSIX offsets count hours west of UTC, hence the minus for a zone to the east; 03:00 local
    // is 00:00 UTC.
    PinnedZone zone("UTC-3");  // three hours east of UTC, no daylight saving
    Timestamp t = Timestamp::parse("2024-01-01T03:00:00");
    EXPECT_FALSE(t.isUtc);
    EXPECT_EQ(t.toIso8601(), "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(t.toText(), "2024-01-01 03:00:00.000");
    EXPECT_EQ(Timestamp::parse("2024-01-01T03:00:00Z").toText(), "2024-01-01 03:00:00.000Z");
  }
  {
    // The offset must come from the date being parsed, not from today: noon in July is four hours
    // behind UTC (16:00Z), noon in January five (17:00Z).
    PinnedZone zone("EST5EDT,M3.2.0,M11.1.0");  // with daylight saving
    EXPECT_EQ(Timestamp::parse("2024-07-01T12:00:00").toIso8601(), "2024-07-01T16:00:00.000Z");
    EXPECT_EQ(Timestamp::parse("2024-01-01T12:00:00").toIso8601(), "2024-01-01T17:00:00.000Z");
    EXPECT_EQ(Timestamp::parse("2024-07-01T12:00:00.250").toText(), "2024-07-01 12:00:00.250");
  }
}

TEST(Timestamp, CivilArithmeticIsInverse) {
  // The days include both range limits and the turns after February: -719468 is 0000-03-01, 59 is
  // 1970-03-01 and 10957 is 2000-01-01.
  for (std::int64_t days : {-100'000'000LL, -719'468LL, -1LL, 0LL, 59LL, 10'957LL, 100'000'000LL}) {
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    EXPECT_EQ(daysFromCivil(y, m, d), days);
  }
}

}  // namespace
}  // namespace kiv::proto
