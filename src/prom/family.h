#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

// The gathered data model: what one scrape sees. Plain values, built per gather.
enum class MetricType { counter, gauge, summary, untyped, histogram };

// The type's name as the text format and error texts write it ("counter", "gauge", ...).
constexpr std::string_view typeName(MetricType t) noexcept {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::summary:
      return "summary";
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

struct LabelPair {
  std::string name;
  std::string value;
};

// The label pairs of one series, in the family's label-name order. Immutable and shared: a
// collector makes them once per series, and every gather refers to them instead of copying
// strings, as a scrape of a thousand series would otherwise allocate thousands of times.
class Labels {
 public:
  Labels() = default;
  Labels(std::vector<LabelPair> pairs)  // implicit: a vector of pairs is a label set
      : pairs_(pairs.empty() ? nullptr
                             : std::make_shared<const std::vector<LabelPair>>(std::move(pairs))) {}
  Labels(std::initializer_list<LabelPair> pairs) : Labels(std::vector<LabelPair>(pairs)) {}

  std::size_t size() const noexcept { return pairs_ ? pairs_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const LabelPair* begin() const noexcept { return pairs_ ? pairs_->data() : nullptr; }
  const LabelPair* end() const noexcept { return begin() + size(); }
  const LabelPair& operator[](std::size_t i) const noexcept { return (*pairs_)[i]; }

 private:
  std::shared_ptr<const std::vector<LabelPair>> pairs_;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Metric {
  Labels labels;
  double value = 0;  // counter, gauge, untyped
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

// Appends a family of one series, as the standard collectors report each of their figures.
inline void addSingleSeries(std::vector<MetricFamily>& out, const char* name, const char* help,
                            MetricType type, double value, Labels labels = {}) {
  MetricFamily& f = out.emplace_back();
  f.name = name;
  f.help = help;
  f.type = type;
  Metric& m = f.metrics.emplace_back();
  m.value = value;
  m.labels = std::move(labels);
}

}  // namespace prom
