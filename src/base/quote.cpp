/*
 * Turns arbitrary bytes into a double-quoted, printable form. quote walks the text one decoded
 * character at a time and chooses a byte escape, a backslash, an unchanged copy or a named or
 * numeric escape, testing in that order. isPrintable settles whether a character is copied, by a
 * binary search in a static table.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/utf8.h"

namespace base {
namespace {

// Letters, marks, numbers, punctuation and symbols above U+00A0; the rest there (separators,
// format characters, surrogates, private use, unassigned code points) is not printable.
constexpr std::pair<char32_t, char32_t> kPrintable[] = {
#include "base/printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  // Highest digit first: with two digits the shifts are 4 and 0, so 0x1b gives '1', then 'b'.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

bool isPrintable(char32_t r) noexcept {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  // Finds the first range that starts after r, so only the one before it can hold r. This needs
  // ranges sorted by start and not overlapping; a code point below them all has no predecessor,
  // hence the begin test.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const auto& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->second;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text, i);
    // The escape takes text[i], not r.value, which is U+FFFD for every bad byte and would hide
    // which one it was.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(text.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
