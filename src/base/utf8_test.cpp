/*
 * Checks validUtf8 at the edges of the valid ranges, decoding from the end of a text, and encoding
 * followed by decoding.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The longer cases steer validUtf8 between its word and byte paths: "seven..服务" has seven ASCII
// bytes, so its first word already holds a high bit, while "0123456789abcdef" passes as two words
// before the surrogate is met.
TEST(Utf8, Validity) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"ünïcødé 服务 😀", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xa0\x80", false},      // U+D800
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xc1\xbf", false},          // overlong
      {"\x80", false},
      {"\xe6\x9c", false},  // truncated
      {"a\xffz", false},
      // Past the first eight bytes, and sequences across an eight-byte boundary.
      {"sixteen ascii ok", true},
      {"seven..服务", true},
      {"eight...\xff", false},
      {"seven..\xe6\x9c", false},
      {"0123456789abcdef\xed\xa0\x80xyz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.valid) << c.in;
}

TEST(Utf8, DecodeLastRuneFindsTheStartOrReportsOneBadByte) {
  const std::string s = "a服";
  const Rune r = decodeLastRune(s, s.size());
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.value, U'服');
  EXPECT_EQ(r.width, 3u);

  // The walk back from 0x9C reaches 'a', whose single byte does not end at the end of the text.
  const std::string bad = "a\x9c";
  EXPECT_FALSE(decodeLastRune(bad, bad.size()).valid);
  EXPECT_EQ(decodeLastRune(bad, bad.size()).width, 1u);
}

TEST(Utf8, AppendRuneRoundTrips) {
  // One code point for each encoded length from one to four bytes.
  for (char32_t r : {U'a', U'\u00e9', U'\u670d', U'\U0001F600'}) {
    std::string out;
    appendRune(out, r);
    const Rune back = decodeRune(out, 0);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.width, out.size());
  }
}

}  // namespace
}  // namespace base
