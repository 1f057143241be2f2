#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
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
// one opened for the call would be. Safe to use from several threads at once (uses take turns).
class KeptDescriptor {
 public:
  explicit KeptDescriptor(int openFlags) : flags_(openFlags) {}
  KeptDescriptor(const KeptDescriptor&) = delete;
  KeptDescriptor& operator=(const KeptDescriptor&) = delete;

  // use(fd) for the descriptor of path; its nullopt is a failure. Nullopt when it cannot open.
  // REQUIRES: use does not come back to this descriptor (its turn is held meanwhile).
  template <class Use>
  auto with(const std::string& path, Use&& use) -> decltype(use(0)) {
    const base::MutexLock lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!openFor(path)) return std::nullopt;
      if (auto got = use(fd_.get())) return got;
      close();
    }
    return std::nullopt;
  }

 private:
  bool openFor(const std::string& path) REQUIRES(mu_);
  void close() REQUIRES(mu_);

  const int flags_;
  base::Mutex mu_;
  base::UniqueFd fd_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);  // what fd_ was opened for
};

// A file read whole at every call through a kept descriptor, into a buffer kept with it.
class KeptFile {
 public:
  KeptFile() : file_(O_RDONLY) {}
  // parse(text) of the whole file, an optional; nullopt too when the file cannot be read. The
  // text is valid only during the call, which holds the descriptor's turn: parse and return
  // quickly.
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
  bool fill(int fd);  // the whole file into the buffer; only inside file_.with()
  void reserve(std::size_t n);

  KeptDescriptor file_;
  // The last text read, size_ bytes in room_. The room is kept, so that a read needs neither an
  // allocation nor, with room for the last size, a second call. Used only inside file_.with().
  std::unique_ptr<char[]> buffer_;
  std::size_t room_ = 0;
  std::size_t size_ = 0;
};

// A directory listed or looked at anew at every call through a kept descriptor.
class KeptDir {
 public:
  KeptDir() : dir_(O_RDONLY | O_DIRECTORY) {}
  // The number of entries, "." and ".." not counted.
  std::optional<std::size_t> countEntries(const std::string& path);
  // What fstat says of the directory: cheaper than a listing where the proc file system puts a
  // count in it (the size of /proc/self/fd, the link count of /proc/self/task).
  std::optional<struct stat> status(const std::string& path);

 private:
  KeptDescriptor dir_;
};

}  // namespace prom
