/*
 * Checks time values against tables: their text form, comparison and elapsed time, whole seconds,
 * and then a live reading of the clock. Table rows build times by hand, with an empty last member
 * meaning no steady reading, so the expected results do not depend on the clock. The New York rows
 * need the system's zone file, which is read through the TZif parser. The last test uses the real
 * clocks and therefore checks bounds and order, not exact values.
 */
#include "clock/time.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "clock/zone.h"

namespace clk {
namespace {

// Records a failure but still returns UTC when the file cannot be parsed, so the rest of the table
// runs. A missing file reads as an empty string, which the parser refuses as truncated in its
// header.
ZonePtr newYork() {
  std::ifstream in("/usr/share/zoneinfo/America/New_York", std::ios::binary);
  auto z = Zone::fromTzif("America/New_York", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(z.ok());
  return z.ok() ? z.value() : Zone::utc();
}

TEST(TimeText, Table) {
  const ZonePtr utc = Zone::utc();
  const ZonePtr mst = Zone::fixed("MST", -7 * 3600);
  const ZonePtr ny = newYork();
  struct Case {
    Time t;
    const char* want;
  };
  // 1136239445 is 22:04:05 UTC, seven hours ahead of the expected 15:04:05. The 1799 row has an
  // offset of -4:56:02: the clock time shows the two seconds, the printed offset does not.
  const Case cases[] = {
      {{0, 0, utc, {}}, "1970-01-01 00:00:00 +0000 UTC"},
      {{1136239445, 999999999, mst, {}}, "2006-01-02 15:04:05.999999999 -0700 MST"},
      {{1136239445, 120000000, mst, {}}, "2006-01-02 15:04:05.12 -0700 MST"},
      {{1136239445, 1, mst, {}}, "2006-01-02 15:04:05.000000001 -0700 MST"},
      {{-1, 999999999, utc, {}}, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {{-62167219200, 0, utc, {}}, "0000-01-01 00:00:00 +0000 UTC"},
      {{253402300799, 0, utc, {}}, "9999-12-31 23:59:59 +0000 UTC"},
      // The offset moves the date across midnight.
      {{0, 0, Zone::fixed("", 5 * 3600 + 1800), {}}, "1970-01-01 05:30:00 +0530 +0530"},
      {{0, 0, Zone::fixed("", -(9 * 3600 + 1800)), {}}, "1969-12-31 14:30:00 -0930 -0930"},
      {{1720000000, 0, ny, {}}, "2024-07-03 05:46:40 -0400 EDT"},
      {{1700000000, 0, ny, {}}, "2023-11-14 17:13:20 -0500 EST"},
      {{-5364662400, 0, ny, {}}, "1799-12-31 19:03:58 -0456 LMT"},
      // Clock readings.
      {{0, 0, utc, 20002345678}, "1970-01-01 00:00:00 +0000 UTC m=+20.002345678"},
      {{0, 5, utc, 0}, "1970-01-01 00:00:00.000000005 +0000 UTC m=+0.000000000"},
      {{0, 0, utc, -1500000000}, "1970-01-01 00:00:00 +0000 UTC m=-1.500000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.t), c.want);

  // The ends of the range do not overflow, whatever the offset.
  EXPECT_NE(formatTime({INT64_MAX, 999999999, Zone::fixed("E", 14 * 3600), {}}), "");
  // The steady INT64_MIN also exercises the negation in the " m=" part.
  EXPECT_NE(formatTime({INT64_MIN, 0, Zone::fixed("W", -12 * 3600), INT64_MIN}), "");
}

TEST(TimeCompare, LaterThanAndElapsed) {
  const ZonePtr utc = Zone::utc();
  const ZonePtr other = Zone::fixed("X", 3600);
  struct Case {
    const char* what;
    Time a, b;
    bool aLater;
    std::int64_t bToA;  // elapsedNs(b, a)
  };
  // In the first row, 10 s less 9.999999999 s is 1 ns. Rows with differing zones show that the
  // zone plays no part.
  const Case cases[] = {
      {"instants, seconds decide", {10, 0, utc, {}}, {9, 999999999, utc, {}}, true, 1},
      {"instants, nanoseconds decide", {10, 5, utc, {}}, {10, 4, other, {}}, true, 1},
      {"equal is not later", {10, 5, utc, {}}, {10, 5, other, {}}, false, 0},
      {"steady readings win over instants", {10, 0, utc, 100}, {20, 0, utc, 50}, true, 50},
      {"only one steady reading: instants",
       {10, 0, utc, 100},
       {20, 0, utc, {}},
       false,
       -10000000000},
      {"equal steady readings", {30, 0, utc, 7}, {10, 0, utc, 7}, false, 0},
      {"saturates high", {INT64_MAX, 999999999, utc, {}}, {INT64_MIN, 0, utc, {}}, true, INT64_MAX},
      {"saturates low", {INT64_MIN, 0, utc, {}}, {INT64_MAX, 0, utc, {}}, false, INT64_MIN},
      {"steady saturates", {0, 0, utc, INT64_MAX}, {0, 0, utc, INT64_MIN}, true, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(laterThan(c.a, c.b), c.aLater);
    EXPECT_EQ(elapsedNs(c.b, c.a), c.bToA);
  }
}

TEST(TimeUnix, RoundsTowardMinusInfinity) {
  EXPECT_EQ(unixSeconds({-1, 999999999, Zone::utc(), {}}), -1);  // 1 ns before the epoch
  EXPECT_EQ(unixSeconds({0, 1, Zone::utc(), {}}), 0);
  EXPECT_EQ(unixSeconds({1700000000, 500000000, Zone::fixed("X", 3600), {}}), 1700000000);
}

TEST(TimeNow, IsAReadingOfTheClockInTheLocalZone) {
  const Time a = now();
  const Time b = now();
  // Compares pointers, so localZone() must give the same object on both calls.
  EXPECT_EQ(a.zone, localZone());
  ASSERT_TRUE(a.steadyNs.has_value());
  EXPECT_GE(*a.steadyNs, 0);
  // Two quick readings may be equal, so only "a is later" is ruled out.
  EXPECT_FALSE(laterThan(a, b));
  EXPECT_GE(elapsedNs(a, b), 0);
  EXPECT_GE(a.nsec, 0);
  EXPECT_LT(a.nsec, 1000000000);
  // A failed realtime clock would leave zero seconds here.
  EXPECT_GT(a.sec, 1600000000);
  EXPECT_NE(formatTime(a).find(" m=+"), std::string::npos);
}

}  // namespace
}  // namespace clk
