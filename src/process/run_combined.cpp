#include "process/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/errno_text.h"
#include "process/error_text.h"

extern char** environ;

namespace process {
namespace {

base::Error sysError(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(base::errnoText(err));
  return base::Error(std::move(text));
}

// Closes a descriptor once, whatever path the run takes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Moves a close-on-exec descriptor above 2. If one of ours landed on 0..2 (the parent's own
// standard streams were closed), the child's dup2 onto the same number would be a no-op that
// leaves close-on-exec set, and the child would lose that stream.
bool liftAboveStdio(Fd& fd, int& err) {
  if (fd.get() > 2) return true;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    err = errno;
    return false;
  }
  fd.reset(moved);
  return true;
}

// The environment with each name passed once, at its first occurrence.
std::vector<char*> dedupedEnvironment() {
  std::vector<char*> out;
  std::unordered_set<std::string_view> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    initActions_ = posix_spawn_file_actions_init(&actions_);
    initAttr_ = posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (initActions_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (initAttr_ == 0) posix_spawnattr_destroy(&attr_);
  }

  // 0 or the error number of the first step that failed.
  int prepare(int stdinFd, int outFd) {
    if (initActions_ != 0) return initActions_;
    if (initAttr_ != 0) return initAttr_;
    int rc = posix_spawn_file_actions_adddup2(&actions_, stdinFd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, 2);
    // Not every descriptor of this process is close-on-exec (sockets of other libraries, say);
    // the child must not keep any of them open.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int initActions_;
  int initAttr_;
};

std::optional<base::Error> exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)), base::ErrorKind::exit);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text.append(" (core dumped)");
    return base::Error(std::move(text), base::ErrorKind::exit);
  }
  // Stopped or continued children are not reported without WUNTRACED/WCONTINUED.
  return base::Error("exit status unknown: " + std::to_string(status), base::ErrorKind::exit);
}

}  // namespace

RunResult runCombined(const std::string& path, const std::vector<std::string>& argv) {
  RunResult result;

  // Opened here rather than by a spawn action so that a failure can be told apart from a
  // failure to execute the program.
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) {
    result.error = sysError("open /dev/null", errno);
    return result;
  }
  int err = 0;
  if (!liftAboveStdio(devNull, err)) {
    result.error = sysError("open /dev/null", err);
    return result;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = sysError("pipe2", errno);
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  if (!liftAboveStdio(readEnd, err) || !liftAboveStdio(writeEnd, err)) {
    result.error = sysError("pipe2", err);
    return result;
  }

  SpawnSetup setup;
  if (const int rc = setup.prepare(devNull.get(), writeEnd.get()); rc != 0) {
    result.error = sysError("fork/exec " + path, rc);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = dedupedEnvironment();

  pid_t pid = -1;
  // glibc's posix_spawn reports the child's exec failure through its return value.
  const int rc =
      posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), env.data());
  if (rc != 0) {
    result.error = sysError("fork/exec " + path, rc);
    return result;
  }
  // Only the child may hold the write end, so end of file means every writer is gone.
  writeEnd.reset();
  devNull.reset();

  // The pipe is drained here, then the child is reaped. Reading in this thread gives the same
  // outcome as copying from a separate task while waiting: the call returns only after both end
  // of file and the child's exit, and a child blocked on a full pipe is never waited on before
  // its output is read. It saves a thread start per run.
  int readErr = 0;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = errno;
      break;
    }
  }
  // Closing our end first lets a child still writing see a broken pipe instead of blocking.
  readEnd.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const int waitErr = waited < 0 ? errno : 0;

  if (readErr != 0) {
    result.output.clear();
    result.error = sysError("read", readErr);
    return result;
  }
  if (waitErr != 0) {
    result.output.clear();
    result.error = sysError("wait", waitErr);
    return result;
  }
  result.error = exitError(status);
  return result;
}

}  // namespace process
