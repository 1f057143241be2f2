/*
 * Reads a file into a string through plain descriptor calls, repeating those that a signal
 * interrupts and dropping partial data when a read fails.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[16 * 1024];
  bool failed = false;
  while (data.size() < limit) {
    // The request shrinks to what the limit still allows, so data cannot pass it: limit 5 asks for
    // 5 bytes.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return data;
}

}  // namespace base
