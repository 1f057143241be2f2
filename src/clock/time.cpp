/*
 * Reads the system clocks into time values, compares and subtracts those values, and writes them
 * as text. A reading pairs the realtime clock with nanoseconds counted from one process-wide
 * start, which is fixed on first use and captured during static initialisation. Comparison and
 * subtraction use the steady readings when both sides carry one and fall back to the instants
 * otherwise. Formatting takes the offset and abbreviation from the zone at that instant and
 * appends the steady reading last.
 */
#include "clock/time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "clock/civil.h"
#include "clock/zone.h"

namespace clk {
namespace {

std::int64_t monotonicNs() {
  timespec ts{};
  // CLOCK_MONOTONIC cannot fail on Linux with a valid pointer; a failure would leave zero.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t processStartNs() {
  static const std::int64_t start = monotonicNs();
  return start;
}

// Captures the start during static initialisation, so steady readings count from process start
// rather than from the first call.
[[maybe_unused]] const std::int64_t captureStart = processStartNs();

std::int64_t saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// The sign is written outside the width, so -5 at width 4 becomes "-0005". The 128-bit negation
// lets INT64_MIN through, whose magnitude does not fit a signed 64-bit integer.
void appendPadded(std::string& out, std::int64_t v, int width) {
  char buf[32];
  int n;
  if (v < 0) {
    n = std::snprintf(buf, sizeof buf, "-%0*llu", width,
                      static_cast<unsigned long long>(-(static_cast<__int128>(v))));
  } else {
    n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// Whole minutes only, cut toward zero: -17762 seconds gives 296 minutes and so "-0456".
void appendOffset(std::string& out, std::int32_t offset) {
  out.push_back(offset < 0 ? '-' : '+');
  const std::int64_t minutes = std::llabs(static_cast<long long>(offset)) / 60;
  appendPadded(out, minutes / 60, 2);
  appendPadded(out, minutes % 60, 2);
}

}  // namespace

std::int64_t steadyNow() { return monotonicNs() - processStartNs(); }

Time now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) ts = timespec{};
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<std::int32_t>(ts.tv_nsec);
  t.steadyNs = steadyNow();
  t.zone = localZone();
  return t;
}

bool laterThan(const Time& a, const Time& b) {
  if (a.steadyNs && b.steadyNs) return *a.steadyNs > *b.steadyNs;
  if (a.sec != b.sec) return a.sec > b.sec;
  return a.nsec > b.nsec;
}

std::int64_t elapsedNs(const Time& from, const Time& to) {
  if (from.steadyNs && to.steadyNs) {
    return saturate(static_cast<__int128>(*to.steadyNs) - *from.steadyNs);
  }
  // 128 bits hold the widest gap, about 1.8e28 ns, so nothing overflows before saturate clips it.
  const __int128 d = (static_cast<__int128>(to.sec) - from.sec) * 1000000000 +
                     (static_cast<__int128>(to.nsec) - from.nsec);
  return saturate(d);
}

std::int64_t unixSeconds(const Time& t) { return t.sec; }

std::string formatTime(const Time& t) {
  // A null zone reads as UTC.
  const ZoneInfo info = t.zone ? t.zone->lookup(t.sec) : ZoneInfo{"UTC", 0, false};
  const CivilTime c = civilTime(t);
  std::string out;
  out.reserve(64);
  appendPadded(out, c.year, 4);
  out.push_back('-');
  appendPadded(out, c.month, 2);
  out.push_back('-');
  appendPadded(out, c.day, 2);
  out.push_back(' ');
  appendPadded(out, c.hour, 2);
  out.push_back(':');
  appendPadded(out, c.minute, 2);
  out.push_back(':');
  appendPadded(out, c.second, 2);
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", static_cast<int>(t.nsec));
    // Drops trailing zeros: 120000000 leaves "12". A non-zero nsec keeps at least one digit.
    std::size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  out.push_back(' ');
  appendOffset(out, info.offset);
  out.push_back(' ');
  if (info.abbr.empty()) {
    appendOffset(out, info.offset);
  } else {
    out.append(info.abbr);
  }
  if (t.steadyNs) {
    const __int128 m = *t.steadyNs;
    // The sign is printed apart from the magnitude, since -500000000 / 1000000000 is 0 and would
    // lose it.
    const __int128 mag = m < 0 ? -m : m;
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", m < 0 ? '-' : '+',
                                static_cast<unsigned long long>(mag / 1000000000),
                                static_cast<unsigned long long>(mag % 1000000000));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace clk
