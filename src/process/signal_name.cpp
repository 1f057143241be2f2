/*
 * Turns a signal number into fixed text through a lookup table, falling back to the number itself
 * outside the table.
 */
#include "process/signal_name.h"

#include <cerrno>
#include <csignal>
#include <iterator>

namespace process {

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
  // The bound follows the table's length, so the position of an entry is its meaning: 9 reads
  // names[8], "killed", and an entry inserted in the middle would shift every later name. 0,
  // negative numbers and 32 upwards fail the test before any indexing.
  if (sig >= 1 && sig <= static_cast<int>(std::size(names))) return names[sig - 1];
  return "signal " + std::to_string(sig);
}

}  // namespace process
