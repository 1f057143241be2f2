#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

// The texts appear byte for byte in log lines; the table also pins which constant maps to which
// text, where near neighbours (ENFILE/EMFILE) are easy to swap.
TEST(ErrnoText, Table) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
      {EIO, "input/output error"},
      {EADDRINUSE, "address already in use"},
      {EBADMSG, "bad message"},
      {999999, "errno 999999"},
      {0, "errno 0"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace base
