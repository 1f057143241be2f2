#include "prom/standard/proc_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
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

}  // namespace

bool hasFileSystem(const std::string& path, long type) {
  struct statfs s {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &s);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && s.f_type == type;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  return parseWhole<std::int64_t>(text);
}

// By hand: a scrape parses a dozen of these, and the general conversion costs several times more.
std::optional<std::uint64_t> parseUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (digit > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

void KeptDescriptor::close() {
  fd_.reset();
  path_.clear();
}

bool KeptDescriptor::openFor(const std::string& path) {
  if (fd_.valid() && path_ == path) return true;
  close();
  int fd;
  do {
    fd = ::open(path.c_str(), flags_ | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_.reset(fd);
  path_ = path;
  return true;
}

// From offset 0: a proc file continues where the previous read of the same descriptor ended, so
// reading on at the offset reached keeps one consistent text. A proc file fills the buffer while
// text is left, so a read that leaves room ended the file.
bool ProcFile::fill(int fd) {
  // Room for the last size and then some, as the file may have grown since.
  reserve(std::max({size_ + size_ / 2, std::size_t{4096}}));
  std::size_t got = 0;
  for (;;) {
    if (got == room_) reserve(room_ * 2);
    const std::size_t room = room_ - got;
    const ssize_t n = ::pread(fd, buffer_.get() + got, room, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      size_ = 0;
      return false;
    }
    got += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < room) break;
  }
  size_ = got;
  return true;
}

// Grows the buffer to at least n bytes, keeping what it holds; new room is not zeroed, as pread
// fills it.
void ProcFile::reserve(std::size_t n) {
  if (n <= room_) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(n);
  if (room_ > 0) std::memcpy(bigger.get(), buffer_.get(), room_);
  buffer_ = std::move(bigger);
  room_ = n;
}

std::optional<std::size_t> ProcDir::countEntries(const std::string& path) {
  return dir_.with(path, [](int fd) -> std::optional<std::size_t> {
    // Back to the start, as a fresh open would be, then the raw records of the listing.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    alignas(dirent64) char records[8192];
    std::size_t n = 0;
    for (;;) {
      const ssize_t got = ::getdents64(fd, records, sizeof records);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(records + at);
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        at += e->d_reclen;
      }
    }
  });
}

std::optional<struct stat> ProcDir::status(const std::string& path) {
  return dir_.with(
      path, [](int fd) -> std::optional<struct stat> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return st;
      });
}

}  // namespace prom
