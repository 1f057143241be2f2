/*
 * Checks a summary through its collected output: quantiles before and after the window overflows,
 * totals that outlive the window, and the error text of each bad setting.
 */
#include "prom/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace prom {
namespace {

Metric collectOne(const Summary& s) {
  std::vector<MetricFamily> fams;
  s.collect(fams);
  EXPECT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].type, MetricType::summary);
  return fams[0].metrics.at(0);
}

TEST(Summary, QuantilesOverTheWindow) {
  // The quantiles are passed out of order because the output is expected in ascending order.
  Summary s("pause_seconds", "help", {1, 0, 0.5, 0.25}, 4);
  Metric empty = collectOne(s);
  ASSERT_EQ(empty.quantiles.size(), 4u);
  EXPECT_TRUE(std::isnan(empty.quantiles[0].value));
  EXPECT_EQ(empty.sampleCount, 0u);

  // 100 and 1 fall out of the window of four; count and sum keep every observation.
  for (double v : {100.0, 1.0, 5.0, 2.0, 4.0, 3.0}) s.observe(v);
  Metric m = collectOne(s);
  EXPECT_EQ(m.sampleCount, 6u);
  // 100 + 1 + 5 + 2 + 4 + 3, including the two values that have left the window.
  EXPECT_EQ(m.sampleSum, 115);
  std::vector<std::pair<double, double>> got;
  for (const auto& q : m.quantiles) got.emplace_back(q.quantile, q.value);
  // The window sorts to 2, 3, 4, 5. Ranks are q times 4 rounded up: 0.25 gives 1, 0.5 gives 2 and
  // 1 gives 4, while 0 falls back to the first value.
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{0, 2}, {0.25, 2}, {0.5, 3}, {1, 5}}));
}

TEST(Summary, InvalidSettings) {
  // A summary holds a mutex and cannot be copied or moved, so each one is built in place from its
  // braces.
  const struct {
    Summary s;
    const char* want;
  } cases[] = {
      {{"bad name", "", {0.5}}, "metric name \"bad name\" is not valid"},
      {{"ok", "", {1.5}}, "summary \"ok\" has a quantile outside [0, 1]"},
      {{"ok", "", {NAN}}, "summary \"ok\" has a quantile outside [0, 1]"},
      {{"ok", "", {0.5}, 0}, "summary \"ok\" needs a window of at least one"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.s.check().ok()) << c.want;
    EXPECT_EQ(c.s.check().error().text(), c.want);
    std::vector<MetricFamily> fams;
    c.s.collect(fams);
    EXPECT_TRUE(fams.empty());
  }
}

}  // namespace
}  // namespace prom
