#pragma once

#include <bit>
#include <cstdint>

namespace prom {

// Bit for bit: NaN is NaN, and -0 is not 0. The encodings tell such values apart, so a write is
// a change unless it leaves the very same bits.
constexpr bool sameBits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace prom
