/*
 * Turns raw error and signal numbers into fixed English phrases for messages. Both functions are
 * plain lookups without shared state: error numbers go through a switch over the errno constants,
 * while signal numbers index a table whose order is the numbering itself. A number without an
 * entry still gives a readable text, made of a short prefix and the decimal number.
 */
#include "process/error_text.h"

#include <cerrno>
#include <csignal>
#include <iterator>

namespace process {

std::string errnoText(int err) {
  // Not strerror(): its wording depends on the C library and the locale, and these texts are
  // part of the messages users and tests match against.
  switch (err) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case E2BIG:
      return "argument list too long";
    case ENOEXEC:
      return "exec format error";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ETXTBSY:
      return "text file busy";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    default:
      // Zero and negative values land here too: 0 gives "errno 0" and -1 gives "errno -1".
      return "errno " + std::to_string(err);
  }
}

std::string signalName(int sig) {
  // Indexed by the Linux signal number.
  static const char* const names[] = {
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The table starts at signal 1, hence the shift: 9 reads names[8], "killed", and 31 reads
  // names[30], the last entry. The lower bound keeps 0 and negative numbers from indexing before
  // the array.
  if (sig >= 1 && sig <= static_cast<int>(std::size(names))) return names[sig - 1];
  return "signal " + std::to_string(sig);
}

}  // namespace process
