/*
 * Checks the text encoder by building whole families in memory and comparing the complete output
 * byte for byte. The two small helpers build a metric and encode a family into an empty string;
 * one table then covers the metric types used, escaping, number formats and the longest lines.
 * Since the encoder writes into room measured beforehand and cuts it to length, an exact
 * comparison also shows stray bytes left at the end.
 */
#include "prom/exposition/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace prom {
namespace {

Metric sample(std::vector<LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

std::string text(const MetricFamily& f) {
  std::string out;
  encodeText(f, out);
  return out;
}

TEST(TextFormat, WholeFamilies) {
  MetricFamily status{"systemd_service_status",
                      "systemd 服务状态 (1=运行, 0=停止)",
                      MetricType::gauge,
                      {sample({{"service", "mysqld"}}, 1), sample({{"service", "redis"}}, 0)}};
  // Large values take the exponent form with only the digits they need: 1765833210 is written as
  // 1.76583321e+09.
  MetricFamily lastChange{"systemd_service_last_change",
                          "systemd 服务上次状态变更为 active 的 Unix 时间戳",
                          MetricType::gauge,
                          {sample({{"service", "mysqld"}}, 1765833210)}};
  MetricFamily scrapes{"promhttp_metric_handler_requests_total",
                       "Total number of scrapes by HTTP status code.",
                       MetricType::counter,
                       {sample({{"code", "200"}}, 3), sample({{"code", "500"}}, 0)}};
  // An empty help text still leaves the space after the name in the HELP line, and a metric
  // without labels gets no braces.
  MetricFamily untyped{"plain", "", MetricType::untyped, {sample({}, 0.25)}};
  // Each quantile pair is the quantile, then its value. The count is an integer but goes through
  // the same float format, so 4000000 becomes 4e+06.
  Metric pauses;
  pauses.labels = {{"pool", "a"}};
  pauses.quantiles = {{0, 0.0001}, {0.5, 0.002}, {1, 0.5}};
  pauses.sampleSum = 12.5;
  pauses.sampleCount = 4000000;
  // Without labels of its own, the quantile is the only label, while the _sum and _count lines
  // have no braces at all.
  Metric bare;
  bare.quantiles = {{0.25, NAN}};
  MetricFamily summary{"pause_seconds", "Pauses.", MetricType::summary, {pauses, bare}};
  MetricFamily escapes{"escapes",
                       "back\\slash\nnew \"quote\"",
                       MetricType::gauge,
                       {sample({{"a", "x\\y\nz\"w\""}, {"b", "服务"}}, -1)}};
  // The longest lines each part can make: every character escaped, the longest numbers.
  Metric widest;
  // All three characters of each value need a backslash, so each value grows from 3 to 6. Apart
  // from its two numbers the quantile line then takes 38 characters of the 39 reserved; the spare
  // one is the comma that the first label does not need.
  widest.labels = {{"a", "\\\n\""}, {"b", "\"\"\\"}};
  // Both numbers take 24 characters, the sign and a three-digit exponent included.
  widest.quantiles = {{-2.2250738585072014e-308, -1.7976931348623157e+308}};
  // The smallest magnitude a double can hold. It is written as -5e-324, the shortest text that
  // reads back as the same value.
  widest.sampleSum = -4.9406564584124654e-324;
  // With each help character escaped, the head fills its reserved room exactly: 2 for the name, 6
  // for the help, 7 for the type and 18 for the fixed parts make 33.
  MetricFamily widestSummary{"w", "\\\n\\", MetricType::summary, {widest}};

  // The table refers to the families above instead of copying them, so they must stay alive until
  // the loop ends.
  const struct {
    const MetricFamily& family;
    const char* want;
  } cases[] = {
      {status,
       "# HELP systemd_service_status systemd 服务状态 (1=运行, 0=停止)\n"
       "# TYPE systemd_service_status gauge\n"
       "systemd_service_status{service=\"mysqld\"} 1\n"
       "systemd_service_status{service=\"redis\"} 0\n"},
      {lastChange,
       "# HELP systemd_service_last_change systemd 服务上次状态变更为 active 的 Unix 时间戳\n"
       "# TYPE systemd_service_last_change gauge\n"
       "systemd_service_last_change{service=\"mysqld\"} 1.76583321e+09\n"},
      {scrapes,
       "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status "
       "code.\n"
       "# TYPE promhttp_metric_handler_requests_total counter\n"
       "promhttp_metric_handler_requests_total{code=\"200\"} 3\n"
       "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"},
      {untyped,
       "# HELP plain \n"
       "# TYPE plain untyped\n"
       "plain 0.25\n"},
      {summary,
       "# HELP pause_seconds Pauses.\n"
       "# TYPE pause_seconds summary\n"
       "pause_seconds{pool=\"a\",quantile=\"0\"} 0.0001\n"
       "pause_seconds{pool=\"a\",quantile=\"0.5\"} 0.002\n"
       "pause_seconds{pool=\"a\",quantile=\"1\"} 0.5\n"
       "pause_seconds_sum{pool=\"a\"} 12.5\n"
       "pause_seconds_count{pool=\"a\"} 4e+06\n"
       "pause_seconds{quantile=\"0.25\"} NaN\n"
       "pause_seconds_sum 0\n"
       "pause_seconds_count 0\n"},
      // Help escapes backslash and line feed only; label values also the double quote.
      {escapes,
       "# HELP escapes back\\\\slash\\nnew \"quote\"\n"
       "# TYPE escapes gauge\n"
       "escapes{a=\"x\\\\y\\nz\\\"w\\\"\",b=\"服务\"} -1\n"},
      {widestSummary,
       "# HELP w \\\\\\n\\\\\n"
       "# TYPE w summary\n"
       "w{a=\"\\\\\\n\\\"\",b=\"\\\"\\\"\\\\\",quantile=\"-2.2250738585072014e-308\"} "
       "-1.7976931348623157e+308\n"
       "w_sum{a=\"\\\\\\n\\\"\",b=\"\\\"\\\"\\\\\"} -5e-324\n"
       "w_count{a=\"\\\\\\n\\\"\",b=\"\\\"\\\"\\\\\"} 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.family), c.want) << c.family.name;
}

}  // namespace
}  // namespace prom
