#pragma once

#include <string>
#include <utility>
#include <vector>

#include "prom/collector.h"

namespace prom {

// A collector for tests that hands in whatever families it was given, consistent or not, as a
// faulty or foreign collector might.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::vector<std::string> names, std::vector<MetricFamily> families)
      : names_(std::move(names)), families_(std::move(families)) {}
  std::vector<std::string> describe() const override { return names_; }
  void collect(FamilyList& out) const override {
    for (const MetricFamily& f : families_) out.add(f.name, f.help, f.type).metrics = f.metrics;
  }

 private:
  std::vector<std::string> names_;
  std::vector<MetricFamily> families_;
};

}  // namespace prom
