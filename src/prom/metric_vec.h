#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "prom/collector.h"
#include "prom/counter.h"
#include "prom/gauge.h"
#include "prom/series_arena.h"

namespace prom {

// A family of values of one kind (Gauge or Counter) with fixed label names; one series per
// combination of label values, created on first use and never removed, so a returned pointer stays
// valid for the life of the vec and callers may keep it. A vec without label names has its single
// series from the start. Safe to use from several threads at once: values are atomic, the series
// map is locked only to look up, create or collect series.
template <class Value>
class MetricVec : public Collector {
 public:
  // Fails when the metric name or a label name is not valid, a label name is reserved, or one
  // is given twice.
  static base::Result<std::shared_ptr<MetricVec>> create(std::string name, std::string help,
                                                         std::vector<std::string> labelNames);

  // The series for these label values, one per label name, in the same order. Fails when the
  // count differs or a value is not valid UTF-8.
  base::Result<Value*> withLabelValues(const std::vector<std::string_view>& values);

  const std::string& name() const noexcept { return name_; }

  std::vector<std::string> describe() const override { return {name_}; }
  void collect(FamilyList& out) const override;
  // Names at creation, values per series; the series map keeps them distinct and in order.
  bool seriesChecked() const override { return true; }

 private:
  // By label values, lexicographic in byte order (the names are the same for every series); lets
  // a lookup by string_views avoid building the key.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept;
  };

  MetricVec(std::string name, std::string help, std::vector<std::string> labelNames);

  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  // Counts every write to a series and every series made: the version of the family's stamp,
  // whose source is the count itself (held as such here, so a gather converts nothing).
  const std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  const std::shared_ptr<const void> stampSource_ = changes_;
  mutable base::SharedMutex mu_;
  // Where the series and their label sets are made; before the map, which it outlives.
  const std::shared_ptr<SeriesArena> arena_ GUARDED_BY(mu_);
  // Keyed by the series' label pairs, which each gather shares.
  std::map<Labels, Value, KeyLess, SeriesAllocator<std::pair<const Labels, Value>>> series_
      GUARDED_BY(mu_);
};

extern template class MetricVec<Gauge>;
extern template class MetricVec<Counter>;

using GaugeVec = MetricVec<Gauge>;
using CounterVec = MetricVec<Counter>;

}  // namespace prom
