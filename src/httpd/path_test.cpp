/*
 * Checks the three path functions separately, each on literal input and expected output. The
 * cleaning table covers both paths that are returned as they are and paths that must be rewritten.
 */
#include "httpd/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpd {
namespace {

TEST(CleanPathTest, RemovesDoubledSlashesAndDotSegmentsKeepingTheTrailingSlash) {
  struct Case {
    std::string path;
    std::string clean;
  };
  // Only elements that are exactly "." or ".." are special, so "/..." stays. "/metrics/." loses
  // its slash because its last character is a dot, while "/metrics/./" keeps one.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics", "/metrics"},
      {"/metrics//", "/metrics/"},
      {"/./metrics", "/metrics"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/a/../metrics", "/metrics"},
      {"/a/b/../../metrics/", "/metrics/"},
      {"/..", "/"},
      {"/../..//", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/...", "/..."},
      {"/.a/b.", "/.a/b."},
      {"metrics", "/metrics"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
}

TEST(ParseTargetTest, SplitsAndDecodesOriginAndAbsoluteForms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string rawQuery;
  };
  // "/a%2Fb" shows that an escaped slash becomes an ordinary separator. The row with %00 gives its
  // length, 4, so that the expected text does not end at the NUL.
  const std::vector<Case> cases = {
      {"/metrics", true, "/metrics", ""},
      {"/metrics?x=1&y=%41", true, "/metrics", "x=1&y=%41"},
      {"/metrics?", true, "/metrics", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"/%6D%65trics", true, "/metrics", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"/a%00b", true, std::string("/a\0b", 4), ""},
      {"http://host:9105/metrics?q", true, "/metrics", "q"},
      {"HTTP://host", true, "", ""},
      {"h.t-t+p://host?q", true, "", "q"},
      {"/a%", false, "", ""},
      {"/a%4", false, "", ""},
      {"/a%4g", false, "", ""},
      {"metrics", false, "", ""},
      {"host:9105", false, "", ""},
      {"://host/", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<Target> t = parseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // Rows that must fail have no parts to compare; their path and rawQuery are placeholders.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.target;
  }
}

TEST(EscapePathTest, EscapesWhatAPathMayNotHold) {
  EXPECT_EQ(escapePath("/a-b_c.d~e!$&'()*+,;=:@/"), "/a-b_c.d~e!$&'()*+,;=:@/");
  // The length 12 counts the bytes of the literal, \x01 and \xff being one each.
  EXPECT_EQ(escapePath(std::string("/a b?#%\"<>\x01\xff", 12)), "/a%20b%3F%23%25%22%3C%3E%01%FF");
  // Escaping works on bytes, not characters: each of these two characters is three bytes in UTF-8
  // and becomes three escapes.
  EXPECT_EQ(escapePath("/指标"), "/%E6%8C%87%E6%A0%87");
}

}  // namespace
}  // namespace httpd
