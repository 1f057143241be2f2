#include "prom/exposition/format_float.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/put_text.h"

namespace prom {
namespace {

std::size_t put(char* buf, std::string_view text) noexcept {
  return static_cast<std::size_t>(base::putText(buf, text) - buf);
}

// Writes the shortest digits of a value (nd of them, no trailing zero) whose first digit stands
// for 10^exp: plain when exp is in [-4, 6), else "d[.ddd]e±XX", as the general conversion does.
std::size_t layOut(bool negative, const char* digits, std::size_t nd, int exp, char* buf) noexcept {
  char* out = buf;
  if (negative) *out++ = '-';
  if (exp < -4 || exp >= 6) {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, nd - 1);
      out += nd - 1;
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const unsigned e = static_cast<unsigned>(exp < 0 ? -exp : exp);
    if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
    *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
  } else if (exp >= 0) {
    const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
    for (std::size_t i = 0; i < intDigits; ++i) *out++ = i < nd ? digits[i] : '0';
    if (nd > intDigits) {
      *out++ = '.';
      for (std::size_t i = intDigits; i < nd; ++i) *out++ = digits[i];
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exp; --i) *out++ = '0';
    std::memcpy(out, digits, nd);
    out += nd;
  }
  return static_cast<std::size_t>(out - buf);
}

// "00" to "99": two digits a division.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Lays out n / 10^scale from the decimal digits of n, trailing zeros dropped.
std::size_t layOutScaled(bool negative, std::uint64_t n, int scale, char* buf) noexcept {
  char room[20];  // the digits, written from the end
  char* first = room + sizeof room;
  while (n >= 100) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[n % 100 * 2], 2);
    n /= 100;
  }
  if (n >= 10) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[n * 2], 2);
  } else {
    *--first = static_cast<char>('0' + n);
  }
  std::size_t nd = static_cast<std::size_t>(room + sizeof room - first);
  const int exp = static_cast<int>(nd) - 1 - scale;
  while (first[nd - 1] == '0') --nd;  // n is not 0
  return layOut(negative, first, nd, exp, buf);
}

// Below 2^53 every integer is a double of its own, one apart at most from the next: its shortest
// digits are then its own decimal digits, trailing zeros dropped. Most samples are counts and
// sizes; this skips the general conversion for them.
constexpr double kExactIntegers = 9007199254740992.0;

// CPU seconds are counted in hundredths, and change at nearly every scrape. Below 10^12, the
// double nearest to n / 100 has the digits of n for its shortest: every other decimal of no more
// digits lies at least 0.001 away, and there the doubles lie less than 0.0002 apart.
constexpr double kExactHundredths = 1e12;

}  // namespace

std::size_t formatFloat(double v, char* buf) noexcept {
  if (v == 1) return put(buf, "1");
  if (v == 0) return put(buf, "0");
  if (v == -1) return put(buf, "-1");
  if (std::isnan(v)) return put(buf, "NaN");
  if (std::isinf(v)) return put(buf, v > 0 ? "+Inf" : "-Inf");

  const double magnitude = std::fabs(v);
  // By a conversion, not std::trunc: a build that does not inline that (-O0, -Os) calls libm,
  // which the program does not link.
  if (magnitude < kExactIntegers) {
    const auto whole = static_cast<std::uint64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) return layOutScaled(v < 0, whole, 0, buf);
  }
  if (magnitude < kExactHundredths) {
    const auto hundredths = static_cast<std::uint64_t>(magnitude * 100 + 0.5);
    if (static_cast<double>(hundredths) / 100 == magnitude) {
      return layOutScaled(v < 0, hundredths, 2, buf);
    }
  }

  // The shortest digits that read back to v, as "[-]d[.ddd]e±XX".
  char sci[maxFloatText];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::size_t len = static_cast<std::size_t>(res.ptr - sci);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', len));
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp);
  char digits[maxFloatText];
  std::size_t nd = 0;
  for (const char* p = sci + (v < 0 ? 1 : 0); p < e; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  return layOut(v < 0, digits, nd, exp, buf);
}

void appendFloat(std::string& out, double v) {
  char buf[maxFloatText];
  out.append(buf, formatFloat(v, buf));
}

std::string formatFloat(double v) {
  std::string s;
  appendFloat(s, v);
  return s;
}

}  // namespace prom
