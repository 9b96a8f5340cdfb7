#pragma once
// An instant with microsecond precision and a UTC flag, with the protocol's text forms.
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::proto {

struct Timestamp {
  std::int64_t micros = 0;  // since 1970-01-01T00:00:00Z
  bool isUtc = true;        // false: shown in local time (read from text without a zone)

  // Largest magnitude accepted: 8,640,000,000,000,000 ms either side of the epoch.
  static constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000LL;

  static Timestamp fromMillisUtc(std::int64_t ms);  // RangeError beyond kMaxMillis
  static Timestamp fromMicros(std::int64_t us, bool utc = true);
  // Parses ISO-8601 text; FormatError when unreadable, RangeError out of range.
  static Timestamp parse(std::string_view text);

  Timestamp toUtc() const { return {micros, true}; }
  std::int64_t millis() const;  // floor division

  // Wire form: YYYY-MM-DDTHH:MM:SS.mmm[uuu]Z, always in UTC.
  std::string toIso8601() const;
  // Text form used by error records: YYYY-MM-DD HH:MM:SS.mmm[uuu] in the value's own
  // zone, followed by Z only for UTC values.
  std::string toText() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;
};

// Calendar helpers with int64 day counts (proleptic Gregorian), independent of <chrono>'s range.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace kiv::proto
