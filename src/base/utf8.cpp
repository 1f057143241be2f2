/*
 * Decodes, checks and encodes UTF-8. decodeRune holds the rules for well-formed sequences;
 * decodeLastRune looks for a possible start and hands it over, and validUtf8 calls it for
 * non-ASCII characters, so the three agree on what is valid. appendRune goes the other way and
 * does not check its code point.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {
namespace {

// U+FFFD can also be decoded from well-formed text, so callers must test valid and not the value.
constexpr Rune kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view text, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char c0 = at(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t width;
  char32_t value;
  // Narrowing the second byte is enough to keep out overlong forms, surrogates and values above
  // U+10FFFF: E0 9F would start a value below U+0800, which fits in two bytes.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2;
    value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3;
    value = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4;
    value = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, C0 and C1 (overlong forms only) and F5 to FF cannot start a sequence.
    return kInvalid;
  }
  // Must come before at(1), because at() does not check bounds.
  if (left < width) return kInvalid;
  const unsigned char c1 = at(1);
  if (c1 < lo || c1 > hi) return kInvalid;
  // Each further byte adds six bits: E6 9C 8D goes 0x6, 0x19C, 0x670D.
  value = (value << 6) | (c1 & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if (!isContinuation(at(i))) return kInvalid;
    value = (value << 6) | (at(i) & 0x3F);
  }
  return {value, width, true};
}

Rune decodeLastRune(std::string_view text, std::size_t end) noexcept {
  const unsigned char last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return {last, 1, true};
  // Walk back over at most three continuation bytes to the start of the sequence.
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(text[start]))) --start;
  const Rune r = decodeRune(text, start);
  // The sequence must also reach end: in E6 9C 8D 80 the walk stops at E6, whose three bytes end
  // one short, so the last byte is reported as bad.
  if (r.valid && start + r.width == end) return r;
  return kInvalid;
}

bool validUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Label values are mostly ASCII: eight bytes at a time while no high bit is set.
    std::uint64_t word;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // A high bit in the word only sends this round to the byte path; the next round tries a
      // whole word again.
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(text, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace base
