// The cost of one systemctl query (spawn, combined-output pipe, /dev/null stdin, descriptor
// closing, signal reset, environment copy, drain and reap) against the least a spawn can do: a
// bare posix_spawn and waitpid of the same tiny static program. The variants take turns within
// each iteration and the medians are compared, so that load from other processes on the machine
// falls on all of them alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/look_path.h"
#include "process/run_combined.h"

extern char** environ;

namespace {

const std::string kFake = FAKE_SYSTEMCTL;  // set by the build: the static fake's path

// The floor: spawn with the output thrown away, then reap.
class BareSpawn {
 public:
  BareSpawn() {
    devNull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, devNull_, 1);
  }
  ~BareSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    close(devNull_);
  }
  bool run() {
    char arg0[] = "systemctl";
    char arg1[] = "is-active";
    char arg2[] = "ssh";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, kFake.c_str(), &actions_, nullptr, argv, environ) != 0) return false;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int devNull_;
  posix_spawn_file_actions_t actions_;
};

// CPU time of this process and its reaped children, in microseconds.
double cpuUs() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto sum = [](const timeval& a, const timeval& b) {
    return (a.tv_sec + b.tv_sec) * 1e6 + static_cast<double>(a.tv_usec + b.tv_usec);
  };
  return sum(self.ru_utime, children.ru_utime) + sum(self.ru_stime, children.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double bare = 0, run = 0, lookupRun = 0;           // median wall time
  double bareCpu = 0, runCpu = 0, lookupRunCpu = 0;  // mean CPU time, parent and child
};
Figures last;

void BM_QueryVsBareSpawn(benchmark::State& state) {
  const std::string dir = kFake.substr(0, kFake.rfind('/'));
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", ("/nonexistent:" + dir + ":/usr/bin:/bin").c_str(), 1);
  const std::vector<std::string> argv = {"systemctl", "is-active", "ssh"};
  BareSpawn bare;
  std::vector<double> bareUs, runUs, lookupRunUs;
  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };

  // Each iteration runs the three variants, starting with a different one each time so that no
  // variant always follows the same neighbour.
  std::size_t turn = 0;
  double cpu[3] = {0, 0, 0};
  bool failed = false;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3 && !failed; ++k) {
      const std::size_t which = (turn + k) % 3;
      const double c0 = cpuUs();
      const auto t0 = Clock::now();
      if (which == 0) {
        failed = !bare.run();
        bareUs.push_back(us(Clock::now() - t0));
        cpu[0] += cpuUs() - c0;
      } else if (which == 1) {
        const process::RunResult r = process::runCombined(kFake, argv);
        runUs.push_back(us(Clock::now() - t0));
        cpu[1] += cpuUs() - c0;
        failed = r.error.has_value() || r.output != "active\n";
      } else {
        const auto path = process::lookPath("systemctl");
        failed = !path.ok() || process::runCombined(path.value(), argv).error.has_value();
        lookupRunUs.push_back(us(Clock::now() - t0));
        cpu[2] += cpuUs() - c0;
      }
    }
    ++turn;
    if (failed) {
      state.SkipWithError("a spawn failed");
      break;
    }
  }
  setenv("PATH", savedPath.c_str(), 1);

  const double n = static_cast<double>(std::max<std::size_t>(runUs.size(), 1));
  last = {median(bareUs), median(runUs), median(lookupRunUs), cpu[0] / n, cpu[1] / n, cpu[2] / n};
  state.counters["bare_us"] = last.bare;
  state.counters["run_us"] = last.run;
  state.counters["lookup_run_us"] = last.lookupRun;
  state.counters["ratio"] = last.bare > 0 ? last.run / last.bare : 0;
  state.counters["cpu_ratio"] = last.bareCpu > 0 ? last.runCpu / last.bareCpu : 0;
}

BENCHMARK(BM_QueryVsBareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (last.bare > 0) {
    std::printf(
        "one query (median): %.1f us = %.3fx the bare spawn of %.1f us (goal <= 1.15x); with the "
        "PATH lookup %.1f us = %.3fx\n"
        "CPU per query (this process and the child): %.1f us = %.3fx the bare spawn's %.1f us; "
        "with the PATH lookup %.1f us = %.3fx\n",
        last.run, last.run / last.bare, last.bare, last.lookupRun, last.lookupRun / last.bare,
        last.runCpu, last.runCpu / last.bareCpu, last.bareCpu, last.lookupRunCpu,
        last.lookupRunCpu / last.bareCpu);
  }
  return 0;
}
