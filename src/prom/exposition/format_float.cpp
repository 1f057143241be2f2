#include "prom/exposition/format_float.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace prom {
namespace {

std::size_t put(char* buf, const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  std::memcpy(buf, text, n);
  return n;
}

// Below 2^53 every integer is a double of its own, one apart at most from the next: its shortest
// digits are then its own decimal digits, trailing zeros dropped.
constexpr double kExactIntegers = 9007199254740992.0;

// An integral v below kExactIntegers, in the same forms as the general path: plain below a
// million, else "d[.ddd]e+XX". Most samples are counts and sizes; this skips the general
// conversion for them.
std::size_t formatInteger(double v, char* buf) noexcept {
  char* out = buf;
  if (v < 0) *out++ = '-';
  std::uint64_t n = static_cast<std::uint64_t>(std::fabs(v));
  char digits[20];
  std::size_t nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  // digits holds them lowest first.
  if (nd <= 6) {
    while (nd > 0) *out++ = digits[--nd];
    return static_cast<std::size_t>(out - buf);
  }
  const std::size_t exponent = nd - 1;
  std::size_t lowest = 0;
  while (digits[lowest] == '0') ++lowest;
  *out++ = digits[nd - 1];
  if (lowest < nd - 1) {
    *out++ = '.';
    for (std::size_t i = nd - 1; i-- > lowest;) *out++ = digits[i];
  }
  *out++ = 'e';
  *out++ = '+';
  *out++ = static_cast<char>('0' + exponent / 10);
  *out++ = static_cast<char>('0' + exponent % 10);
  return static_cast<std::size_t>(out - buf);
}

}  // namespace

std::size_t formatFloat(double v, char* buf) noexcept {
  if (v == 1) return put(buf, "1");
  if (v == 0) return put(buf, "0");
  if (v == -1) return put(buf, "-1");
  if (std::isnan(v)) return put(buf, "NaN");
  if (std::isinf(v)) return put(buf, v > 0 ? "+Inf" : "-Inf");

  if (std::fabs(v) < kExactIntegers && v == std::trunc(v)) return formatInteger(v, buf);

  // The shortest digits that read back to v, as "[-]d[.ddd]e±XX".
  char sci[maxFloatText];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::size_t len = static_cast<std::size_t>(res.ptr - sci);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', len));
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp);
  if (exp < -4 || exp >= 6) {
    std::memcpy(buf, sci, len);
    return len;
  }

  char digits[maxFloatText];
  std::size_t nd = 0;
  const char* p = sci;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  for (; p < e; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  if (exp >= 0) {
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
    for (std::size_t i = 0; i < nd; ++i) *out++ = digits[i];
  }
  return static_cast<std::size_t>(out - buf);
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
