/*
 * Exercises the runtime collector against the live process and against a small made-up cgroup
 * tree. Two helpers feed the tests: one collects through a fresh collector into a map keyed by
 * family name, the other picks a single figure out of that map. Tests of tasks, threads and heap
 * take a reading, change the process and compare with a second reading, since the starting figures
 * depend on what else runs. The memory-limit test writes its own files instead and points the
 * collector's options at them.
 */
#include "prom/standard/runtime_collector.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "prom/names.h"
#include "prom/standard/proc_read.h"
#include "prom/standard/task_counter.h"

namespace prom {
namespace {

// Builds a new collector on every call, so two readings share nothing but the state of the process
// itself. A name met twice fails the emplace and is reported, while the first family of that name
// stays in the map.
std::map<std::string, MetricFamily> collectByName() {
  RuntimeCollector c;
  FamilyList families;
  c.collect(families);
  std::map<std::string, MetricFamily> out;
  for (auto& f : families) {
    EXPECT_TRUE(out.emplace(f.name, f).second) << "twice: " << f.name;
  }
  return out;
}

// Returns -1 after recording a failure, so the calling test goes on. The fatal ASSERT macros
// cannot be used here because they return without a value.
double value(const std::string& name) {
  auto all = collectByName();
  auto it = all.find(name);
  if (it == all.end() || it->second.metrics.size() != 1) {
    ADD_FAILURE() << "missing " << name;
    return -1;
  }
  return it->second.metrics[0].value;
}

TEST(RuntimeCollector, YieldsWhatItDescribesUnderOnePrefix) {
  RuntimeCollector c;
  auto described = c.describe();
  auto got = collectByName();
  // Equal sizes, together with the lookup of each described name below, rule out a family that is
  // collected but not described, provided describe lists no name twice.
  EXPECT_EQ(got.size(), described.size());
  for (const auto& name : described) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    const MetricFamily& f = got.at(name);
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind("cpp_", 0), 0u);
    // Sorting before "process_" keeps the runtime families first in a scrape.
    EXPECT_LT(name, "process_");
    EXPECT_TRUE(validMetricName(name));
    EXPECT_FALSE(f.help.empty());
    EXPECT_EQ(f.type, MetricType::gauge);
    ASSERT_EQ(f.metrics.size(), 1u);
    EXPECT_GE(f.metrics[0].value, 0);
  }
  const auto& info = got.at("cpp_build_info").metrics.at(0);
  EXPECT_EQ(info.value, 1);
  ASSERT_EQ(info.labels.size(), 1u);
  EXPECT_EQ(info.labels[0].name, "version");
  EXPECT_EQ(info.labels[0].value, RuntimeCollector::version());
  EXPECT_STRNE(RuntimeCollector::version(), "unknown");
}

TEST(RuntimeCollector, FollowsTasksAndThreads) {
  double tasks = value("cpp_tasks");
  {
    // The task count is process-wide, so the scopes opened here show up in collectors built later,
    // and the test compares with a baseline rather than with 2.
    TaskScope one, two;
    EXPECT_EQ(value("cpp_tasks"), tasks + 2);
  }
  EXPECT_EQ(value("cpp_tasks"), tasks);

  double threads = value("cpp_threads");
  EXPECT_GE(threads, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The thread waits until told to finish, which keeps it alive during the second count. The
  // predicate also covers a notification sent before the wait begins.
  std::thread t([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own meanwhile
  EXPECT_EQ(value("cpp_threads"), threads + 1);
#endif
  {
    // The flag changes under the mutex; otherwise the thread could test it, miss the notification
    // and then sleep for good.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  t.join();

  EXPECT_GE(value("cpp_processors"), 1);
  EXPECT_GT(value("cpp_memory_limit_bytes"), 0);
}

double memoryLimitOf(const RuntimeCollector& c) {
  FamilyList families;
  c.collect(families);
  for (const auto& f : families) {
    if (f.name == "cpp_memory_limit_bytes") return f.metrics.at(0).value;
  }
  ADD_FAILURE() << "no cpp_memory_limit_bytes";
  return -1;
}

// The group's memory.max counts where it is lower than the address-space limit.
TEST(RuntimeCollector, MemoryLimitFollowsTheGroup) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/runtime_collector_testXXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // Truncates, so a second write to the same file replaces its text. The temporary stream closes
  // at the end of the statement, and the text is on file before a collector reads it.
  const auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text;
  };
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &rl), 0);
  // The test process may itself run under an address-space limit, so the expected values are the
  // lower of that limit and the group's.
  const double own = rl.rlim_cur == RLIM_INFINITY ? kUnlimited : static_cast<double>(rl.rlim_cur);
  write("cg/memory.max", "max\n");
  write("cg/system.slice/unitpulse.service/memory.max", "536870912\n");
  write("cg/hybrid/memory.max", "1000\n");
  write("cg/garbled/memory.max", "lots\n");
  const struct {
    const char* cgroupFile;
    double want;
  } cases[] = {
      {"0::/\n", own},
      {"0::/system.slice/unitpulse.service\n", std::min(own, 536870912.0)},
      {"12:memory:/x\n1:name=systemd:/y\n0::/hybrid\n", std::min(own, 1000.0)},
      {"4:memory:/x\n10::/hybrid\n", own},  // no unified hierarchy line
      {"0::/missing\n", own},
      {"0::/garbled\n", own},
      {"0::hybrid\n", own},  // not a path
  };
  // The final false turns off the check for a real cgroup file system, which a temporary directory
  // would fail.
  const RuntimeCollector::Options options{(root / "cg").string(), (root / "cgroup").string(),
                                          false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroupFile);
    write("cgroup", c.cgroupFile);
    EXPECT_EQ(memoryLimitOf(RuntimeCollector(options)), c.want);
  }

  // One collector follows a move to another group.
  write("cgroup", "0::/hybrid\n");
  // The same object is used for both readings, and the second limit is the higher one: a group
  // remembered from construction or a lowest value kept from before would both fail here.
  RuntimeCollector moving(options);
  EXPECT_EQ(memoryLimitOf(moving), std::min(own, 1000.0));
  write("cgroup", "0::/system.slice/unitpulse.service\n");
  EXPECT_EQ(memoryLimitOf(moving), std::min(own, 536870912.0));

  // Where the root is no cgroup file system, its memory.max files are not looked at.
  write("cgroup", "0::/hybrid\n");
  // Leaving out the third option keeps its default of true. The group file still names a group
  // with a limit of 1000, so reading the tree would show in the result.
  EXPECT_EQ(memoryLimitOf(RuntimeCollector({(root / "cg").string(), (root / "cgroup").string()})),
            own);
  fs::remove_all(root);
}

TEST(RuntimeCollector, FollowsTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose statistics then read 0";
#endif
  double inUse = value("cpp_malloc_in_use_bytes");
  std::vector<std::unique_ptr<char[]>> blocks;
  // 64 blocks of 16 KiB make 1048576 bytes. The vector holds them until the test ends, so they
  // still count in the second reading; the allocator's own overhead may push the figure higher,
  // hence the "at least".
  for (int i = 0; i < 64; ++i) blocks.emplace_back(new char[16 * 1024]);  // below mmap threshold
  EXPECT_GE(value("cpp_malloc_in_use_bytes"), inUse + 64 * 16 * 1024);
}

}  // namespace
}  // namespace prom
