#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "clock/time.h"

namespace logging {
namespace {

// A pipe whose read end is drained by a thread of its own, so writers never block on it.
class DrainedPipe {
 public:
  DrainedPipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n > 0) {
          data_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
  }
  ~DrainedPipe() {
    closeWriter();
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
  }
  int writeFd() const { return fds_[1]; }
  // Everything written, once the writers are done.
  std::string finish() {
    closeWriter();
    reader_.join();
    return data_;
  }

 private:
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string data_;
};

// Whether text starts with "YYYY/MM/DD HH:MM:SS ".
bool hasStamp(std::string_view text) {
  static constexpr std::string_view pattern = "0000/00/00 00:00:00 ";
  if (text.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '0' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// The local zone is set up at its first use, so this runs before any line is logged: the prefix
// must follow the zone (+08:00 all year), not UTC.
[[maybe_unused]] const bool kShanghai = (::setenv("TZ", "Asia/Shanghai", 1), true);

// The expected prefix, worked out without the clock library.
std::string prefixOf(const clk::Time& t) {
  const std::time_t local = static_cast<std::time_t>(t.sec + 8 * 3600);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(Logger, LineForms) {
  struct Case {
    std::string message, body;
  };
  const Case cases[] = {
      {"服务 ssh 已重启", "服务 ssh 已重启\n"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"", "\n"},
      {"inner\nline feeds", "inner\nline feeds\n"},
      {"two at the end\n\n", "two at the end\n\n"},
  };
  for (const Case& c : cases) {
    DrainedPipe pipe;
    Logger logger(pipe.writeFd());
    const clk::Time before = clk::now();
    logger.print(c.message);
    const clk::Time after = clk::now();
    const std::string got = pipe.finish();
    // The clock may pass a second boundary during the call.
    EXPECT_TRUE(got == prefixOf(before) + c.body || got == prefixOf(after) + c.body) << got;
    EXPECT_TRUE(hasStamp(got)) << got;
  }
}

TEST(Logger, WriteFailuresAreIgnored) {
  Logger closed(-1);
  closed.print("nowhere");
  SUCCEED();
}

TEST(Logger, LinesOfTwoThreadsNeverInterleave) {
  // Lines far above PIPE_BUF: the kernel may split such writes, so only the lock keeps them whole.
  constexpr int linesPerThread = 200;
  DrainedPipe pipe;
  Logger logger(pipe.writeFd());
  auto writer = [&logger](char fill) {
    const std::string body(100000, fill);
    for (int i = 0; i < linesPerThread; ++i) logger.print(body + std::to_string(i));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const std::string out = pipe.finish();

  int next[2] = {0, 0};
  std::size_t pos = 0;
  int count = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string text = out.substr(pos, end - pos);
    ASSERT_TRUE(hasStamp(text)) << text;
    const std::string body = text.substr(20);
    const char fill = body.empty() ? '?' : body[0];
    ASSERT_TRUE(fill == 'a' || fill == 'b') << text;
    // Each thread's lines arrive whole and in its own order.
    const int who = fill == 'a' ? 0 : 1;
    EXPECT_EQ(body, std::string(100000, fill) + std::to_string(next[who]++));
    ++count;
    pos = end + 1;
  }
  EXPECT_EQ(count, 2 * linesPerThread);
}

TEST(Logger, FatalWritesThenExitsAtOnceWithStatusOne) {
  int logPipe[2], outPipe[2];
  ASSERT_EQ(pipe(logPipe), 0);
  ASSERT_EQ(pipe(outPipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    std::atexit([] { (void)!write(STDOUT_FILENO, "atexit ran", 10); });
    std::fputs("buffered output", stdout);  // must not be flushed
    Logger(logPipe[1]).fatal("无法启动");
  }
  close(logPipe[1]);
  close(outPipe[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  const std::string log = drain(logPipe[0]);
  const std::string out = drain(outPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(hasStamp(log)) << log;
  EXPECT_EQ(log.substr(std::min<std::size_t>(20, log.size())), "无法启动\n");
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's own exit path flushes stdio
  EXPECT_EQ(out, "");
#endif
}

TEST(FormatList, Table) {
  struct Case {
    std::vector<std::string> items;
    const char* want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{""}, "[]"},
      {{"ssh"}, "[ssh]"},
      {{"ssh", "cron"}, "[ssh cron]"},
      {{"a", "", "b"}, "[a  b]"},
      {{"a", ""}, "[a ]"},
      {{"with space", "\"q\""}, "[with space \"q\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatList(c.items), c.want);
}

}  // namespace
}  // namespace logging
