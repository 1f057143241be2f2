#include "prom/registry.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "prom/consistency.h"
#include "prom/names.h"

namespace prom {

base::Result<void> Registry::registerCollector(std::shared_ptr<const Collector> collector) {
  if (auto valid = collector->check(); !valid) return valid.error();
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
  std::vector<MetricFamily> collected;
  std::vector<bool> checked;  // per collected family: its collector vouches for its series
  for (const auto& c : collectors) {
    c->collect(collected);
    checked.resize(collected.size(), c->seriesChecked());
  }

  Gathered g;
  std::vector<bool> inOrder;  // per gathered family: from one vouching collector only
  std::unordered_map<std::string_view, std::size_t> byName;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    MetricFamily& f = collected[i];
    if (f.metrics.empty()) continue;
    auto [it, fresh] = byName.try_emplace(f.name, g.families.size());
    if (fresh) {
      MetricFamily& merged = g.families.emplace_back();
      merged.name = f.name;
      merged.help = std::move(f.help);
      merged.type = f.type;
      merged.metrics.reserve(f.metrics.size());
      inOrder.push_back(checked[i]);
    } else {
      inOrder[it->second] = false;
    }
    MetricFamily& merged = g.families[it->second];
    const bool nameValid = validMetricName(merged.name);
    for (auto& m : f.metrics) {
      std::optional<base::Error> bad;
      if (!nameValid || !checked[i]) bad = checkSample(merged.name, nameValid, m);
      if (bad) {
        g.errors.push_back(std::move(*bad));
      } else if (!fresh && f.help != merged.help) {
        g.errors.push_back(helpMismatch(merged.name, m, f.help, merged.help));
      } else if (f.type != merged.type) {
        g.errors.push_back(typeMismatch(merged.name, m, f.type, merged.type));
      } else {
        merged.metrics.push_back(std::move(m));
      }
    }
  }
  // byName holds views of names in `collected`; it is not used past this point.
  for (std::size_t k = 0; k < g.families.size(); ++k) {
    if (!inOrder[k]) sortAndDropDuplicates(g.families[k], g.errors);
  }
  std::erase_if(g.families, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(g.families.begin(), g.families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return g;
}

}  // namespace prom
