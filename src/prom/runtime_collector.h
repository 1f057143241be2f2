#pragma once

#include <string>
#include <vector>

#include "prom/collector.h"
#include "prom/proc_read.h"

namespace prom {

// The families about our C++ runtime, all under the prefix "cpp_": live tasks (task_counter.h),
// operating-system threads, build information, the memory limit and processors in force, and
// glibc's allocator statistics (mallinfo2). There is no garbage collector, so nothing about one.
// Safe to collect from several threads at once.
class RuntimeCollector : public Collector {
 public:
  RuntimeCollector();

  std::vector<std::string> describe() const override;
  void collect(std::vector<MetricFamily>& out) const override;

  // The program version the build-information family carries.
  static const char* version() noexcept;

 private:
  // Whether the unified cgroup hierarchy is mounted in its place; decided once, at construction.
  const bool unifiedCgroups_;
  // Kept open between scrapes (see KeptDescriptor), from construction on.
  mutable KeptDir task_;
  mutable KeptFile status_, cgroup_, memoryMax_;
};

}  // namespace prom
