/*
 * Converts instants between text, milliseconds and the stored form, a signed count of microseconds
 * from 1970-01-01 UTC. Parsing walks the text with a small cursor, checks the parts, turns the
 * date into a day number and subtracts the zone offset to reach UTC. Printing runs the other way,
 * splitting the count into calendar parts and appending them zero-padded. Both directions rest on
 * a pair of inverse day-number functions. The UTC flag affects how toText shows a value, not which
 * instant it is.
 */
#include "protocol/wire/timestamp.h"

#include <ctime>

#include "protocol/wire/errors.h"

namespace kiv::proto {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400LL * kMicrosPerSecond;
constexpr std::int64_t kMaxMicros = Timestamp::kMaxMillis * 1000;

// Rounds down where C++ division truncates toward zero: floorDiv(-1, 1000) is -1, not 0. Times
// before 1970 depend on it to get non-negative remainders.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Offset of local time from UTC, in seconds, at the given UTC second.
std::int64_t localOffsetAt(std::int64_t utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  // If the conversion fails, local time is treated as UTC. The offset is positive east of UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// Calendar parts with no zone of their own; the caller shifts the count first if it wants local
// time. The year may be zero or negative.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t micro;  // 0..999999
};

// For -1 the day is -1 and the remainder 86399999999, giving 1969-12-31 23:59:59.999999.
Civil toCivil(std::int64_t micros) {
  std::int64_t days = floorDiv(micros, kMicrosPerDay);
  std::int64_t rem = micros - days * kMicrosPerDay;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  std::int64_t secs = rem / kMicrosPerSecond;
  c.micro = rem % kMicrosPerSecond;
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>((secs / 60) % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Pads but never cuts longer numbers. Pass non-negative values: a minus sign would count toward
// the width, so callers write it themselves.
void appendPadded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void appendTime(std::string& out, const Civil& c, char sep) {
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += sep;
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  out += '.';
  appendPadded(out, c.micro / 1000, 3);
  // Microseconds appear only when needed: 5000 prints as ".005", 5001 as ".005001".
  if (c.micro % 1000 != 0) appendPadded(out, c.micro % 1000, 3);
}

// Cursor over the text being parsed. A failed take() or digits() leaves the position unchanged, so
// optional parts can simply be tried. skip() checks no bounds; pass only a count already known to
// be there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Reads exactly n digits.
  bool digits(int n, std::int64_t& out) {
    if (s_.size() - i_ < static_cast<size_t>(n)) return false;
    std::int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char ch = s_[i_ + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  size_t digitRun() const {
    size_t k = i_;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    return k - i_;
  }
  std::string_view rest() const { return s_.substr(i_); }
  void skip(size_t n) { i_ += n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool isLeapYear(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  // The month must already be within 1..12, as it indexes the table.
  return kDays[month - 1];
}

[[noreturn]] void badFormat(std::string_view text) {
  throw FormatError("Invalid date format " + std::string(text));
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // Days before month mp, with March as 0: April (1) gives 31, May (2) gives 61.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days. For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days before dividing. On the era's last day, 146096, the final term keeps the
  // result at 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

Timestamp Timestamp::fromMillisUtc(std::int64_t ms) {
  // Checked before multiplying by 1000, which could overflow for an arbitrary input.
  if (ms > kMaxMillis || ms < -kMaxMillis) {
    throw RangeError("Timestamp " + std::to_string(ms) + " ms is out of range");
  }
  return {ms * 1000, true};
}

Timestamp Timestamp::fromMicros(std::int64_t us, bool utc) {
  if (us > kMaxMicros || us < -kMaxMicros) {
    throw RangeError("Timestamp " + std::to_string(us) + " us is out of range");
  }
  return {us, utc};
}

std::int64_t Timestamp::millis() const { return floorDiv(micros, 1000); }

Timestamp Timestamp::parse(std::string_view text) {
  Reader r(text);
  bool negativeYear = false;
  if (r.take('-')) {
    negativeYear = true;
  } else {
    r.take('+');
  }
  size_t yearDigits = r.digitRun();
  // Extended form "YYYYYY-MM-DD" takes 4 to 6 year digits; basic form "YYYYMMDD" takes 4.
  if (yearDigits < 4) badFormat(text);
  // "20240115" is a run of eight digits with no dash after it, so just the first four are the
  // year.
  if (r.rest().size() <= yearDigits || r.rest()[yearDigits] != '-') {
    yearDigits = 4;
  } else if (yearDigits > 6) {
    badFormat(text);
  }
  std::int64_t year = 0;
  r.digits(static_cast<int>(yearDigits), year);
  if (negativeYear) year = -year;

  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  r.take('-');
  if (!r.digits(2, month)) badFormat(text);
  r.take('-');
  if (!r.digits(2, day)) badFormat(text);
  bool utc = false;
  std::int64_t offsetSeconds = 0;
  bool hasZone = false;
  if (!r.done()) {
    if (!r.take('T') && !r.take(' ')) badFormat(text);
    if (!r.digits(2, hour)) badFormat(text);
    r.take(':');
    // Minutes and seconds are optional. A lone digit is not consumed here and fails the
    // end-of-text check below.
    if (r.digitRun() >= 2) {
      r.digits(2, minute);
      r.take(':');
      if (r.digitRun() >= 2) {
        r.digits(2, second);
        if (r.take('.') || r.take(',')) {
          size_t n = r.digitRun();
          if (n == 0) badFormat(text);
          std::int64_t frac = 0, digit = 0;
          // Scales to six digits: ".5" becomes 500000.
          for (size_t k = 0; k < 6; ++k) {
            frac *= 10;
            if (k < n) {
              r.digits(1, digit);
              frac += digit;
            }
          }
          if (n > 6) r.skip(n - 6);  // precision beyond microseconds is dropped
          micro = frac;
        }
      }
    }
    if (r.take('Z') || r.take('z')) {
      hasZone = utc = true;
    } else if (r.peek() == '+' || r.peek() == '-') {
      bool neg = r.peek() == '-';
      r.skip(1);
      std::int64_t oh = 0, om = 0;
      if (!r.digits(2, oh)) badFormat(text);
      r.take(':');
      if (r.digitRun() >= 2) r.digits(2, om);
      if (oh > 23 || om > 59) badFormat(text);
      // 12:00+02:00 gives 7200, later subtracted to reach 10:00 UTC. The offset itself is not
      // kept.
      offsetSeconds = (oh * 3600 + om * 60) * (neg ? -1 : 1);
      hasZone = utc = true;
    }
    if (!r.done()) badFormat(text);
  }
  // The month tests come first, so daysInMonth() is not reached with a bad month.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 24 ||
      minute > 59 || second > 59) {
    badFormat(text);
  }
  // 24:00 is the end of the day, nothing later.
  if (hour == 24 && (minute != 0 || second != 0 || micro != 0)) badFormat(text);
  // Six-digit years can reach past the representable range before any arithmetic
  // overflows (|year| <= 999999 keeps day counts far inside int64).
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  if (hasZone) {
    seconds -= offsetSeconds;
  } else {
    // Local wall time: subtract the zone offset in force at that moment.
    std::int64_t guess = seconds - localOffsetAt(seconds);
    // The first lookup used wall time as if it were UTC; near a clock change this second one, at
    // the corrected moment, can differ and decides.
    seconds = seconds - localOffsetAt(guess);
  }
  constexpr std::int64_t kMaxSeconds = kMaxMicros / kMicrosPerSecond;
  // Bounds the seconds before scaling: year 999999 is about 3.2e13 seconds, which overflows int64
  // as microseconds. The extra second below leaves room for micro, which is added upward; the next
  // check is exact.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds - 1) {
    throw RangeError("Timestamp " + std::string(text) + " is out of range");
  }
  std::int64_t us = seconds * kMicrosPerSecond + micro;
  if (us > kMaxMicros || us < -kMaxMicros) {
    throw RangeError("Timestamp " + std::string(text) + " is out of range");
  }
  return {us, utc};
}

std::string Timestamp::toIso8601() const {
  Civil c = toCivil(micros);
  std::string out;
  out.reserve(32);
  // Years beyond four digits get a sign and six digits, as in "+012024", which parse() reads back.
  if (c.year >= -9999 && c.year <= 9999) {
    if (c.year < 0) out += '-';
    appendPadded(out, c.year < 0 ? -c.year : c.year, 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    appendPadded(out, c.year < 0 ? -c.year : c.year, 6);
  }
  out += '-';
  appendTime(out, c, 'T');
  out += 'Z';
  return out;
}

std::string Timestamp::toText() const {
  std::int64_t shown = micros;
  // The offset is looked up at the real UTC second, then added to the displayed count alone.
  if (!isUtc) shown += localOffsetAt(floorDiv(micros, kMicrosPerSecond)) * kMicrosPerSecond;
  Civil c = toCivil(shown);
  std::string out;
  if (c.year < 0) out += '-';
  appendPadded(out, c.year < 0 ? -c.year : c.year, 4);
  out += '-';
  appendTime(out, c, ' ');
  if (isUtc) out += 'Z';
  return out;
}

}  // namespace kiv::proto
