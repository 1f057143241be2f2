#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace process {

// A test fixture with a fresh directory under /tmp for the programs a test runs, removed with
// everything in it after the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file at rel, below the directory, with that body and mode; its absolute path.
  std::string writeFile(const std::string& rel, const std::string& body, mode_t mode) {
    const std::filesystem::path p = dir_ / rel;
    std::ofstream(p, std::ios::binary) << body;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
    return p.string();
  }

  std::filesystem::path dir_;
};

}  // namespace process
