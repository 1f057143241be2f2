#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prom {

// The gathered data model: what one scrape sees. Plain values, built per gather.
enum class MetricType { counter, gauge, summary, untyped, histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Metric {
  std::vector<LabelPair> labels;  // in the family's label-name order
  double value = 0;               // counter, gauge, untyped
  // Summary only.
  std::uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Quantile> quantiles;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::untyped;
  std::vector<Metric> metrics;
};

}  // namespace prom
