#include "prom/registry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "prom/consistency.h"
#include "prom/names.h"

namespace prom {

base::Result<void> Registry::registerCollector(std::shared_ptr<const Collector> collector) {
  std::vector<std::string> names = collector->describe();
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names_.contains(names[i]) ||
        std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) {
      return base::Error("duplicate metrics collector registration attempted");
    }
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

namespace {

// Sorts a merged family's series and moves each duplicate out, with an error for it.
void sortAndDropDuplicates(MetricFamily& f, std::vector<base::Error>& errors) {
  auto& ms = f.metrics;
  // Collectors usually hand in their series sorted and distinct; checking for that is cheaper
  // than sorting, and strictly ascending series have no duplicate.
  const auto notAscending = [](const Metric& a, const Metric& b) { return !seriesLess(a, b); };
  if (std::adjacent_find(ms.begin(), ms.end(), notAscending) == ms.end()) return;
  std::stable_sort(ms.begin(), ms.end(), seriesLess);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (kept > 0 && sameSeries(ms[kept - 1], ms[i])) {
      errors.push_back(duplicateSample(f.name, ms[i]));
      continue;
    }
    if (kept != i) ms[kept] = std::move(ms[i]);
    ++kept;
  }
  ms.resize(kept);
}

}  // namespace

Registry::Gathered Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  // Room for as many families as the last gather had, so the list is not moved as it grows.
  std::vector<MetricFamily> collected;
  collected.reserve(familiesHint_.load(std::memory_order_relaxed));
  std::vector<bool> checked;  // per collected family: its collector vouches for its series
  for (const auto& c : collectors) {
    c->collect(collected);
    checked.resize(collected.size(), c->seriesChecked());
  }
  familiesHint_.store(collected.size(), std::memory_order_relaxed);

  // The families with series by name, those of one name in the order collected: each run of one
  // name becomes one family, and the runs come out sorted.
  std::vector<std::uint32_t> order;
  order.reserve(collected.size());
  for (std::uint32_t i = 0; i < collected.size(); ++i) {
    if (!collected[i].metrics.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = collected[a].name.compare(collected[b].name);
    return c < 0 || (c == 0 && a < b);
  });

  Gathered g;
  g.families.reserve(order.size());
  for (std::size_t run = 0; run < order.size();) {
    std::size_t runEnd = run + 1;
    while (runEnd < order.size() && collected[order[runEnd]].name == collected[order[run]].name) {
      ++runEnd;
    }
    MetricFamily& first = collected[order[run]];
    MetricFamily& merged = g.families.emplace_back();
    merged.name = std::move(first.name);
    merged.help = std::move(first.help);
    merged.type = first.type;
    const bool nameValid = validMetricName(merged.name);
    // Series from one vouching collector are valid, distinct and sorted already.
    const bool inOrder = runEnd - run == 1 && checked[order[run]];
    if (inOrder && nameValid) {
      merged.metrics = std::move(first.metrics);
      run = runEnd;
      continue;
    }
    for (std::size_t k = run; k < runEnd; ++k) {
      MetricFamily& f = collected[order[k]];
      const bool isFirst = k == run;
      for (auto& m : f.metrics) {
        std::optional<base::Error> bad;
        if (!nameValid || !checked[order[k]]) bad = checkSample(merged.name, nameValid, m);
        if (bad) {
          g.errors.push_back(std::move(*bad));
        } else if (!isFirst && f.help != merged.help) {
          g.errors.push_back(helpMismatch(merged.name, m, f.help, merged.help));
        } else if (f.type != merged.type) {
          g.errors.push_back(typeMismatch(merged.name, m, f.type, merged.type));
        } else {
          merged.metrics.push_back(std::move(m));
        }
      }
    }
    if (!inOrder) sortAndDropDuplicates(merged, g.errors);
    if (merged.metrics.empty()) g.families.pop_back();
    run = runEnd;
  }
  return g;
}

}  // namespace prom
