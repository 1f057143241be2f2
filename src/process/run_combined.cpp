#include "process/run_combined.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/errno_text.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "process/signal_name.h"

extern char** environ;

namespace process {
namespace {

// Moves a close-on-exec descriptor above 2; 0 or the error number. If one of ours landed on 0..2
// (the parent's own standard streams were closed), the child's dup2 onto the same number would be
// a no-op that leaves close-on-exec set, and the child would lose that stream.
int liftAboveStdio(base::UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// The child's standard streams, and our end of its output.
struct Streams {
  base::UniqueFd devNull;   // its standard input
  base::UniqueFd readEnd;   // ours: standard output and standard error interleaved
  base::UniqueFd writeEnd;  // its standard output and standard error
};

// Opened here rather than in the child so that a failure can be told apart from a failure to
// execute the program.
base::Result<Streams> openStreams() {
  Streams s;
  s.devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!s.devNull.valid()) return base::errnoError("open /dev/null", errno);
  if (const int err = liftAboveStdio(s.devNull); err != 0) {
    return base::errnoError("open /dev/null", err);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::errnoError("pipe2", errno);
  s.readEnd.reset(fds[0]);
  s.writeEnd.reset(fds[1]);
  int err = liftAboveStdio(s.readEnd);
  if (err == 0) err = liftAboveStdio(s.writeEnd);
  if (err != 0) return base::errnoError("pipe2", err);
  return s;
}

// The argument list as execve takes it, viewing argv.
std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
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
// The child's pid, or -1 with errno set.
pid_t startChild(const ChildPlan& plan) {
  // Every signal stays blocked until the child has reset their dispositions (see execChild).
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  if (const int err = pthread_sigmask(SIG_SETMASK, &all, &saved); err != 0) {
    errno = err;
    return -1;
  }
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(plan);
  const int err = errno;
  // Cannot fail: the mask is the one just read back.
  (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return pid;
}

// What the child sent up the error pipe: nothing when the exec closed the child's copy of the
// write end (end of file), else the error number of the step that failed, and the child has
// exited.
std::optional<int> execError(const base::UniqueFd& errorRead) {
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof childErr)) return std::nullopt;
  return childErr;
}

// Waits for the child's end, retrying on EINTR; its wait status.
base::Result<int> reap(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return base::errnoError("wait", errno);
  return status;
}

// Starts the program on the streams; its pid, or "fork/exec PATH: " and the reason of the step
// that failed: the error pipe, the limit, the fork, a step in the child or the exec itself.
base::Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv,
                          const Streams& streams, const RunOptions& options) {
  const auto fail = [&path](int err) { return base::errnoError("fork/exec " + path, err); };
  // Built before vfork: the child may not allocate.
  std::vector<char*> args = argumentVector(argv);
  std::vector<char*> env = dedupedEnvironment();
  ChildPlan plan{.path = path.c_str(),
                 .argv = args.data(),
                 .envp = env.data(),
                 .stdinFd = streams.devNull.get(),
                 .outputFd = streams.writeEnd.get(),
                 .errorFd = -1,
                 .openFiles = std::nullopt};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  base::UniqueFd errorRead(fds[0]);
  base::UniqueFd errorWrite(fds[1]);
  // On 0..2 the child's own dup2 calls would replace it.
  if (const int err = liftAboveStdio(errorWrite); err != 0) return fail(err);
  plan.errorFd = errorWrite.get();

  if (options.openFilesSoftLimit) {
    rlimit ours{};
    if (::getrlimit(RLIMIT_NOFILE, &ours) != 0) return fail(errno);
    rlimit theirs = ours;
    theirs.rlim_cur = std::min<rlim_t>(*options.openFilesSoftLimit, ours.rlim_max);
    if (theirs.rlim_cur != ours.rlim_cur) plan.openFiles = theirs;
  }

  const pid_t pid = startChild(plan);
  if (pid < 0) return fail(errno);
  errorWrite.reset();
  if (const std::optional<int> childErr = execError(errorRead)) {
    // Its status says no more than the error number does.
    (void)reap(pid);
    return fail(*childErr);
  }
  return pid;
}

// Reads the pipe to end of file, then closes it; the output, or the read error.
base::Result<std::string> readToEnd(base::UniqueFd readEnd) {
  std::string output;
  char buf[4096];
  int readErr = 0;
  while (true) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = errno;
      break;
    }
  }
  // Closing our end before the wait lets a child still writing see a broken pipe instead of
  // blocking.
  readEnd.reset();
  if (readErr != 0) return base::errnoError("read", readErr);
  return output;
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
  base::Result<Streams> streams = openStreams();
  if (!streams) return {"", streams.error()};
  const base::Result<pid_t> pid = spawn(path, argv, *streams, options);
  if (!pid) return {"", pid.error()};
  // Only the child may hold the write end, so end of file means every writer is gone.
  streams->writeEnd.reset();
  streams->devNull.reset();

  // The pipe is drained here, then the child is reaped. Reading in this thread gives the same
  // outcome as copying from a separate task while waiting: the call returns only after both end
  // of file and the child's exit, and a child blocked on a full pipe is never waited on before
  // its output is read. It saves a thread start per run.
  base::Result<std::string> output = readToEnd(std::move(streams->readEnd));
  const base::Result<int> status = reap(*pid);
  if (!output) return {"", output.error()};
  if (!status) return {"", status.error()};
  return {std::move(output).value(), exitError(*status)};
}

}  // namespace process
