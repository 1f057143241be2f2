#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapeClasses) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xef\xbf\xb0", R"("\ufff0")"},               // unassigned
      {"\xf3\xa0\x82\x80", R"("\U000e0080")"},       // unassigned, past the tag characters
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag, a format character
      {"\xd8\x80", R"("\u0600")"},                   // Arabic number sign, a format character
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xb7\x90", R"("\ufdd0")"},               // non-character
      {"\xcd\xb7\xcd\xba", "\"\xcd\xb7\xcd\xba\""},  // around the gap: assigned letters
      {"\xc2\xa1\xc2\xad\xc2\xae", "\"\xc2\xa1\\u00ad\xc2\xae\""},  // soft hyphen between
      {"\xf0\x9f\xab\xa0", "\"\xf0\x9f\xab\xa0\""},  // U+1FAE0, a symbol since Unicode 14
      {"服务 é ✓ 😀", R"("服务 é ✓ 😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
