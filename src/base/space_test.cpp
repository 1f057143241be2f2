#include "base/space.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, EachWhiteSpaceCharacterIsTrimmedFromBothEnds) {
  const char* spaces[] = {"\t",           "\n",           "\v",
                          "\f",           "\r",           " ",
                          "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                          "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a",
                          "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                          "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* s : spaces) {
    const std::string text = std::string(s) + "active" + s + s;
    EXPECT_EQ(trimSpace(text), "active") << text;
  }
}

TEST(TrimSpace, StopsAtOtherCharactersAndAtMalformedBytes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // zero width space is not white space
      {"\x85"
       "a\xa0",
       "\x85"
       "a\xa0"},  // lone continuation bytes stay
      {" \xff active \xff ", "\xff active \xff"},
      {"\xc2 a", "\xc2 a"},          // truncated lead byte stops the trim
      {"a \xe3\x80", "a \xe3\x80"},  // truncated U+3000 at the end
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
