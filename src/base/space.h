#pragma once

#include <string_view>

namespace base {

// Whether the code point is white space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t rune) noexcept;

// Removes white space from both ends. Only well-formed encodings count: a byte that is not part of
// a well-formed UTF-8 sequence stops the trim and stays.
std::string_view trimSpace(std::string_view text) noexcept;

}  // namespace base
