/*
 * Runs parseInt64 over two tables, one of accepted texts with their values and one of rejected
 * texts with the error text each must give. Both loops assert the outcome of a row before they
 * look at its value or error, so a wrong outcome ends that test at once, while a wrong value or
 * message is reported and the loop goes on.
 */
#include "flags/parse_int.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace flags {
namespace {

constexpr const char* kSyntax = "parse error";
constexpr const char* kRange = "value out of range";
// The magnitude of kMin is 2^63, one more than kMax, so the digits 9223372036854775808 are in
// range only behind a minus sign; the tables hold both cases.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseInt64, AcceptedForms) {
  // Several rows spell 9105 in other bases: 0x2391 is 2*4096 + 3*256 + 9*16 + 1, and 0o21621 is
  // 2*4096 + 1*512 + 6*64 + 2*8 + 1.
  const struct {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"9105", 9105},
      {"+9105", 9105},
      {"-9105", -9105},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x2391", 9105},
      {"0X2391", 9105},
      {"0xaBcD", 0xabcd},
      {"-0x10", -16},
      {"0o21621", 9105},
      {"0O21621", 9105},
      {"0b10001110010001", 9105},
      {"0B1", 1},
      {"010", 8},
      {"0_10", 8},  // the leading zero is a digit, so this underscore stands between digits
      {"9_105", 9105},
      {"1_2_3", 123},
      {"0x_1F", 31},
      {"0b_1", 1},
      {"0o_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0000000000000000000000000007", 7},  // leading zeros never overflow
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

TEST(ParseInt64, Rejected) {
  const struct {
    // A std::string keeps the length of the row with a NUL inside. As a plain C string that row
    // would end after "9" and be a valid number.
    std::string in;
    const char* want;
  } cases[] = {
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-1", kSyntax},
      {"09105", kSyntax},  // 9 is not an octal digit
      {"08", kSyntax},
      {"_9105", kSyntax},
      {"9105_", kSyntax},
      {"9__105", kSyntax},
      {"-_1", kSyntax},
      {"0_", kSyntax},
      {"0x", kSyntax},
      {"0x_", kSyntax},
      {"0x1F_", kSyntax},
      {"0x__1", kSyntax},
      {"0o", kSyntax},
      {"0o8", kSyntax},
      {"0b", kSyntax},
      {"0b2", kSyntax},
      {"00x1", kSyntax},
      {"0_x1", kSyntax},
      {"x10", kSyntax},
      {" 9105", kSyntax},
      {"9105 ", kSyntax},
      {"9105.0", kSyntax},
      {"1e3", kSyntax},
      {"12a", kSyntax},
      {std::string("9\0"
                   "1",
                   3),
       kSyntax},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551615", kRange},  // fits 64 unsigned bits, not the signed range
      {"-18446744073709551615", kRange},
      {"18446744073709551616", kRange},
      {"0x10000000000000000", kRange},
      {"99999999999999999999999999", kRange},
      // Once the magnitude has passed 2^64-1 nothing after it matters ...
      {"18446744073709551616x", kRange},
      {"18446744073709551616_", kRange},
      {"184467440737095516160__", kRange},
      // ... but a fault met before that point is a syntax error.
      {"18446744073709551615x", kSyntax},
      {"1844674407370955161x6", kSyntax},
      {"1__8446744073709551616", kSyntax},
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.in);
    // The value is streamed only when the assertion fails, which is just when the result holds
    // one.
    ASSERT_FALSE(got.ok()) << c.in << " gave " << got.value();
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace flags
