/*
 * Runs lookPath against real files, directories and links in a temporary tree. The fixture builds
 * the tree and makes it the working directory, so that relative and empty PATH pieces find known
 * candidates; each case then sets or unsets PATH and compares the found path or the whole error
 * text. PATH and the working directory belong to the whole process, so these tests must not share
 * it with threads that use either.
 */
#include "process/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "process/temp_dir_for_tests.h"

namespace process {
namespace {

namespace fs = std::filesystem;

// Also the answer when candidates exist but none is accepted: a search by bare name doesn't tell
// why each one was passed over.
const char kNotFound[] = "exec: \"systemctl\": executable file not found in $PATH";
const char kRelative[] =
    "exec: \"systemctl\": cannot run executable found relative to current directory";

// A directory tree of candidates; the working directory is its root while a test runs, and PATH
// and the working directory are put back afterwards.
class LookPathTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure in the base class's SetUp only returns from that function, so it has to be
    // asked for here before the tree is built.
    if (HasFatalFailure()) return;
    // Copied, since a later setenv may invalidate the pointer from getenv. An unset PATH leaves
    // savedPath_ empty, which TearDown tells apart from a PATH set to "".
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    savedCwd_ = fs::current_path();

    // "isdir/systemctl" is itself a directory, a candidate with the right name but the wrong type.
    for (const char* d :
         {"none", "good", "good2", "noexec", "isdir/systemctl", "link", "dangling", "rel"}) {
      fs::create_directories(dir_ / d);
    }
    writeFile("good/systemctl", 0755);
    writeFile("good2/systemctl", 0755);
    writeFile("noexec/systemctl", 0644);
    writeFile("rel/systemctl", 0755);
    writeFile("systemctl", 0755);  // found through an empty PATH piece
    // Link targets resolve from the link's own directory, so this one leads to good2/systemctl;
    // the next one leads nowhere, and stat fails on it.
    fs::create_symlink("../good2/systemctl", dir_ / "link/systemctl");
    fs::create_symlink("../nowhere", dir_ / "dangling/systemctl");
    fs::current_path(dir_);
  }

  void TearDown() override {
    fs::current_path(savedCwd_);
    if (savedPath_) {
      setenv("PATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    TempDirTest::TearDown();
  }

  void writeFile(const std::string& rel, mode_t mode) {
    TempDirTest::writeFile(rel, "#!/bin/sh\n", mode);
  }

  // "{root}" in a template stands for the tree's absolute path.
  std::string expand(std::string text) const {
    // Each pass replaces the first placeholder left, 6 being the length of "{root}". The loop ends
    // only because the tree's path doesn't contain that text itself.
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
      text.replace(at, 6, dir_.string());
    }
    return text;
  }

  std::optional<std::string> savedPath_;
  fs::path savedCwd_;
};

// A relative candidate that passes the check ends the search with a refusal: in
// "{root}/none::{root}/good" the empty piece finds the tree's own systemctl, and good is never
// reached. Relative pieces without an acceptable candidate are passed over, as in
// "none:noexec:{root}/good".
TEST_F(LookPathTest, SearchesPathInOrder) {
  const struct {
    const char* name;
    std::optional<std::string> path;  // nullopt: PATH unset
    std::string want;                 // the found path, or the error text
    bool ok;
  } cases[] = {
      {"unset", std::nullopt, kNotFound, false},
      {"empty is no directory at all", "", kNotFound, false},
      {"absent then found", "{root}/none:/nonexistent:{root}/good", "{root}/good/systemctl", true},
      {"first accepted wins", "{root}/good2:{root}/good", "{root}/good2/systemctl", true},
      {"no execute bit skipped", "{root}/noexec:{root}/good", "{root}/good/systemctl", true},
      {"directory skipped", "{root}/isdir:{root}/good", "{root}/good/systemctl", true},
      {"link followed, its own path kept", "{root}/dangling:{root}/link:{root}/good",
       "{root}/link/systemctl", true},
      {"only rejected candidates", "{root}/none:{root}/noexec:{root}/isdir", kNotFound, false},
      {"candidate cleaned", "{root}//good/./../good/", "{root}/good/systemctl", true},
      {"empty piece in the middle", "{root}/none::{root}/good", kRelative, false},
      {"empty piece at the end", "{root}/none:", kRelative, false},
      {"dot piece", ".:{root}/good", kRelative, false},
      {"relative piece", "rel:{root}/good", kRelative, false},
      {"relative piece without candidate", "none:noexec:{root}/good", "{root}/good/systemctl",
       true},
  };
  for (const auto& c : cases) {
    if (c.path) {
      setenv("PATH", expand(*c.path).c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    const auto got = lookPath("systemctl");
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line reads the value, which only a successful
      // result holds.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got.value(), expand(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
      EXPECT_EQ(got.error().text(), c.want) << c.name;
      EXPECT_FALSE(got.error().has(base::ErrorKind::exit)) << c.name;
    }
  }
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsGiven) {
  // With PATH unset, a hit can only come from checking the given path directly.
  unsetenv("PATH");
  const std::string good = expand("{root}/good/systemctl");
  const auto found = lookPath(good);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found.value(), good);

  // Unlike a bare name, a name with a slash reports the reason for its one candidate, here the
  // missing execute bit.
  const std::string noexec = expand("{root}/noexec/systemctl");
  const auto refused = lookPath(noexec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "exec: \"" + noexec + "\": permission denied");
}

}  // namespace
}  // namespace process
