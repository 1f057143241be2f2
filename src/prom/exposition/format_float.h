#pragma once

#include <cstddef>
#include <string>

namespace prom {

// Longest text appendFloat can produce ("-2.2250738585072014e-308" is 24 bytes).
inline constexpr std::size_t maxFloatText = 32;

// The number form of the text format: "1", "0", "-1", "NaN", "+Inf", "-Inf", otherwise the
// shortest decimal that reads back to the same double, in exponent form ("1e-05",
// "1.76583321e+09") when the decimal exponent is below -4 or at least 6, else plain ("300",
// "0.25", "123456").
std::string formatFloat(double v);
void appendFloat(std::string& out, double v);
// Writes into buf (at least maxFloatText bytes) and returns the length.
std::size_t formatFloat(double v, char* buf) noexcept;

}  // namespace prom
