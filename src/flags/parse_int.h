#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace flags {

// Reads a signed 64-bit integer in the option syntax: an optional sign, then decimal digits, or
// 0x/0X, 0o/0O, 0b/0B and at least one digit of that base, or 0 and further octal digits.
// Underscores may stand only between two digits or between a prefix and a digit. On failure the
// error text is "parse error" (malformed or empty) or "value out of range"; digits are read left
// to right, and once the magnitude passes 2^64-1 the value is out of range whatever follows.
base::Result<std::int64_t> parseInt64(std::string_view text);

}  // namespace flags
