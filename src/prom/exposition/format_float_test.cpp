#include "prom/exposition/format_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace prom {
namespace {

TEST(FormatFloat, NumberForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},  // equal to 0, so written as 0
      {1, "1"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {300, "300"},
      {-300, "-300"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},  // exponent -4: still plain
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},  // six integer digits: plain
      {1000000, "1e+06"},  // seven: exponent form
      {1234567, "1.234567e+06"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {1765833210, "1.76583321e+09"},
      {1700000000, "1.7e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {1e100, "1e+100"},
      {2.5, "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.want) << c.want;
}

// Whatever the layout, the text must read back to the same double.
TEST(FormatFloat, ReadsBack) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int i = 0; i < 40000; ++i) {
    // Half random bit patterns, half values around the plain range, where the digits are laid
    // out by hand.
    const double v = i % 2 ? std::bit_cast<double>(rng()) : unit(rng) * std::pow(10, i % 14 - 6);
    if (!std::isfinite(v)) continue;
    const std::string s = formatFloat(v);
    ASSERT_LE(s.size(), maxFloatText);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    EXPECT_EQ(back, v) << s;
  }
}

// Integers take a path of their own; the text must be what the shortest general conversion
// gives: plain below a million, else its scientific form.
TEST(FormatFloat, IntegersAsTheShortestConversionWritesThem) {
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (double p = 1; p < 1e17; p *= 10) {
    for (double d : {-1.0, 0.0, 1.0}) values.push_back(p + d);
  }
  for (double v : {9007199254740991.0, 9007199254740992.0, 9007199254740993.0, 4503599627370497.0,
                   1e15 + 1, 123456789012345678.0}) {
    values.push_back(v);
  }
  for (int i = 0; i < 20000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 54);
    const double v = static_cast<double>(rng() >> (64 - bits));
    // Also with trailing zeros, which the exponent form drops.
    values.push_back(i % 3 == 0 ? v * 1000 : v);
  }
  for (double v : values) {
    for (double signedV : {v, -v}) {
      if (signedV == 0 || signedV == 1 || signedV == -1) continue;
      char sci[64];
      const auto r = std::to_chars(sci, sci + sizeof sci, signedV, std::chars_format::scientific);
      const std::string want = std::fabs(signedV) < 1e6
                                   ? std::to_string(static_cast<long long>(signedV))
                                   : std::string(sci, r.ptr);
      ASSERT_EQ(formatFloat(signedV), want) << want;
    }
  }
}

// CPU seconds, whole hundredths, take a path of their own too; the oracle is the shortest
// conversion in the form the exponent calls for.
TEST(FormatFloat, HundredthsAsTheShortestConversionWritesThem) {
  std::mt19937_64 rng(11);
  std::vector<double> values = {0.01,        0.07,       0.1,        0.99,          1.01,
                                12.5,        999999.99,  1000000.01, 1765833210.37, 999999999999.99,
                                1e12 - 0.01, 1e12 + 0.01};
  for (int i = 0; i < 20000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 50);
    const double n = static_cast<double>(rng() >> (64 - bits));
    values.push_back(n / 100);
    // As the start time is made: whole seconds plus hundredths, each a double.
    values.push_back(1.7e9 + static_cast<double>(rng() % 100000000) / 100);
  }
  for (double v : values) {
    for (double signedV : {v, -v}) {
      if (signedV == std::trunc(signedV)) continue;
      char sci[64], plain[64];
      const auto s =
          std::to_chars(sci, sci + sizeof sci - 1, signedV, std::chars_format::scientific);
      *s.ptr = '\0';
      const int exp = std::atoi(static_cast<const char*>(std::memchr(sci, 'e', sizeof sci)) + 1);
      const auto p = std::to_chars(plain, plain + sizeof plain, signedV, std::chars_format::fixed);
      const std::string want =
          exp < -4 || exp >= 6 ? std::string(sci, s.ptr) : std::string(plain, p.ptr);
      ASSERT_EQ(formatFloat(signedV), want) << want;
    }
  }
}

}  // namespace
}  // namespace prom
