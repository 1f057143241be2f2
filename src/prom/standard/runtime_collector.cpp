/*
 * Reports figures about the running program: tasks, threads, version, memory limit, processors and
 * the allocator's statistics. A collect takes the one lock in State, reads each source through the
 * files and directory kept there, and adds the results to the output through the fixed series in
 * Figures. The helper functions return no value when their source gives none, and collect then
 * leaves out the family or, for the memory limit, falls back on the other source. The constructor
 * runs one collect itself, so the sources are opened before the first scrape.
 */
#include "prom/standard/runtime_collector.h"

#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/space.h"
#include "prom/standard/proc_read.h"
#include "prom/standard/single_series.h"
#include "prom/standard/task_counter.h"

#ifndef UNITPULSE_VERSION
// Must be a string literal or similar, since version() returns it as a const char*.
#define UNITPULSE_VERSION "unknown"
#endif

namespace prom {
namespace {

// With 4 threads the directory has 6 links, and 6 - 2 = 4. Requiring more than 2 keeps the
// unsigned subtraction from wrapping and sends other link counts to the status file.
std::optional<double> threadCount(ProcDir& task, ProcFile& file) {
  // The link count of the task directory is 2 plus the number of threads: one fstat instead of
  // the kernel writing the whole status text. Should a kernel not say so, the status file does.
  if (auto st = task.status("/proc/self/task"); st && st->st_nlink > 2) {
    return static_cast<double>(st->st_nlink - 2);
  }
  return file.read("/proc/self/status", [](std::string_view text) -> std::optional<double> {
    // The leading newline ties the match to the start of a line.
    constexpr std::string_view key = "\nThreads:";
    auto pos = text.find(key);
    if (pos == std::string_view::npos) return std::nullopt;
    text.remove_prefix(pos + key.size());
    // If no newline follows, find returns npos and substr takes the rest of the text.
    auto v = parseUint(base::trimSpace(text.substr(0, text.find('\n'))));
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  });
}

// cgroup v2: the line "0::/path" of the cgroup file names the group; "max" means no limit.
std::optional<double> cgroupMemoryMax(const RuntimeCollector::Options& options,
                                      ProcFile& cgroupFile, ProcFile& maxFile) {
  auto path = cgroupFile.read(options.cgroupFile, [&](std::string_view text) {
    // On hybrid v1/v2 hosts the unified line need not come first.
    std::size_t at = text.starts_with("0::") ? 0 : text.find("\n0::");
    if (at == std::string_view::npos) return std::optional<std::string>();
    // The search stops at the newline before "0::". Stepping over it lets the next line drop three
    // characters in either case: in "1:cpu:/\n0::/a" the match is at 7, at becomes 8, and "/a"
    // remains after removing 11.
    if (at > 0) ++at;
    text.remove_prefix(at + 3);
    std::string_view group = base::trimSpace(text.substr(0, text.find('\n')));
    if (!group.starts_with('/')) return std::optional<std::string>();
    // The root group adds nothing to the path, which avoids a double slash; a group "/a/b" gives
    // cgroupRoot + "/a/b/memory.max".
    if (group == "/") group = {};
    return std::optional<std::string>(options.cgroupRoot + std::string(group) + "/memory.max");
  });
  if (!path) return std::nullopt;
  // A move to another group changes the path, and with it the file kept open.
  return maxFile.read(*path, [](std::string_view text) -> std::optional<double> {
    std::string_view value = base::trimSpace(text);
    // Reported as a value, not as a failure; the caller's comparison then leaves its own limit in
    // place.
    if (value == "max") return kUnlimited;
    auto v = parseUint(value);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  });
}

// Counts the affinity mask, not the machine: a process pinned to 2 of 8 processors gets 2. If the
// call fails, for instance because the kernel's mask is larger than cpu_set_t, there is no figure.
std::optional<double> processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

// The families, each of one series.
struct Figures {
  const SingleSeries tasks{"cpp_tasks", "Number of tasks of the program that currently exist.",
                           MetricType::gauge};
  const SingleSeries threads{"cpp_threads", "Number of operating-system threads of the process.",
                             MetricType::gauge};
  // The version is fixed as a label when Figures is built; collect only adds the constant 1.
  const SingleSeries buildInfo{"cpp_build_info",
                               "Build information of the program; value 1, its version as a label.",
                               MetricType::gauge, Labels{{"version", RuntimeCollector::version()}}};
  const SingleSeries memoryLimit{
      "cpp_memory_limit_bytes",
      "Memory limit in bytes: the smaller of the address-space soft limit and the cgroup "
      "memory.max; 18446744073709551615 when there is none.",
      MetricType::gauge};
  const SingleSeries processors{"cpp_processors", "Number of processors the process may run on.",
                                MetricType::gauge};

  // glibc's allocator statistics (mallinfo2), summed over all arenas.
  const SingleSeries arena{"cpp_malloc_arena_bytes",
                           "Bytes the allocator obtained from the system other than by mmap.",
                           MetricType::gauge};
  const SingleSeries mmapBytes{"cpp_malloc_mmap_bytes",
                               "Bytes in blocks the allocator mapped with mmap.",
                               MetricType::gauge};
  const SingleSeries mmapRegions{"cpp_malloc_mmap_regions",
                                 "Number of blocks the allocator mapped with mmap.",
                                 MetricType::gauge};
  const SingleSeries inUse{"cpp_malloc_in_use_bytes",
                           "Bytes in blocks in use, blocks mapped with mmap not counted.",
                           MetricType::gauge};
  const SingleSeries free{"cpp_malloc_free_bytes", "Bytes in free blocks the allocator keeps.",
                          MetricType::gauge};
  const SingleSeries freeChunks{"cpp_malloc_free_chunks",
                                "Number of free blocks the allocator keeps, fastbins not counted.",
                                MetricType::gauge};
  const SingleSeries fastbinBytes{"cpp_malloc_fastbin_free_bytes", "Bytes in free fastbin blocks.",
                                  MetricType::gauge};
  const SingleSeries fastbinChunks{"cpp_malloc_fastbin_free_chunks",
                                   "Number of free fastbin blocks.", MetricType::gauge};
  const SingleSeries releasable{
      "cpp_malloc_releasable_bytes",
      "Bytes at the top of the heap that could be given back to the system.", MetricType::gauge};

  // describe takes its names from this list, while collect adds each series by hand, so a new
  // member has to be entered in both places. The pointers refer to this object and are valid only
  // as long as it lives.
  std::vector<const SingleSeries*> all() const {
    return {&tasks,      &threads,      &buildInfo,     &memoryLimit, &processors,
            &arena,      &mmapBytes,    &mmapRegions,   &inUse,       &free,
            &freeChunks, &fastbinBytes, &fastbinChunks, &releasable};
  }
};

}  // namespace

// Taken whole by a collect: one lock for every source and figure.
struct RuntimeCollector::State {
  base::Mutex mu;
  // Kept open between scrapes (see KeptDescriptor), from construction on.
  ProcDir task GUARDED_BY(mu);
  // One object per source, so that each can keep its own file open.
  ProcFile status GUARDED_BY(mu), cgroup GUARDED_BY(mu), memoryMax GUARDED_BY(mu);
  Figures figures GUARDED_BY(mu);
};

RuntimeCollector::RuntimeCollector() : RuntimeCollector(Options{}) {}

// The parameter has been moved from by the time cgroups_ is set, so the check reads options_,
// which must therefore be declared before cgroups_. Its result is kept, and later collects do not
// check again.
RuntimeCollector::RuntimeCollector(Options options)
    : options_(std::move(options)),
      cgroups_(!options_.requireCgroupFs ||
               hasFileSystem(options_.cgroupRoot, CGROUP2_SUPER_MAGIC)),
      state_(std::make_unique<State>()) {
  // Opens the sources now, so every scrape counts the descriptors kept for them alike.
  FamilyList unused;
  // Needs state_, so it has to stay in the body, after the initializers. The figures are thrown
  // away.
  collect(unused);
}

// Defined here because destroying state_ needs the complete State type.
RuntimeCollector::~RuntimeCollector() = default;

const char* RuntimeCollector::version() noexcept { return UNITPULSE_VERSION; }

// Names every family, including the thread and processor counts that a collect may leave out.
std::vector<std::string> RuntimeCollector::describe() const {
  std::vector<std::string> names;
  const base::MutexLock lock(state_->mu);
  for (const SingleSeries* s : state_->figures.all()) names.emplace_back(s->name());
  return names;
}

void RuntimeCollector::collect(FamilyList& out) const {
  State& s = *state_;
  const base::MutexLock lock(s.mu);
  s.figures.tasks.add(out, static_cast<double>(tasksNow()));
  if (auto n = threadCount(s.task, s.status)) s.figures.threads.add(out, *n);
  s.figures.buildInfo.add(out, 1);
  // The smaller of the address-space soft limit and the group's memory.max.
  double limit = kUnlimited;
  // An address-space limit of 8 GiB and a memory.max of 2 GiB give 2 GiB; without either,
  // kUnlimited stays. A failed getrlimit counts as no limit.
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<double>(rl.rlim_cur);
  }
  if (cgroups_) {
    if (auto cg = cgroupMemoryMax(options_, s.cgroup, s.memoryMax); cg && *cg < limit) limit = *cg;
  }
  // Added even when neither source sets a limit, unlike the thread and processor counts.
  s.figures.memoryLimit.add(out, limit);
  if (auto n = processorCount()) s.figures.processors.add(out, *n);

  // One call serves all the allocator figures below, so they come from the same snapshot. The
  // fields are size_t, whereas the older mallinfo has int fields that wrap on large heaps.
  const struct mallinfo2 mi = ::mallinfo2();
  auto d = [](std::size_t v) { return static_cast<double>(v); };
  s.figures.arena.add(out, d(mi.arena));
  s.figures.mmapBytes.add(out, d(mi.hblkhd));
  s.figures.mmapRegions.add(out, d(mi.hblks));
  s.figures.inUse.add(out, d(mi.uordblks));
  s.figures.free.add(out, d(mi.fordblks));
  s.figures.freeChunks.add(out, d(mi.ordblks));
  s.figures.fastbinBytes.add(out, d(mi.fsmblks));
  s.figures.fastbinChunks.add(out, d(mi.smblks));
  s.figures.releasable.add(out, d(mi.keepcost));
}

}  // namespace prom
