#include "prom/standard/single_series.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace prom
