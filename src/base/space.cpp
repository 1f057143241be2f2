/*
 * Trims by decoding characters inward from each end until one is not white space or not
 * well-formed.
 */
#include "base/space.h"

#include "base/utf8.h"

namespace base {

bool isSpace(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = decodeRune(text, begin);
    if (!r.valid || !isSpace(r.value)) break;
    begin += r.width;
  }
  std::size_t end = text.size();
  // Stopping at begin covers a text of white space only: for " \t\n" begin is already 3, so
  // nothing is decoded backwards and the result is empty.
  while (end > begin) {
    const Rune r = decodeLastRune(text, end);
    if (!r.valid || !isSpace(r.value)) break;
    end -= r.width;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
