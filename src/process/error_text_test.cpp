/*
 * Checks both number-to-text lookups against literal phrases, one table of rows per function.
 * After the numbers that have a phrase, each table goes on to some that have none, which must come
 * back as a prefix and the number. A mismatch is reported with the number of its row and does not
 * stop the rows after it.
 */
#include "process/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace process {
namespace {

// The texts appear byte for byte in log lines; the table also pins which constant maps to which
// text, where near neighbours (ENFILE/EMFILE, SIGUSR1/SIGSEGV/SIGUSR2) are easy to swap.
TEST(ErrnoText, Table) {
  // EIO is a real error without a case in errnoText, so it shows the fallback for a valid number;
  // 0 and -1 show it for values that are no error at all.
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
      {EIO, "errno 5"},
      {0, "errno 0"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

TEST(SignalName, Table) {
  // The named rows run from 1 to 31 in numeric order. signalName finds its text by position, so an
  // entry lost from the middle of its array would shift the later ones and fail here from that row
  // on. 0 and 32 lie just outside the two bounds.
  const struct {
    int sig;
    const char* want;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {32, "signal 32"},
      {64, "signal 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(signalName(c.sig), c.want) << c.sig;
}

}  // namespace
}  // namespace process
