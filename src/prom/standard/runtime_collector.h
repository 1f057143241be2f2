#pragma once

#include <memory>
#include <string>
#include <vector>

#include "prom/collector.h"
#include "prom/standard/proc_read.h"

namespace prom {

// The families about our C++ runtime, all under the prefix "cpp_": live tasks (task_counter.h),
// operating-system threads, build information, the memory limit and processors in force, and
// glibc's allocator statistics (mallinfo2). There is no garbage collector, so nothing about one.
// Safe to collect from several threads at once.
class RuntimeCollector : public Collector {
 public:
  struct Options {
    // Where the unified cgroup hierarchy is mounted, and the file naming our group in it.
    std::string cgroupRoot = "/sys/fs/cgroup";
    std::string cgroupFile = "/proc/self/cgroup";
    // Tests point cgroupRoot at a fixture tree, which is not a cgroup file system.
    bool requireCgroupFs = true;
  };

  RuntimeCollector();
  explicit RuntimeCollector(Options options);
  ~RuntimeCollector() override;

  std::vector<std::string> describe() const override;
  void collect(FamilyList& out) const override;
  // Fixed names, single series of fixed labels.
  bool seriesChecked() const override { return true; }

  // The program version the build-information family carries.
  static const char* version() noexcept;

 private:
  struct State;

  const Options options_;
  // Whether memory.max is looked for: where the unified cgroup hierarchy is mounted, decided
  // once, at construction. Hosts with the v1 or hybrid layout have none there.
  const bool cgroups_;
  // The kept sources and the figures, with the one lock a collect holds.
  std::unique_ptr<State> state_;
};

}  // namespace prom
