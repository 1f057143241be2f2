#pragma once

#include <string>
#include <vector>

#include "prom/family.h"

namespace prom {

// Something a registry gathers. collect() may be called from several scrape threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector yields; fixed for its lifetime. Registration checks
  // them against the names already registered.
  virtual std::vector<std::string> describe() const = 0;
  // Appends the families as they are now with out.add() (a family may have no metrics).
  virtual void collect(FamilyList& out) const = 0;
  // Whether its families come checked, as made sure when they were defined: valid metric names,
  // valid and distinct label names, UTF-8 label values, and within each family distinct series
  // in series order. Gathering then checks none of that again (help texts and types it still
  // compares when families of one name meet).
  virtual bool seriesChecked() const { return false; }
};

}  // namespace prom
