/*
 * Checks readFile on a temporary file with and without a limit, on a removed file, on a directory
 * and on /proc.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace base {
namespace {

TEST(ReadFile, WholeFileUpToTheLimitOrNothingWhenUnreadable) {
  char path[] = "/tmp/read_file_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // More than the reader's 16 KiB buffer, so the content has to be joined from several reads.
  const std::string content(40000, 'x');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  EXPECT_EQ(readFile(path), content);
  EXPECT_EQ(readFile(path, 5), "xxxxx");
  // With limit 0 the file is opened but not read, which gives an empty string, not nullopt.
  EXPECT_EQ(readFile(path, 0), "");
  ::unlink(path);
  EXPECT_EQ(readFile(path), std::nullopt);
  EXPECT_EQ(readFile("/"), std::nullopt);  // a directory cannot be read
  // /proc files report size 0 but have content.
  const auto status = readFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Threads:"), std::string::npos);
}

}  // namespace
}  // namespace base
