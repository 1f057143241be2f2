#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "prom/standard/proc_read.h"

namespace prom {

// The standard process families of this process, read from the proc file system at each collect.
// A source that cannot be read or parsed leaves out only its own families. Safe to collect from
// several threads at once.
class ProcessCollector : public Collector {
 public:
  struct Options {
    std::string procRoot = "/proc";
    // Tests point procRoot at a fixture tree, which is not a proc file system.
    bool requireProcFs = true;
  };

  ProcessCollector();
  explicit ProcessCollector(Options options);
  ~ProcessCollector() override;

  std::vector<std::string> describe() const override;
  void collect(FamilyList& out) const override;
  // Fixed names, single series of fixed labels.
  bool seriesChecked() const override { return true; }

 private:
  struct State;

  std::string root_;
  bool procFs_;  // root_ is a proc file system; decided once, at construction
  bool usable_;  // likewise
  long pageSize_;
  std::string statPath_, systemStatPath_, fdPath_, limitsPath_, netstatPath_;
  // The kept sources, the parsers and the figures, with the one lock a collect holds.
  std::unique_ptr<State> state_;
};

}  // namespace prom
