/*
 * Builds the text of a TimeoutException, writing the limit as hours, minutes, seconds and a
 * six-digit fraction.
 */
#include "async/errors.h"

#include <cstdio>

namespace kiv::async {

namespace {
// "0:00:08.000000", as durations are written in timeout texts.
std::string durationText(std::chrono::milliseconds d) {
  long long us = static_cast<long long>(d.count()) * 1000;
  const char* sign = us < 0 ? "-" : "";
  if (us < 0) us = -us;
  char buf[64];
  // 90'500 ms becomes 90'500'000 us and prints "0:01:30.500000"; hours are neither padded nor
  // wrapped, and a minus sign appears once, in front.
  std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%06lld", sign, us / 3'600'000'000LL,
                us / 60'000'000LL % 60, us / 1'000'000 % 60, us % 1'000'000);
  return buf;
}
}  // namespace

TimeoutException::TimeoutException(std::chrono::milliseconds after, const std::string& what)
    : std::runtime_error("TimeoutException after " + durationText(after) + ": " +
                         (what.empty() ? std::string("Future not completed") : what)),
      after_(after) {}

}  // namespace kiv::async
