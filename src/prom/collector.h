#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "prom/family.h"

namespace prom {

// Something a registry gathers. collect() may be called from several scrape threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector yields; fixed for its lifetime. Registration checks
  // them against the names already registered.
  virtual std::vector<std::string> describe() const = 0;
  // Appends the families as they are now (a family may be appended with no metrics).
  virtual void collect(std::vector<MetricFamily>& out) const = 0;
  // Why this collector cannot be registered (e.g. it was made with an invalid metric or label
  // name); registration returns this error.
  virtual base::Result<void> check() const { return {}; }
  // Whether every sample it collects already has valid, distinct label names and UTF-8 label
  // values, checked when its series were made; gathering then does not check them again.
  virtual bool labelsChecked() const { return false; }
};

}  // namespace prom
