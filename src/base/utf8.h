#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One decoded character. An ill-formed sequence decodes as valid=false with width 1, so that a
// scan resumes at the next byte.
struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};

// Decodes the character that starts at text[pos]; pos < text.size().
Rune decodeRune(std::string_view text, std::size_t pos) noexcept;
// Decodes the character that ends just before text[end]; 0 < end <= text.size().
Rune decodeLastRune(std::string_view text, std::size_t end) noexcept;

// Whether every byte of text belongs to a well-formed UTF-8 sequence (no surrogates, no
// overlong forms, nothing above U+10FFFF).
bool validUtf8(std::string_view text) noexcept;

// Appends the UTF-8 encoding of a valid code point.
void appendRune(std::string& out, char32_t rune);

}  // namespace base
