/*
 * Checks which zone a TZ value selects, using generated files and the zone files installed on the
 * machine, which the Asia/Shanghai cases need. Each table case must yield a zone, since
 * loadZoneFromTz falls back to the built-in UTC instead of returning null.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "clock/tzif_writer_for_tests.h"
#include "clock/zone.h"

namespace clk {
namespace {

// A zone file in a temporary directory, removed at the end.
class TempZoneFile {
 public:
  explicit TempZoneFile(const std::string& content) {
    // A writable array, because mkstemp puts the final name into it; path_ can be set only after
    // that call.
    char pattern[] = "/tmp/zone_test.XXXXXX";
    const int fd = mkstemp(pattern);
    // EXPECT and not ASSERT, which returns from the function and so cannot be used in a
    // constructor.
    EXPECT_GE(fd, 0);
    path_ = pattern;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempZoneFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LocalZone, TzTable) {
  // good, bad and goodAt must outlive the table below, which keeps bare pointers into their
  // strings.
  const TempZoneFile good(
      tzif_for_tests::writeTzif({'2', {{"TST", 3 * 3600, false}}, {}, "", 0, false}));
  const TempZoneFile bad("not a zone file");
  const std::string goodAt = ":" + good.path();
  struct Case {
    const char* tz;
    const char* name;  // "UTC" for the built-in UTC
    const char* abbr;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"", "UTC", "UTC", 0},
      {":", "UTC", "UTC", 0},
      {"UTC", "UTC", "UTC", 0},
      {":UTC", "UTC", "UTC", 0},
      {"Asia/Shanghai", "Asia/Shanghai", "CST", 8 * 3600},
      {":Asia/Shanghai", "Asia/Shanghai", "CST", 8 * 3600},
      {"/usr/share/zoneinfo/Asia/Shanghai", "/usr/share/zoneinfo/Asia/Shanghai", "CST", 8 * 3600},
      {good.path().c_str(), good.path().c_str(), "TST", 3 * 3600},
      {goodAt.c_str(), good.path().c_str(), "TST", 3 * 3600},
      // A name is only a file name: dots are not refused, only invalid files are.
      {"../zoneinfo/Asia/Shanghai", "../zoneinfo/Asia/Shanghai", "CST", 8 * 3600},
      {"Etc/UTC", "Etc/UTC", "UTC", 0},
      {"No/Such_Zone", "UTC", "UTC", 0},
      {"Asia", "UTC", "UTC", 0},  // a directory
      {bad.path().c_str(), "UTC", "UTC", 0},
      {"::Asia/Shanghai", "UTC", "UTC", 0},         // only one ':' is removed
      {"EST5EDT,M3.2.0,M11.1.0", "UTC", "UTC", 0},  // a rule is not interpreted
      {"utc", "UTC", "UTC", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    const ZonePtr z = loadZoneFromTz(c.tz);
    ASSERT_NE(z, nullptr);
    // The name is the TZ text without its one leading ':', also when it is a path.
    EXPECT_EQ(z->name(), c.name);
    // Tells the built-in UTC, one shared object without types, from a zone that was loaded.
    // "Etc/UTC" skips this branch: its abbreviation and offset are the same, but it comes from a
    // file.
    if (std::string(c.name) == "UTC") {
      EXPECT_EQ(z, Zone::utc());
      EXPECT_TRUE(z->types().empty());
    }
    const ZoneInfo info = z->lookup(1719792000);  // 2024-07-01
    EXPECT_EQ(info.abbr, c.abbr);
    EXPECT_EQ(info.offset, c.offset);
  }
}

TEST(LocalZone, UnsetReadsEtcLocaltime) {
  const ZonePtr z = loadZoneFromTz(nullptr);
  std::ifstream in("/etc/localtime", std::ios::binary);
  // The outcome depends on the machine: where /etc/localtime opens, it must have been loaded under
  // the name "Local"; elsewhere the fallback is expected.
  if (in) {
    EXPECT_EQ(z->name(), "Local");
  } else {
    EXPECT_EQ(z, Zone::utc());
  }
}

// Compares the pointers, so the second call must return the very zone that the first one set up.
TEST(LocalZone, IsSetUpOnce) { EXPECT_EQ(localZone(), localZone()); }

}  // namespace
}  // namespace clk
