#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Each descriptor is closed once, by its last owner, and a released one not at all.
TEST(UniqueFd, ClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    a = std::move(b);
    a.reset(a.get());  // owning the same number again keeps it open
    EXPECT_TRUE(isOpen(fds[0]));
    UniqueFd c(fds[1]);
    a = std::move(c);  // closes fds[0]
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));
    EXPECT_EQ(a.release(), fds[1]);
  }
  EXPECT_TRUE(isOpen(fds[1]));
  ::close(fds[1]);
}

}  // namespace
}  // namespace base
