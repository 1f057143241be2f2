/*
 * Reports the process's own state as gauges with one series each: tasks, threads, build version,
 * memory limit, processors and the allocator's statistics. Every collect reads the sources afresh,
 * through files and a directory kept open between scrapes, and the constructor runs one collect to
 * open them. The thread and processor families are left out when their source cannot be read,
 * while the memory limit falls back to a value that stands for no limit.
 */
#include "prom/runtime_collector.h"

#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/space.h"
#include "prom/proc_read.h"
#include "prom/task_counter.h"

#ifndef UNITPULSE_VERSION
// Used only when the build does not define the version itself.
#define UNITPULSE_VERSION "unknown"
#endif

namespace prom {
namespace {

constexpr FixedHead kTasks{"cpp_tasks", "Number of tasks of the program that currently exist.",
                           MetricType::gauge};
constexpr FixedHead kThreads{"cpp_threads", "Number of operating-system threads of the process.",
                             MetricType::gauge};
constexpr FixedHead kBuildInfo{"cpp_build_info",
                               "Build information of the program; value 1, its version as a label.",
                               MetricType::gauge};
constexpr FixedHead kMemoryLimit{
    "cpp_memory_limit_bytes",
    "Memory limit in bytes: the smaller of the address-space soft limit and the cgroup "
    "memory.max; 18446744073709551615 when there is none.",
    MetricType::gauge};
constexpr FixedHead kProcessors{"cpp_processors", "Number of processors the process may run on.",
                                MetricType::gauge};

// glibc's allocator statistics (mallinfo2), summed over all arenas.
constexpr FixedHead kArena{"cpp_malloc_arena_bytes",
                           "Bytes the allocator obtained from the system other than by mmap.",
                           MetricType::gauge};
constexpr FixedHead kMmapBytes{
    "cpp_malloc_mmap_bytes", "Bytes in blocks the allocator mapped with mmap.", MetricType::gauge};
constexpr FixedHead kMmapRegions{"cpp_malloc_mmap_regions",
                                 "Number of blocks the allocator mapped with mmap.",
                                 MetricType::gauge};
constexpr FixedHead kInUse{"cpp_malloc_in_use_bytes",
                           "Bytes in blocks in use, blocks mapped with mmap not counted.",
                           MetricType::gauge};
constexpr FixedHead kFree{"cpp_malloc_free_bytes", "Bytes in free blocks the allocator keeps.",
                          MetricType::gauge};
constexpr FixedHead kFreeChunks{"cpp_malloc_free_chunks",
                                "Number of free blocks the allocator keeps, fastbins not counted.",
                                MetricType::gauge};
constexpr FixedHead kFastbinBytes{"cpp_malloc_fastbin_free_bytes", "Bytes in free fastbin blocks.",
                                  MetricType::gauge};
constexpr FixedHead kFastbinChunks{"cpp_malloc_fastbin_free_chunks",
                                   "Number of free fastbin blocks.", MetricType::gauge};
constexpr FixedHead kReleasable{
    "cpp_malloc_releasable_bytes",
    "Bytes at the top of the heap that could be given back to the system.", MetricType::gauge};

// The source of the names that describe() reports. A new head has to be added here as well as in
// collect(); otherwise the registry cannot notice that another collector uses its name.
constexpr const FixedHead* kAll[] = {&kTasks,         &kThreads,   &kBuildInfo,  &kMemoryLimit,
                                     &kProcessors,    &kArena,     &kMmapBytes,  &kMmapRegions,
                                     &kInUse,         &kFree,      &kFreeChunks, &kFastbinBytes,
                                     &kFastbinChunks, &kReleasable};

// Gives no value when neither source can be read, and collect() then leaves the family out.
std::optional<double> threadCount(KeptDir& task, KeptFile& file) {
  // The link count of the task directory is 2 plus the number of threads: one fstat instead of
  // the kernel writing the whole status text. Should a kernel not say so, the status file does.
  if (auto st = task.status("/proc/self/task"); st && st->st_nlink > 2) {
    // A link count of 7 means 5 threads. A running process has at least one thread, so a count of
    // 2 or less cannot follow this rule and goes on to the status file.
    return static_cast<double>(st->st_nlink - 2);
  }
  return file.read("/proc/self/status", [](std::string_view text) -> std::optional<double> {
    // The leading line feed ties the key to the start of a line, so the same word inside another
    // line does not match.
    constexpr std::string_view key = "\nThreads:";
    auto pos = text.find(key);
    if (pos == std::string_view::npos) return std::nullopt;
    text.remove_prefix(pos + key.size());
    auto v = parseUint(base::trimSpace(text.substr(0, text.find('\n'))));
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  });
}

// cgroup v2: the line "0::/path" of the cgroup file names the group; "max" means no limit.
std::optional<double> cgroupMemoryMax(const RuntimeCollector::Options& options,
                                      KeptFile& cgroupFile, KeptFile& maxFile) {
  auto path = cgroupFile.read(options.cgroupFile, [&](std::string_view text) {
    // On hybrid v1/v2 hosts the unified line need not come first.
    std::size_t at = text.starts_with("0::") ? 0 : text.find("\n0::");
    if (at == std::string_view::npos) return std::optional<std::string>();
    // Steps over the line feed that the search matched. For "1:name=x:/\n0::/app" the search gives
    // 10, the line starts at 11, and what follows its three-character prefix is "/app".
    if (at > 0) ++at;
    text.remove_prefix(at + 3);
    std::string_view group = base::trimSpace(text.substr(0, text.find('\n')));
    if (!group.starts_with('/')) return std::optional<std::string>();
    // The root group would otherwise give a path with two slashes; "/app" becomes cgroupRoot +
    // "/app/memory.max".
    if (group == "/") group = {};
    return std::optional<std::string>(options.cgroupRoot + std::string(group) + "/memory.max");
  });
  if (!path) return std::nullopt;
  // A move to another group changes the path, and with it the file kept open.
  return maxFile.read(*path, [](std::string_view text) -> std::optional<double> {
    std::string_view value = base::trimSpace(text);
    // Not the same as no value: the file was read and states that there is no limit. memoryLimit()
    // ends up with the same result either way, since it takes only a smaller number.
    if (value == "max") return kUnlimited;
    auto v = parseUint(value);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  });
}

// Counts the processors in the calling thread's affinity mask, not those of the machine: pinned to
// 4 of 16, it gives 4. The call fails where the kernel's mask does not fit into the set, and the
// family is then left out.
std::optional<double> processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

}  // namespace

RuntimeCollector::RuntimeCollector() : RuntimeCollector(Options{}) {}

// The version label is built once, since it cannot change while the program runs. The cgroup file
// system is also checked only here: if it is required but not mounted at cgroupRoot, the later
// scrapes do not look for a cgroup limit.
RuntimeCollector::RuntimeCollector(Options options)
    : options_(std::move(options)),
      buildLabels_({{"version", version()}}),
      cgroups_(!options_.requireCgroupFs ||
               hasFileSystem(options_.cgroupRoot, CGROUP2_SUPER_MAGIC)) {
  // Opens the sources now, so every scrape counts the descriptors kept for them alike.
  FamilyList unused;
  // Must come last, as collect() already uses the options, the labels and the cgroup flag. The
  // families it adds are thrown away.
  collect(unused);
}

const char* RuntimeCollector::version() noexcept { return UNITPULSE_VERSION; }

// Starts from no limit and lowers it with each source that states one, so a source that fails
// changes nothing. With an address-space limit of 8 GiB and a memory.max of 2 GiB the result is 2
// GiB.
double RuntimeCollector::memoryLimit() const {
  double limit = kUnlimited;
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<double>(rl.rlim_cur);
  }
  if (!cgroups_) return limit;
  if (auto cg = cgroupMemoryMax(options_, cgroup_, memoryMax_); cg && *cg < limit) limit = *cg;
  return limit;
}

// Lists every name, including those a scrape may leave out, so that they stay reserved in the
// registry.
std::vector<std::string> RuntimeCollector::describe() const {
  std::vector<std::string> names;
  for (const FixedHead* s : kAll) names.emplace_back(s->name);
  return names;
}

// The order of the calls does not matter to a scrape, because the registry sorts the families by
// name.
void RuntimeCollector::collect(FamilyList& out) const {
  addSingleSeries(out, kTasks, static_cast<double>(tasksNow()));
  if (auto n = threadCount(task_, status_)) addSingleSeries(out, kThreads, *n);
  addSingleSeries(out, kBuildInfo, 1, buildLabels_);
  addSingleSeries(out, kMemoryLimit, memoryLimit());
  if (auto n = processorCount()) addSingleSeries(out, kProcessors, *n);

  // One call serves all the allocator gauges below, so they come from the same reading. The word
  // struct is needed because the function has the same name as the type.
  const struct mallinfo2 mi = ::mallinfo2();
  // Doubles hold whole numbers exactly up to 2^53, far beyond the byte counts expected here.
  auto d = [](std::size_t v) { return static_cast<double>(v); };
  addSingleSeries(out, kArena, d(mi.arena));
  addSingleSeries(out, kMmapBytes, d(mi.hblkhd));
  addSingleSeries(out, kMmapRegions, d(mi.hblks));
  addSingleSeries(out, kInUse, d(mi.uordblks));
  addSingleSeries(out, kFree, d(mi.fordblks));
  addSingleSeries(out, kFreeChunks, d(mi.ordblks));
  addSingleSeries(out, kFastbinBytes, d(mi.fsmblks));
  addSingleSeries(out, kFastbinChunks, d(mi.smblks));
  addSingleSeries(out, kReleasable, d(mi.keepcost));
}

}  // namespace prom
