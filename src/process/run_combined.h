#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace process {

// What running a program produced. error is empty on exit status 0; of kind ErrorKind::exit when
// the program ran but exited non-zero or died by a signal (output is kept); of another kind when
// it could not be started or its output could not be read (output is then empty).
struct RunResult {
  std::string output;
  std::optional<base::Error> error;
};

struct RunOptions {
  // The soft limit on open files the program starts with, at most our hard limit; unset: ours.
  // A process that raised its own limit can so keep the programs it runs at the one they expect.
  std::optional<std::uint64_t> openFilesSoftLimit;
};

// Runs the program at path directly, without a shell, with argv as its argument list (argv[0]
// included), standard input from /dev/null and standard output and standard error on one pipe
// read to end of file, so both streams arrive interleaved in the order written. The child gets no
// other descriptor, a copy of the environment with each name once (its first occurrence), default
// signal dispositions and an empty signal mask. Blocks until the pipe is drained and the child
// reaped; no time limit. Safe to call from several threads at once, as long as nothing changes
// the environment meanwhile.
RunResult runCombined(const std::string& path, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

}  // namespace process
