#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace prom {

// Small readers for the proc file system; a failure is "no value", the callers drop what depends
// on it.

// What a limit of "unlimited" (or cgroup "max") counts as.
inline constexpr double kUnlimited = 18446744073709551615.0;

// Whether path lies on a file system of the given type (a magic number of statfs(2)).
bool hasFileSystem(const std::string& path, long type);

// A decimal integer with nothing else around it.
std::optional<std::int64_t> parseInt(std::string_view text);
std::optional<std::uint64_t> parseUint(std::string_view text);

// A descriptor kept open between calls, for the path of the last call: reopened when the path
// differs, and dropped after a failed use, a fresh one getting one more try. Proc files produce
// their text anew for a read from offset 0, and opening and closing one costs more than reading
// it, several times so for net/netstat. The descriptor is one of the entries of /proc/self/fd, as
// one opened for the call would be.
// REQUIRES: uses take turns (the owner's lock), and use does not come back to this descriptor.
class KeptDescriptor {
 public:
  explicit KeptDescriptor(int openFlags) : flags_(openFlags) {}
  KeptDescriptor(const KeptDescriptor&) = delete;
  KeptDescriptor& operator=(const KeptDescriptor&) = delete;

  // use(fd) for the descriptor of path; its nullopt is a failure. Nullopt when it cannot open.
  template <class Use>
  auto with(const std::string& path, Use&& use) -> decltype(use(0)) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!openFor(path)) return std::nullopt;
      if (auto got = use(fd_.get())) return got;
      close();
    }
    return std::nullopt;
  }

 private:
  bool openFor(const std::string& path);
  void close();

  const int flags_;
  base::UniqueFd fd_;
  std::string path_;  // what fd_ was opened for
};

// A file read whole at every call through a kept descriptor, into a buffer kept with it.
// REQUIRES: reads take turns (the owner's lock).
class ProcFile {
 public:
  ProcFile() : file_(O_RDONLY) {}
  // parse(text) of the whole file, an optional; nullopt too when the file cannot be read. The
  // text is valid only during the call.
  template <class Parse>
  auto read(const std::string& path, Parse&& parse) -> decltype(parse(std::string_view())) {
    decltype(parse(std::string_view())) parsed;
    // A parse that fails is an answer, not a failed read: the descriptor is kept.
    (void)file_.with(path, [&](int fd) -> std::optional<bool> {
      if (!fill(fd)) return std::nullopt;
      parsed = parse(std::string_view(buffer_.get(), size_));
      return true;
    });
    return parsed;
  }

 private:
  bool fill(int fd);  // the whole file into the buffer
  void reserve(std::size_t n);

  KeptDescriptor file_;
  // The last text read, size_ bytes in room_. The room is kept, so that a read needs neither an
  // allocation nor, with room for the last size, a second call.
  std::unique_ptr<char[]> buffer_;
  std::size_t room_ = 0;
  std::size_t size_ = 0;
};

// A directory listed or looked at anew at every call through a kept descriptor.
// REQUIRES: calls take turns (the owner's lock).
class ProcDir {
 public:
  ProcDir() : dir_(O_RDONLY | O_DIRECTORY) {}
  // The number of entries, "." and ".." not counted.
  std::optional<std::size_t> countEntries(const std::string& path);
  // What fstat says of the directory: cheaper than a listing where the proc file system puts a
  // count in it (the size of /proc/self/fd, the link count of /proc/self/task).
  std::optional<struct stat> status(const std::string& path);

 private:
  KeptDescriptor dir_;
};

}  // namespace prom
