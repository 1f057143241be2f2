#include "prom/registry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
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

// What the collectors handed in, before merging: families in collection order, and for each
// whether its collector vouches for its series (valid, distinct, sorted).
struct Collected {
  std::vector<MetricFamily> families;
  std::vector<bool> checked;
};

// The indexes of the families with series, by name; those of one name stay in the order
// collected, so each run of one name merges in that order.
std::vector<std::uint32_t> orderByName(const std::vector<MetricFamily>& families) {
  std::vector<std::uint32_t> order;
  order.reserve(families.size());
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    if (!families[i].metrics.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = families[a].name.compare(families[b].name);
    return c < 0 || (c == 0 && a < b);
  });
  return order;
}

// Merges the families of one name (indexes into collected, in collection order) into one family
// of g, checking what no collector vouched for; a family left without series is dropped.
void mergeRun(Collected& collected, std::span<const std::uint32_t> run, Registry::Gathered& g) {
  MetricFamily& first = collected.families[run.front()];
  MetricFamily& merged = g.families.emplace_back();
  merged.name = std::move(first.name);
  merged.help = std::move(first.help);
  merged.type = first.type;
  const bool nameValid = validMetricName(merged.name);
  // Series from one vouching collector are valid, distinct and sorted already: taken whole.
  const bool inOrder = run.size() == 1 && collected.checked[run.front()];
  if (inOrder && nameValid) {
    merged.metrics = std::move(first.metrics);
    return;
  }
  for (const std::uint32_t index : run) {
    MetricFamily& f = collected.families[index];
    const bool isFirst = index == run.front();
    for (auto& m : f.metrics) {
      std::optional<base::Error> bad;
      if (!nameValid || !collected.checked[index]) bad = checkSample(merged.name, nameValid, m);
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
}

}  // namespace

// Collect from every collector, order the families by name, merge each run of one name.
Registry::Gathered Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  Collected collected;
  // Room for as many families as the last gather had, so the list is not moved as it grows.
  collected.families.reserve(familiesHint_.load(std::memory_order_relaxed));
  for (const auto& c : collectors) {
    c->collect(collected.families);
    collected.checked.resize(collected.families.size(), c->seriesChecked());
  }
  familiesHint_.store(collected.families.size(), std::memory_order_relaxed);

  const std::vector<std::uint32_t> order = orderByName(collected.families);
  Gathered g;
  g.families.reserve(order.size());
  for (auto run = order.begin(); run != order.end();) {
    const std::string& name = collected.families[*run].name;
    const auto end = std::find_if(
        run + 1, order.end(), [&](std::uint32_t i) { return collected.families[i].name != name; });
    mergeRun(collected, {run, end}, g);
    run = end;
  }
  return g;
}

}  // namespace prom
