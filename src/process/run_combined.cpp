#include "process/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "process/error_text.h"

extern char** environ;

namespace process {
namespace {

// Moves a close-on-exec descriptor above 2. If one of ours landed on 0..2 (the parent's own
// standard streams were closed), the child's dup2 onto the same number would be a no-op that
// leaves close-on-exec set, and the child would lose that stream.
bool liftAboveStdio(base::UniqueFd& fd, int& err) {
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

// How a child is started: its program, its standard streams and the error pipe's write end (all
// above 2), and the open-file limit it gets if it is not to keep ours.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdinFd;
  int outputFd;
  int errorFd;
  std::optional<rlimit> openFiles;
};

// Closes every descriptor from 3 on but the error pipe's, which exec closes itself.
bool closeAllButErrorPipe(int errorFd) {
  const unsigned keep = static_cast<unsigned>(errorFd);
  if (keep > 3 && ::close_range(3, keep - 1, 0) != 0) return false;
  return ::close_range(keep + 1, ~0U, 0) == 0;
}

// The child between vfork and exec. It runs on this thread's stack and shares our memory with
// the threads still running (vfork), or is a copy of this multi-threaded process (fork, which
// the thread sanitizer puts in vfork's place). Either way it may make async-signal-safe system
// calls only: no allocation, no lock. The first step that fails sends its error number up the
// error pipe.
[[noreturn]] void execChild(const ChildPlan& plan) {
  // Every signal was blocked before vfork, so no handler of ours runs here; handlers and ignored
  // dispositions go back to the default before signals are let through. SIGKILL and SIGSTOP
  // cannot be changed, and the C library refuses to touch the two it reserves.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &byDefault, nullptr);
  }
  if (::dup2(plan.stdinFd, 0) == 0 && ::dup2(plan.outputFd, 1) == 1 &&
      ::dup2(plan.outputFd, 2) == 2 && closeAllButErrorPipe(plan.errorFd) &&
      (!plan.openFiles || ::setrlimit(RLIMIT_NOFILE, &*plan.openFiles) == 0)) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
  }
  const int err = errno;
  // Four bytes into an empty pipe are written whole or not at all.
  [[maybe_unused]] const ssize_t ignored = ::write(plan.errorFd, &err, sizeof err);
  ::_exit(127);
}

// vfork rather than posix_spawn, which cannot set a limit for the child; rather than fork, whose
// copy of our page tables costs more the larger we are. Only this thread waits for the exec.
pid_t startChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(plan);
  return pid;
}

// Waits for the child's end, retrying on EINTR; 0 or the error number.
int reap(pid_t pid, int& status) {
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited < 0 ? errno : 0;
}

// Starts the child; its pid, or -1 with the error number of what failed (the fork, a step in the
// child, or the exec itself).
pid_t spawn(ChildPlan plan, const RunOptions& options, int& err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return -1;
  }
  base::UniqueFd errorRead(fds[0]);
  base::UniqueFd errorWrite(fds[1]);
  // On 0..2 the child's own dup2 calls would replace it.
  if (!liftAboveStdio(errorWrite, err)) return -1;
  plan.errorFd = errorWrite.get();

  if (options.openFilesSoftLimit) {
    rlimit ours{};
    if (::getrlimit(RLIMIT_NOFILE, &ours) != 0) {
      err = errno;
      return -1;
    }
    rlimit theirs = ours;
    theirs.rlim_cur = std::min<rlim_t>(*options.openFilesSoftLimit, ours.rlim_max);
    if (theirs.rlim_cur != ours.rlim_cur) plan.openFiles = theirs;
  }

  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = startChild(plan);
  const int forkErr = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    err = forkErr;
    return -1;
  }

  // End of file: the exec closed the child's copy of the write end. Four bytes: the error of
  // the step that failed, and the child has exited.
  errorWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof childErr)) return pid;
  int status = 0;
  reap(pid, status);
  err = childErr;
  return -1;
}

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

RunResult runCombined(const std::string& path, const std::vector<std::string>& argv,
                      const RunOptions& options) {
  RunResult result;

  // Opened here rather than in the child so that a failure can be told apart from a failure to
  // execute the program.
  base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) {
    result.error = base::errnoError("open /dev/null", errno);
    return result;
  }
  int err = 0;
  if (!liftAboveStdio(devNull, err)) {
    result.error = base::errnoError("open /dev/null", err);
    return result;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = base::errnoError("pipe2", errno);
    return result;
  }
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  if (!liftAboveStdio(readEnd, err) || !liftAboveStdio(writeEnd, err)) {
    result.error = base::errnoError("pipe2", err);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = dedupedEnvironment();

  const pid_t pid = spawn({.path = path.c_str(),
                           .argv = args.data(),
                           .envp = env.data(),
                           .stdinFd = devNull.get(),
                           .outputFd = writeEnd.get(),
                           .errorFd = -1,
                           .openFiles = std::nullopt},
                          options, err);
  if (pid < 0) {
    result.error = base::errnoError("fork/exec " + path, err);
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
  const int waitErr = reap(pid, status);

  if (readErr != 0) {
    result.output.clear();
    result.error = base::errnoError("read", readErr);
    return result;
  }
  if (waitErr != 0) {
    result.output.clear();
    result.error = base::errnoError("wait", waitErr);
    return result;
  }
  result.error = exitError(status);
  return result;
}

}  // namespace process
