#include "flags/parse_int.h"

#include <limits>

namespace flags {
namespace {

base::Error parseError() { return base::Error("parse error"); }
base::Error rangeError() { return base::Error("value out of range"); }

// The value of c as a digit of base, or -1.
int digitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}

}  // namespace

base::Result<std::int64_t> parseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError();

  int base = 10;
  bool prefixed = false;  // a 0x, 0o or 0b prefix was removed
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        // A leading zero makes the rest octal; the zero itself counts as a digit, so an
        // underscore right after it stands between two digits.
        base = 8;
        break;
    }
    prefixed = base != 8 || s[1] == 'o' || s[1] == 'O';
    if (prefixed) s.remove_prefix(2);
  }

  constexpr std::uint64_t maxMagnitude = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool anyDigit = false;
  // Whether the previous character was a digit or the prefix, so that an underscore may follow.
  bool underscoreMayFollow = prefixed;
  bool lastWasUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!underscoreMayFollow) return parseError();
      underscoreMayFollow = false;
      lastWasUnderscore = true;
      continue;
    }
    int d = digitValue(c, base);
    if (d < 0) return parseError();
    // Past 2^64-1 nothing that follows can make the text valid in range.
    if (magnitude > (maxMagnitude - static_cast<std::uint64_t>(d)) / static_cast<unsigned>(base)) {
      return rangeError();
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<std::uint64_t>(d);
    anyDigit = true;
    underscoreMayFollow = true;
    lastWasUnderscore = false;
  }
  if (!anyDigit || lastWasUnderscore) return parseError();

  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > maxPositive + 1) return rangeError();
    // Negate in unsigned arithmetic so the minimum value does not overflow.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude > maxPositive) return rangeError();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace flags
