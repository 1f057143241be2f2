#include "prom/standard/single_series.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace prom {
namespace {

// A figure added again with the value it had stays in its place as it was (a mark put into it
// stays); any other value, down to the bits, fills the place anew.
TEST(SingleSeries, AFamilyIsKeptWhileItsValueStaysBitForBit) {
  const SingleSeries figure("up_things", "Things that are up.", MetricType::gauge,
                            Labels{{"k", "v"}});
  constexpr double kMark = -12345;
  FamilyList list;
  const struct {
    const char* what;
    double value;
    bool kept;
  } steps[] = {
      {"first", 0, false},      {"the same", 0, true},       {"-0", -0.0, false},
      {"another", 2, false},    {"the same again", 2, true}, {"NaN", NAN, false},
      {"NaN again", NAN, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!list.empty()) list[0].metrics[0].value = kMark;
    list.clear();
    figure.add(list, step.value);
    ASSERT_EQ(list.size(), 1u);
    const MetricFamily& f = list[0];
    EXPECT_EQ(f.name, "up_things");
    EXPECT_EQ(f.type, MetricType::gauge);
    ASSERT_EQ(f.metrics.size(), 1u);
    EXPECT_EQ(f.metrics[0].labels[0].value, "v");
    EXPECT_EQ(f.metrics[0].value == kMark, step.kept);
  }
}

// An unchanged figure is kept only at a place its own family filled: two figures of one value
// and one count of changes, their places swapped, each fill the other's place anew.
TEST(SingleSeries, AnUnchangedFigureIsKeptOnlyWhereItsOwnFamilyStands) {
  const SingleSeries a("a_things", "A.", MetricType::gauge);
  const SingleSeries b("b_things", "B.", MetricType::gauge);
  FamilyList list;
  for (const bool swapped : {false, false, true, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "in order");
    list.clear();
    for (const SingleSeries* s : swapped ? std::array{&b, &a} : std::array{&a, &b}) s->add(list, 7);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, swapped ? "b_things" : "a_things");
    EXPECT_EQ(list[1].name, swapped ? "a_things" : "b_things");
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(list[i].metrics.size(), 1u);
      EXPECT_EQ(list[i].metrics[0].value, 7);
    }
  }
}

}  // namespace
}  // namespace prom
