#include "process/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process/temp_dir_for_tests.h"

extern char** environ;

namespace process {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;

class RunCombinedTest : public TempDirTest {
 protected:
  std::string writeFile(const std::string& name, const std::string& body, mode_t mode = 0755) {
    return TempDirTest::writeFile(name, body, mode);
  }
  std::string script(const std::string& name, const std::string& body) {
    return writeFile(name, "#!/bin/sh\n" + body + "\n");
  }
};

TEST_F(RunCombinedTest, Outcomes) {
  const std::string big = "head -c 300000 /dev/zero | tr '\\0' a";
  const struct {
    const char* name;
    std::string body;
    std::string wantOutput;
    std::vector<std::string> wantError;  // empty: success; else any of these texts, exit kind
  } cases[] = {
      {"both streams in write order",
       "printf 'o1\\n'; printf 'e1\\n' >&2; printf o2; printf e2 >&2",
       "o1\ne1\no2e2",
       {}},
      {"no output", "exit 0", "", {}},
      {"more than a pipe holds", big, std::string(300000, 'a'), {}},
      {"exit status kept with output", "echo inactive; exit 3", "inactive\n", {"exit status 3"}},
      {"exit status 1", "exit 1", "", {"exit status 1"}},
      {"killed", "echo before; kill -KILL $$", "before\n", {"signal: killed"}},
      {"terminated", "kill -TERM $$", "", {"signal: terminated"}},
      // A core file lands in the working directory of the dying process: keep it in the fixture.
      {"segmentation fault",
       "cd '" + dir_.string() + "'; ulimit -c unlimited 2>/dev/null; kill -SEGV $$",
       "",
       {"signal: segmentation fault (core dumped)", "signal: segmentation fault"}},
  };
  for (const auto& c : cases) {
    const std::string path = script("s", c.body);
    const RunResult r = runCombined(path, {"systemctl"});
    EXPECT_EQ(r.output, c.wantOutput) << c.name;
    if (c.wantError.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->text();
      continue;
    }
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_THAT(r.error->text(), AnyOf(c.wantError.front(), c.wantError.back())) << c.name;
    EXPECT_EQ(r.error->kind(), base::ErrorKind::exit) << c.name;
  }
}

TEST_F(RunCombinedTest, StartFailures) {
  const std::string missing = (dir_ / "missing").string();
  const std::string badElf = writeFile("bad-elf", std::string("\x7f"
                                                              "ELF\x02\x01\x01garbage",
                                                              15));
  const std::string noexec = writeFile("noexec", "#!/bin/sh\n", 0644);
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {badElf, "fork/exec " + badElf + ": exec format error"},
      {noexec, "fork/exec " + noexec + ": permission denied"},
      {dir_.string(), "fork/exec " + dir_.string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    const RunResult r = runCombined(c.path, {"systemctl"});
    EXPECT_EQ(r.output, "") << c.path;
    ASSERT_TRUE(r.error) << c.path;
    EXPECT_EQ(r.error->text(), c.want);
    EXPECT_FALSE(r.error->has(base::ErrorKind::exit)) << c.path;
  }
}

TEST_F(RunCombinedTest, ArgumentsPassedUnchanged) {
  const RunResult r =
      runCombined("/bin/sh", {"systemctl", "-c", "cat /proc/$$/cmdline", "x y", "", "-p"});
  static const char kWant[] = "systemctl\0-c\0cat /proc/$$/cmdline\0x y\0\0-p\0";
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, std::string(kWant, sizeof kWant - 1));
}

// The child's descriptors, read by a program run directly so that no shell adds its own.
TEST_F(RunCombinedTest, ChildGetsNullStdinOnePipeAndNothingElse) {
  const std::string marker = writeFile("leak-marker", "", 0644);
  const int leaky = ::open(marker.c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  const RunResult r = runCombined("/bin/ls", {"ls", "-l", "/proc/self/fd/"});
  ::close(leaky);
  ASSERT_FALSE(r.error) << r.error->text();

  std::map<int, std::string> targets;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t space = line.rfind(' ', arrow - 1);
    targets[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  EXPECT_EQ(targets[0], "/dev/null") << r.output;
  EXPECT_THAT(targets[1], ::testing::StartsWith("pipe:")) << r.output;
  EXPECT_EQ(targets[2], targets[1]) << r.output;
  for (const auto& [fd, target] : targets) {
    // ls itself holds one descriptor: the directory it lists.
    if (fd > 2) {
      EXPECT_THAT(target, ::testing::StartsWith("/proc/")) << r.output;
    }
  }
}

// Servers commonly ignore SIGPIPE; an ignored disposition would survive exec without the reset.
TEST_F(RunCombinedTest, ChildGetsDefaultSignalsAndEmptyMask) {
  const int rt = SIGRTMIN + 1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedPipe {
  }, savedRt{};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(sigaction(rt, &ignore, &savedRt), 0);
  sigset_t block, savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);

  const RunResult r =
      runCombined("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(rt, &savedRt, nullptr);
  sigaction(SIGPIPE, &savedPipe, nullptr);
  ASSERT_FALSE(r.error) << r.error->text();

  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u) << r.output;
  // The C library keeps the signals it reserves for itself (between 31 and SIGRTMIN) ignored in
  // its spawned children; no program can use them anyway.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig > 31 && sig < SIGRTMIN) continue;
    EXPECT_EQ((ignored >> (sig - 1)) & 1, 0u) << "signal " << sig << " ignored: " << r.output;
  }
}

TEST_F(RunCombinedTest, DuplicatedEnvironmentNamePassedOnceAtFirstOccurrence) {
  char e1[] = "UNITPULSE_DUP=first";
  char e2[] = "OTHER=1";
  char e3[] = "UNITPULSE_DUP=second";
  char e4[] = "NOEQUALS";
  char e5[] = "NOEQUALS";
  char e6[] = "OTHER=";
  char* env[] = {e1, e2, e3, e4, e5, e6, nullptr};
  char** saved = environ;
  environ = env;
  const RunResult r = runCombined("/usr/bin/env", {"env"});
  environ = saved;
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, "UNITPULSE_DUP=first\nOTHER=1\nNOEQUALS\n");
}

// The child's open-file limits as it reads them itself: soft, then hard.
std::vector<rlim_t> childOpenFileLimits(const RunOptions& options) {
  const RunResult r =
      runCombined("/bin/grep", {"grep", "^Max open files", "/proc/self/limits"}, options);
  EXPECT_FALSE(r.error) << r.error->text();
  unsigned long long soft = 0, hard = 0;
  EXPECT_EQ(std::sscanf(r.output.c_str(), "Max open files %llu %llu", &soft, &hard), 2) << r.output;
  return {soft, hard};
}

// A process that raised its own limit hands its children the one they expect; ours stays.
TEST_F(RunCombinedTest, ChildGetsTheOpenFileSoftLimitAsked) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GT(ours.rlim_cur, 64u);
  ASSERT_NE(ours.rlim_max, RLIM_INFINITY);
  const struct {
    std::optional<std::uint64_t> asked;
    rlim_t soft;
  } cases[] = {
      {std::nullopt, ours.rlim_cur},
      {64, 64},
      {ours.rlim_cur, ours.rlim_cur},
      {ours.rlim_max + 1, ours.rlim_max},  // never above the hard limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "unset");
    EXPECT_EQ(childOpenFileLimits({.openFilesSoftLimit = c.asked}),
              (std::vector<rlim_t>{c.soft, ours.rlim_max}));
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, ours.rlim_cur);
  }
  // An exec failure reads as without the option.
  const RunResult r = runCombined((dir_ / "missing").string(), {"systemctl"}, {64});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "fork/exec " + (dir_ / "missing").string() + ": no such file or directory");
}

// Lowers the descriptor limit so that the next one or two opens fail.
class FdLimit {
 public:
  explicit FdLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = dup(0);  // the lowest free descriptor number
    close(lowest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest + spare);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

TEST_F(RunCombinedTest, NullDeviceAndPipeFailures) {
  RunResult noNull, noPipe;
  {
    FdLimit limit(0);
    noNull = runCombined("/bin/true", {"true"});
  }
  {
    FdLimit limit(1);  // room for /dev/null, not for both pipe ends
    noPipe = runCombined("/bin/true", {"true"});
  }
  ASSERT_TRUE(noNull.error);
  EXPECT_EQ(noNull.error->text(), "open /dev/null: too many open files");
  ASSERT_TRUE(noPipe.error);
  EXPECT_EQ(noPipe.error->text(), "pipe2: too many open files");
  EXPECT_FALSE(noPipe.error->has(base::ErrorKind::exit));
}

// With room for /dev/null and the output pipe only, the pipe that reports exec failures is the
// one that cannot be made: the start fails as an exec does.
TEST_F(RunCombinedTest, NoRoomForTheExecErrorPipe) {
  RunResult r;
  {
    FdLimit limit(3);
    r = runCombined("/bin/true", {"true"});
  }
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "fork/exec /bin/true: too many open files");
  EXPECT_FALSE(r.error->has(base::ErrorKind::exit));
}

}  // namespace
}  // namespace process
