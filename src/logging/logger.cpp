#include "logging/logger.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "base/write_all.h"
#include "clock/civil.h"
#include "clock/time.h"

namespace logging {

Logger::Logger(int fd) : fd_(fd) {}

void Logger::print(std::string_view message) {
  const clk::CivilTime c = clk::civilTime(clk::now());
  char prefix[64];
  const int n =
      std::snprintf(prefix, sizeof prefix, "%04lld/%02d/%02d %02d:%02d:%02d ",
                    static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  const base::MutexLock lock(mu_);
  // A failed write is dropped: the logger has nowhere else to report its own failure.
  (void)base::writeAll(fd_, line);
}

void Logger::fatal(std::string_view message) {
  print(message);
  ::_exit(1);
}

Logger& defaultLogger() {
  // Never destroyed, so a line logged while the process exits still has a logger.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace logging
