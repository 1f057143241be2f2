/*
 * Runs cleanPath over a table of literal inputs and compares each result with the exact expected
 * string.
 */
#include "base/clean_path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPath, Table) {
  // In "a/b/../../.." the first two ".." remove b and a; the third finds nothing left to remove,
  // so ".." remains.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../../b", "../../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"./systemctl", "systemctl"},
      {"/usr//bin/./systemctl", "/usr/bin/systemctl"},
      {"..a/.b/...", "..a/.b/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

}  // namespace
}  // namespace base
