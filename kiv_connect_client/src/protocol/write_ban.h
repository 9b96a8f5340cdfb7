#pragma once
// Reading a write ban's end: the server marks a ban without end by an end date in the
// year 9000 or later.
#include "protocol/errors/write_banned_exception.h"
#include "protocol/wire/timestamp.h"

namespace kiv::proto {

// First instant of the year 9000 in UTC.
inline constexpr std::int64_t kPermanentBanFromMicros = 221'845'392'000'000'000LL;

// True when a ban ending at `until` never ends (a room member's `writeBannedUntil` or the
// `until` of a refused write).
inline bool isPermanentWriteBan(const Timestamp& until) { return until.micros >= kPermanentBanFromMicros; }

inline bool isPermanent(const WriteBannedException& e) { return isPermanentWriteBan(e.until); }

}  // namespace kiv::proto
