#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace logging {

// Writes "YYYY/MM/DD HH:MM:SS message" (local zone, read at the call) to a descriptor, adding a
// line feed only when the message lacks one. Each line is built whole and written with one
// write() under a lock, so lines never interleave; write failures are ignored. Safe to call from
// several threads at once.
class Logger {
 public:
  explicit Logger(int fd);
  void print(std::string_view message);
  // Writes the line, then ends the process at once with status 1 (no destructors, no flushing).
  [[noreturn]] void fatal(std::string_view message);

 private:
  int fd_;
  base::Mutex mu_;  // held across the write of one line
};

// The process-wide logger, on standard error.
Logger& defaultLogger();
inline void print(std::string_view message) { defaultLogger().print(message); }
[[noreturn]] inline void fatal(std::string_view message) { defaultLogger().fatal(message); }

// %v of a list of texts: "[a b c]", elements unquoted, separated by single spaces.
std::string formatList(const std::vector<std::string>& items);

}  // namespace logging
