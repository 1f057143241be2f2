#include "prom/proc_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace prom {

namespace {

template <class T>
std::optional<T> parseWhole(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole file from offset 0. A proc file continues where the previous read of the same
// descriptor ended, so reading on at the offset reached keeps one consistent text. A proc file
// fills the buffer while text is left, so a read that leaves room ended the file: with room for
// the last size, one call reads it.
std::optional<std::string> readFromStart(int fd, std::size_t& hint) {
  std::string data(hint, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2);
    const std::size_t room = data.size() - got;
    const ssize_t n = ::pread(fd, data.data() + got, room, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < room) break;
  }
  data.resize(got);
  hint = std::max<std::size_t>(4096, got + got / 2 + 1);
  return data;
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view text) {
  return parseWhole<std::int64_t>(text);
}

std::optional<std::uint64_t> parseUint(std::string_view text) {
  return parseWhole<std::uint64_t>(text);
}

KeptFile::~KeptFile() { close(); }

void KeptFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::optional<std::string> KeptFile::read(const std::string& path) {
  std::lock_guard lock(mu_);
  // A descriptor that fails to read is not kept; a fresh one gets one more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 || path_ != path) {
      close();
      fd_ = openRetrying(path, O_RDONLY);
      if (fd_ < 0) return std::nullopt;
      path_ = path;
    }
    if (auto text = readFromStart(fd_, hint_)) return text;
    close();
  }
  return std::nullopt;
}

KeptDir::~KeptDir() { close(); }

void KeptDir::close() {
  if (dir_) {
    ::closedir(dir_);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  dir_ = nullptr;
  fd_ = -1;
  path_.clear();
}

bool KeptDir::openFor(const std::string& path) {
  if (fd_ >= 0 && path_ == path) return true;
  close();
  fd_ = openRetrying(path, O_RDONLY | O_DIRECTORY);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

std::optional<std::size_t> KeptDir::countEntries(const std::string& path) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!openFor(path)) return std::nullopt;
    if (!dir_ && !(dir_ = ::fdopendir(fd_))) {
      close();
      return std::nullopt;
    }
    // Rewinding makes the listing start over, as a fresh open would.
    ::rewinddir(dir_);
    std::size_t n = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    if (errno == 0) return n;
    close();
  }
  return std::nullopt;
}

std::optional<struct stat> KeptDir::status(const std::string& path) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!openFor(path)) return std::nullopt;
    struct stat st {};
    if (::fstat(fd_, &st) == 0) return st;
    close();
  }
  return std::nullopt;
}

}  // namespace prom
