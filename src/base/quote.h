#pragma once

#include <string>
#include <string_view>

namespace base {

// The double-quoted form used in option and label errors: backslash before '"' and '\\';
// \a \b \f \n \r \t \v; other control bytes and ill-formed UTF-8 bytes as \xhh; other
// non-printable characters as \uhhhh or \Uhhhhhhhh; printable characters, non-ASCII ones
// included, unchanged.
std::string quote(std::string_view text);

// Whether a code point is printable in that sense: assigned letters, marks, numbers,
// punctuation and symbols (Unicode 14) and the ASCII space; not controls, format characters,
// other spaces, surrogates, private use or unassigned code points.
bool isPrintable(char32_t rune) noexcept;

}  // namespace base
