#pragma once

#include <dirent.h>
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

// A file read whole at every call through a descriptor kept open between calls. Proc files
// produce their text anew for a read from offset 0, and opening and closing one costs more than
// reading it, several times so for net/netstat. The descriptor is reopened when the path differs
// from the last call's, and after a failed read. Safe to use from several threads at once.
class KeptFile {
 public:
  KeptFile() = default;
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  std::optional<std::string> read(const std::string& path);

 private:
  void close();

  std::mutex mu_;
  int fd_ = -1;              // guarded by mu_
  std::string path_;         // guarded by mu_; what fd_ was opened for
  std::size_t hint_ = 4096;  // guarded by mu_; room for the last size read, so one read suffices
};

// A directory kept open between calls, listed or looked at anew at every call (the descriptor is
// then one of the entries of /proc/self/fd, as a descriptor opened for the call would be).
// Reopened when the path differs from the last call's, and after a failure. Safe to use from
// several threads at once.
class KeptDir {
 public:
  KeptDir() = default;
  ~KeptDir();
  KeptDir(const KeptDir&) = delete;
  KeptDir& operator=(const KeptDir&) = delete;

  // The number of entries, "." and ".." not counted.
  std::optional<std::size_t> countEntries(const std::string& path);
  // What fstat says of the directory: cheaper than a listing where the proc file system puts a
  // count in it (the size of /proc/self/fd, the link count of /proc/self/task).
  std::optional<struct stat> status(const std::string& path);

 private:
  bool openFor(const std::string& path);  // with mu_ held
  void close();

  std::mutex mu_;
  int fd_ = -1;         // guarded by mu_
  DIR* dir_ = nullptr;  // guarded by mu_; made at the first listing, then owns fd_
  std::string path_;    // guarded by mu_
};

}  // namespace prom
