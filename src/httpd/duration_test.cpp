/*
 * Compares formatDuration with a table that covers each unit, fractions, negative values and both
 * ends of the 64-bit range.
 */
#include "httpd/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace httpd {
namespace {

TEST(FormatDurationTest, WritesTheLargestFittingUnits) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  // 150'000'000'001 ns is 2*60 s + 30 s + 1 ns, so the fraction needs all nine digits. The last
  // row has a magnitude that a signed 64-bit count cannot hold.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {5'000'000, "5ms"},
      {10'000'000, "10ms"},
      {640'000'000, "640ms"},
      {1'234'567, "1.234567ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {150'000'000'001, "2m30.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {-5'000'000, "-5ms"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace httpd
