#include "base/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Empty pieces count: a service list ",a," names three services, and PATH's empty entries mean
// the working directory.
TEST(Split, Pieces) {
  const struct {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {",", {"", ""}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"redis, mysqld", {"redis", " mysqld"}},
      {std::string_view("a\0,b", 4), {std::string("a\0", 2), "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const std::string_view piece : Split(c.text, ',')) got.emplace_back(piece);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
