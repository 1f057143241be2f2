#include "prom/standard/proc_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/read_file.h"

namespace prom {
namespace {

// The whole file, copied out of the kept buffer.
std::optional<std::string> wholeFile(ProcFile& file, const std::string& path) {
  return file.read(path, [](std::string_view text) { return std::optional<std::string>(text); });
}

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/proc_read_testXXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(root_); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << text;
    return (root_ / name).string();
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

TEST(ParseNumber, TakesADecimalIntegerWithNothingAroundIt) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> unsignedValue;
    std::optional<std::int64_t> signedValue;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"0042", 42, 42},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      {"-1", std::nullopt, -1},
      {"", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},  // the characters either side of the digits
      {":", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUint(c.text), c.unsignedValue) << c.text;
    EXPECT_EQ(parseInt(c.text), c.signedValue) << c.text;
  }
}

TEST(ProcFile, ReadsWholeFilesOfAnySizeAgainAndAgain) {
  TempDir dir;
  ProcFile file;
  // Around the first read's room and far past it, then small again; the second read of each
  // starts from the room the first left.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u, 10u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
    const std::string path = dir.write("f", text);
    EXPECT_EQ(wholeFile(file, path), text);
    EXPECT_EQ(wholeFile(file, path), text);
  }
}

TEST(ProcFile, FollowsPathChangesAndComesBackAfterAFailure) {
  TempDir dir;
  const std::string a = dir.write("a", "first\n"), b = dir.write("b", "second\n");
  ProcFile file;
  EXPECT_EQ(wholeFile(file, a), "first\n");
  EXPECT_EQ(wholeFile(file, b), "second\n");
  EXPECT_EQ(wholeFile(file, dir.path("missing")), std::nullopt);
  EXPECT_EQ(wholeFile(file, a), "first\n");
  // A directory opens but does not read: no value, and the next good path reads.
  EXPECT_EQ(wholeFile(file, fs::path(a).parent_path().string()), std::nullopt);
  EXPECT_EQ(wholeFile(file, b), "second\n");
}

// What makes keeping the descriptor right: the proc file system writes the text anew for every
// read from the start.
TEST(ProcFile, SeesAProcFileChangeBetweenReads) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_cur, 100u);
  ProcFile file;
  auto before = wholeFile(file, "/proc/self/limits");
  ASSERT_TRUE(before);
  rlimit lower = saved;
  lower.rlim_cur = 99;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  auto after = wholeFile(file, "/proc/self/limits");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(after);
  // The soft limit, padded to its column, as the kernel writes it.
  const std::string lowered = "\nMax open files            99 ";
  EXPECT_EQ(before->find(lowered), std::string::npos);
  EXPECT_NE(after->find(lowered), std::string::npos) << *after;
}

TEST(ProcDir, CountsTheEntriesAsTheyAreNow) {
  ProcDir fds;
  auto before = fds.countEntries("/proc/self/fd");
  ASSERT_TRUE(before);
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(fds.countEntries("/proc/self/fd"), *before + 1);
  ::close(extra);
  EXPECT_EQ(fds.countEntries("/proc/self/fd"), *before);

  TempDir dir;
  EXPECT_EQ(fds.countEntries(dir.path("")), 0u);
  dir.write("x", "");
  dir.write("y", "");
  EXPECT_EQ(fds.countEntries(dir.path("")), 2u);
  // More entries than one read of the listing takes, twice over to see it start again.
  for (int i = 0; i < 600; ++i) dir.write("entry-with-a-longish-name-" + std::to_string(i), "");
  EXPECT_EQ(fds.countEntries(dir.path("")), 602u);
  EXPECT_EQ(fds.countEntries(dir.path("")), 602u);
  EXPECT_EQ(fds.countEntries(dir.path("missing")), std::nullopt);
  EXPECT_EQ(fds.countEntries(dir.path("x")), std::nullopt);
}

TEST(ProcDir, StatusFollowsThePathAndComesBackAfterAFailure) {
  TempDir dir;
  dir.write("x", "");
  fs::create_directory(dir.path("sub"));
  ProcDir d;
  auto top = d.status(dir.path(""));
  ASSERT_TRUE(top);
  EXPECT_TRUE(S_ISDIR(top->st_mode));
  EXPECT_EQ(top->st_nlink, 3u);  // ".", its name in /tmp, "sub/.."
  EXPECT_EQ(d.status(dir.path("x")), std::nullopt);
  EXPECT_EQ(d.status(dir.path("missing")), std::nullopt);
  auto sub = d.status(dir.path("sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->st_nlink, 2u);
  EXPECT_EQ(d.countEntries(dir.path("")), 2u);
  EXPECT_EQ(d.status(dir.path(""))->st_ino, top->st_ino);
}

}  // namespace
}  // namespace prom
