// The accept retry needs a process whose descriptors run out, so the server runs in a child
// with a low open-file limit. Its own test binary keeps the fork away from other tests' threads.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpd/server.h"
#include "httpd/test_client.h"

namespace httpd {
namespace {

using testing::connectLoopback;
using testing::Reader;
using testing::sendAll;

int highestOpenDescriptor() {
  int highest = 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1024;
  while (const dirent* entry = ::readdir(dir)) {
    highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return highest;
}

// Runs a server whose process can open only a few more descriptors; writes "port N" and then
// the server's log lines to logFd.
[[noreturn]] void runServer(int logFd) {
  auto say = [logFd](std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    if (::write(logFd, line.data(), line.size()) < 0) ::_exit(3);
  };
  Router router;
  router.handle("/metrics", [](const Request&, Response& res) { res.body = "ok\n"; });
  Options options;
  options.logError = say;
  auto server = Server::listen(0, options);
  if (!server.ok()) {
    say(server.error().text());
    ::_exit(1);
  }
  // The listener and the event loop's own descriptors exist now. Fill the free numbers below
  // the highest open one, since the limit counts numbers, and leave room for three connections.
  const int highest = highestOpenDescriptor();
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (fd > highest) {
      ::close(fd);
      break;
    }
  }
  const rlim_t limit = static_cast<rlim_t>(highest) + 1 + 3;
  const rlimit lowered{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
  say("port " + std::to_string(server.value()->port()));
  server.value()->serve(router);
  ::_exit(0);
}

// Lines from a pipe, each wait bounded.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed, or "<none>" when none comes in time.
  std::string next() {
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      if (testing::readSome(fd_, pending_) <= 0) return "<none>";
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

 private:
  int fd_;
  std::string pending_;
};

class AcceptRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(fds[0]);
      runServer(fds[1]);
    }
    ::close(fds[1]);
    logFd_ = fds[0];
  }
  void TearDown() override {
    for (const int fd : held_) ::close(fd);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      int status;
      while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (logFd_ >= 0) ::close(logFd_);
  }

  void holdConnections(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = connectLoopback(port);
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
    }
  }
  void releaseConnections() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
  }
  // Reads the child's port from its first line and has one request served while descriptors
  // are still free (under UBSan the first dynamic type check of an error category needs a spare
  // descriptor, and reports a false error when there is none).
  void startServing() {
    log_ = std::make_unique<LineReader>(logFd_);
    const std::string first = log_->next();
    ASSERT_TRUE(first.starts_with("port ")) << first;
    port_ = static_cast<std::uint16_t>(std::atoi(first.c_str() + 5));
    prefix_ = "http: Accept error: accept tcp [::]:" + std::to_string(port_) +
              ": accept4: too many open files; retrying in ";
    ASSERT_TRUE(served(port_));
  }
  // Whether a new connection is answered.
  bool served(std::uint16_t port) {
    Reader r{connectLoopback(port), {}};
    if (r.fd < 0) return false;
    const bool ok = sendAll(r.fd, "GET /metrics HTTP/1.1\r\n\r\n") &&
                    r.response().starts_with("HTTP/1.1 200 OK\r\n");
    ::close(r.fd);
    return ok;
  }

  pid_t child_ = -1;
  int logFd_ = -1;
  std::vector<int> held_;
  std::unique_ptr<LineReader> log_;
  std::uint16_t port_ = 0;
  std::string prefix_;  // what each retry logs, up to the delay
};

TEST_F(AcceptRetryTest, RetriesWithGrowingDelayAndResumesWhenDescriptorsAreFree) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  holdConnections(port_, 10);
  for (const char* delay : {"5ms", "10ms", "20ms", "40ms"}) {
    EXPECT_EQ(log_->next(), prefix_ + delay);
  }
  // Waiting to retry blocks no one: a connection accepted before is still answered.
  Reader early{held_[0], {}};
  ASSERT_TRUE(sendAll(early.fd, "GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(early.response().starts_with("HTTP/1.1 200 OK\r\n"));
  releaseConnections();
  EXPECT_TRUE(served(port_));

  // A success starts the delays over; lines logged before it carry longer ones.
  holdConnections(port_, 10);
  std::string line;
  for (const char* longer : {"80ms", "160ms", "320ms", "640ms", "1s"}) {
    line = log_->next();
    if (line != prefix_ + longer) break;
  }
  EXPECT_EQ(line, prefix_ + "5ms");
  EXPECT_EQ(log_->next(), prefix_ + "10ms");
  releaseConnections();
  EXPECT_TRUE(served(port_));
}

// The delays stop growing at one second and stay there while the failure lasts (about 3.3 s).
TEST_F(AcceptRetryTest, DelayStopsGrowingAtOneSecond) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  holdConnections(port_, 10);
  for (const char* delay :
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    EXPECT_EQ(log_->next(), prefix_ + delay);
  }
  releaseConnections();
  EXPECT_TRUE(served(port_));
}

}  // namespace
}  // namespace httpd
