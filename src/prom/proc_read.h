#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace prom {

// Small readers for the proc file system; a failure is "no value", the callers drop what depends
// on it.

// What a limit of "unlimited" (or cgroup "max") counts as.
inline constexpr double kUnlimited = 18446744073709551615.0;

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
  ~KeptDescriptor();
  KeptDescriptor(const KeptDescriptor&) = delete;
  KeptDescriptor& operator=(const KeptDescriptor&) = delete;

  // use(fd) for the descriptor of path; its nullopt is a failure. Nullopt when it cannot open.
  template <class Use>
  auto with(const std::string& path, Use&& use) -> decltype(use(0)) {
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!openFor(path)) return std::nullopt;
      if (auto got = use(fd_)) return got;
      close();
    }
    return std::nullopt;
  }

 private:
  bool openFor(const std::string& path);  // with mu_ held
  void close();                           // with mu_ held

  const int flags_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  std::string path_;  // guarded by mu_; what fd_ was opened for
};

// A file read whole at every call through a kept descriptor.
class KeptFile {
 public:
  KeptFile();
  std::optional<std::string> read(const std::string& path);

 private:
  KeptDescriptor file_;
  // Room for the last size read, so one read suffices; used only inside file_.with().
  std::size_t hint_ = 4096;
};

// A directory listed or looked at anew at every call through a kept descriptor.
class KeptDir {
 public:
  KeptDir();
  // The number of entries, "." and ".." not counted.
  std::optional<std::size_t> countEntries(const std::string& path);
  // What fstat says of the directory: cheaper than a listing where the proc file system puts a
  // count in it (the size of /proc/self/fd, the link count of /proc/self/task).
  std::optional<struct stat> status(const std::string& path);

 private:
  KeptDescriptor dir_;
};

}  // namespace prom
