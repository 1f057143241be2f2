#include "process/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/clean_path.h"
#include "base/errno_text.h"
#include "base/quote.h"
#include "base/split.h"

namespace process {
namespace {

bool inGroup(gid_t gid) {
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The classic permission-bit rule, for kernels without an effective-id access check.
bool executeBitsAllow(const struct stat& st) {
  const uid_t euid = geteuid();
  if (euid == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st.st_uid == euid) return (st.st_mode & S_IXUSR) != 0;
  if (inGroup(st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// 0 when the path is an executable file for us, else the errno saying why not.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) return executeBitsAllow(st) ? 0 : EACCES;
  return err;
}

base::Error lookupError(std::string_view file, std::string_view why) {
  std::string text = "exec: ";
  text.append(base::quote(file)).append(": ").append(why);
  return base::Error(std::move(text));
}

}  // namespace

base::Result<std::string> lookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    const int err = checkExecutable(path);
    if (err != 0) return lookupError(file, base::errnoText(err));
    return path;
  }

  const char* env = std::getenv("PATH");
  const std::string_view dirs = env == nullptr ? std::string_view() : std::string_view(env);
  // An unset or empty PATH names no directory; an empty entry in a longer one names ".".
  if (!dirs.empty()) {
    for (const std::string_view dir : base::Split(dirs, ':')) {
      std::string candidate(dir.empty() ? std::string_view(".") : dir);
      candidate.append("/").append(file);
      candidate = base::cleanPath(candidate);
      if (checkExecutable(candidate) == 0) {
        // Running a program found through "." or another relative entry would let whoever
        // controls the working directory choose what runs.
        if (candidate.front() != '/') {
          return lookupError(file, "cannot run executable found relative to current directory");
        }
        return candidate;
      }
    }
  }
  return lookupError(file, "executable file not found in $PATH");
}

}  // namespace process
