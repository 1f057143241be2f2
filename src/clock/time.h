#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace clk {

class Zone;
using ZonePtr = std::shared_ptr<const Zone>;

// A point in time: a wall-clock instant and the zone it is recorded in. A reading of the clock
// also carries a steady reading (nanoseconds since process start) that wall-clock changes do not
// affect; a parsed time never does. A plain value: copy it freely between threads.
struct Time {
  std::int64_t sec = 0;   // whole seconds since 1970-01-01T00:00:00Z, rounded toward -infinity
  std::int32_t nsec = 0;  // 0 <= nsec < 1e9
  ZonePtr zone;           // never null for values made by this library
  std::optional<std::int64_t> steadyNs;
};

// A reading of the clock, recorded in the local zone.
Time now();

// Nanoseconds on the steady clock since the process started (first use counts as start at the
// latest).
std::int64_t steadyNow();

// a strictly later than b: steady readings when both carry one, else the instants. Equal is not
// later; the zone never matters.
bool laterThan(const Time& a, const Time& b);

// to − from in nanoseconds: steady readings when both carry one, else the instants; saturating at
// the signed 64-bit limits.
std::int64_t elapsedNs(const Time& from, const Time& to);

// Whole seconds since the epoch, rounded toward minus infinity.
std::int64_t unixSeconds(const Time& t);

// The text form used in log lines, in the zone the point carries:
// "2006-01-02 15:04:05.999999999 -0700 MST", the fraction only when not zero (trailing zeros
// removed), the offset again for a zone without an abbreviation, and " m=+S.NNNNNNNNN" for a
// reading of the clock.
std::string formatTime(const Time& t);

}  // namespace clk
