#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "prom/collector.h"
#include "prom/family.h"

namespace prom {

// The collectors a scrape gathers. Safe to call from several threads at once.
class Registry {
 public:
  // Fails, registering nothing, when one of the collector's family names is already registered
  // or given twice: "duplicate metrics collector registration attempted".
  base::Result<void> registerCollector(std::shared_ptr<const Collector> collector);

  struct Gathered {
    std::vector<MetricFamily> families;  // by name in byte order; none without series
    std::vector<base::Error> errors;     // inconsistent samples, left out of families
  };
  // Collects every collector, checks the samples' consistency, merges families of the same name
  // (when help and type agree), sorts the families by name and each family's series by label
  // values, and drops families without series.
  Gathered gather() const;

 private:
  mutable std::atomic<std::size_t> familiesHint_{0};  // families the last gather collected
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;  // guarded by mu_
  std::set<std::string> names_;                               // guarded by mu_
};

}  // namespace prom
