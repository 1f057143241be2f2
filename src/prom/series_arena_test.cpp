#include "prom/series_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prom {
namespace {

// Label sets of every size read back as made, in blocks as they fill, with their pairs aligned
// and no view null; and they stay readable once the arena's owner is gone, as a gathered family
// keeps them.
TEST(SeriesArena, LabelSetsReadBackAsMadeAndOutliveTheirOwner) {
  const std::vector<std::string> names{"service", "", "a_longer_label_name"};
  const std::vector<std::string> values{"", "x", std::string(200, 'v'), std::string(70'000, 'w')};
  std::vector<Labels> made;
  std::vector<std::vector<std::string>> want;
  {
    auto arena = SeriesArena::create(names);
    for (int round = 0; round < 300; ++round) {
      for (const std::string& value : values) {
        const std::vector<std::string> set{value + std::to_string(round), value, "."};
        const std::vector<std::string_view> views(set.begin(), set.end());
        made.push_back(arena->labels(views));
        want.push_back(set);
      }
    }
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Labels& l = made[i];
    ASSERT_EQ(l.size(), names.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(l.begin()) % alignof(LabelPair), 0u);
    for (std::size_t j = 0; j < names.size(); ++j) {
      EXPECT_EQ(l[j].name, names[j]);
      EXPECT_EQ(l[j].value, want[i][j]) << "set " << i << " label " << j;
      // Encoders copy from every view; a copy from null is undefined even when empty.
      EXPECT_NE(l[j].name.data(), nullptr);
      EXPECT_NE(l[j].value.data(), nullptr);
    }
  }
}

}  // namespace
}  // namespace prom
