/*
 * Checks the collector against an imitation of /proc in a temporary directory, and at the end
 * against the real one. The texts below are the intact sources; a Fixture writes them out, a test
 * damages or rewrites some, and collectValues turns one collect into a map from family name to
 * value. The expected numbers follow from those texts, so the two must be edited together. Tests
 * that keep one collector over several scrapes also cover what it carries from one to the next.
 */
#include "prom/standard/process_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace prom {
namespace {

namespace fs = std::filesystem;

const char* kStat =
    "1234 (unit pulse) x) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 130 0 0 20 0 3 0 5000 "
    "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
// Gives the start time together with the 5000 ticks in kStat: 1700000000 + 5000 / 100 =
// 1700000050.
const char* kSysStat = "cpu  1 2 3 4\nbtime 1700000000\nprocesses 99\n";
// Soft and hard limit of the open files differ, so reading the wrong column shows up as 524288
// instead of 1024.
const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";
// Values pair with names by position: InOctets is the second IpExt name, so its value is the
// second number, 123456.
const char* kNetstat =
    "TcpExt: SyncookiesSent SyncookiesRecv\n"
    "TcpExt: 0 0\n"
    "IpExt: InNoRoutes InOctets OutOctets InMcastOctets\n"
    "IpExt: 0 123456 654321 7\n";

// A proc tree under a temporary directory, one file per source.
class Fixture {
 public:
  Fixture() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/process_collector_testXXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "self/fd");
    fs::create_directories(root_ / "self/net");
    // Each temporary stream leaves an empty file behind; four entries make process_open_fds 4.
    for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(root_ / "self/fd" / fd);
    write("self/stat", kStat);
    write("stat", kSysStat);
    write("self/limits", kLimits);
    write("self/net/netstat", kNetstat);
  }
  ~Fixture() { fs::remove_all(root_); }

  // Truncates the existing file instead of replacing it, so a descriptor that a collector kept
  // open sees the new text.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << text;
  }
  void remove(const std::string& rel) { fs::remove_all(root_ / rel); }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// Checks that each family is a single metric without labels, which is what allows the map to keep
// the value alone.
std::map<std::string, double> collectValues(const ProcessCollector& c) {
  FamilyList families;
  c.collect(families);
  std::map<std::string, double> out;
  for (const auto& f : families) {
    EXPECT_EQ(f.metrics.size(), 1u) << f.name;
    EXPECT_TRUE(f.metrics.at(0).labels.empty()) << f.name;
    out[f.name] = f.metrics.at(0).value;
  }
  return out;
}

// Scrapes once with a collector made for the call, so no earlier read can influence the result.
std::map<std::string, double> collectValues(const std::string& root, bool requireProcFs = false) {
  return collectValues(ProcessCollector({root, requireProcFs}));
}

TEST(ProcessCollector, ReadsEveryFamilyFromTheFixture) {
  Fixture fx;
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 3.8},
      {"process_open_fds", 4},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 104857600},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 2560 * page},
      {"process_start_time_seconds", 1700000050},
      {"process_network_receive_bytes_total", 123456},
      {"process_network_transmit_bytes_total", 654321},
  };
  // Comparing whole maps also fails on an extra family, and compares the doubles exactly.
  EXPECT_EQ(collectValues(fx.root()), want);

  // Names, types and help texts as scrapers expect them.
  ProcessCollector c({fx.root(), false});
  FamilyList families;
  c.collect(families);
  std::map<std::string, std::pair<MetricType, std::string>> meta;
  for (const auto& f : families) meta[f.name] = {f.type, f.help};
  using enum MetricType;
  const std::map<std::string, std::pair<MetricType, std::string>> wantMeta = {
      {"process_cpu_seconds_total", {counter, "Total user and system CPU time spent in seconds."}},
      {"process_open_fds", {gauge, "Number of open file descriptors."}},
      {"process_max_fds", {gauge, "Maximum number of open file descriptors."}},
      {"process_virtual_memory_bytes", {gauge, "Virtual memory size in bytes."}},
      {"process_virtual_memory_max_bytes",
       {gauge, "Maximum amount of virtual memory available in bytes."}},
      {"process_resident_memory_bytes", {gauge, "Resident memory size in bytes."}},
      {"process_start_time_seconds",
       {gauge, "Start time of the process since unix epoch in seconds."}},
      {"process_network_receive_bytes_total",
       {counter, "Number of bytes received by the process over the network."}},
      {"process_network_transmit_bytes_total",
       {counter, "Number of bytes sent by the process over the network."}},
  };
  EXPECT_EQ(meta, wantMeta);
  auto described = c.describe();
  // Nine distinct names, with each of the nine wanted ones found below, mean that describe names
  // exactly these families.
  EXPECT_EQ(std::set<std::string>(described.begin(), described.end()).size(), 9u);
  for (const auto& [name, _] : wantMeta) {
    EXPECT_NE(std::find(described.begin(), described.end(), name), described.end()) << name;
  }
}

TEST(ProcessCollector, ABrokenSourceDropsOnlyItsOwnFamilies) {
  // The start time needs both self/stat and the system-wide stat, so it is lost here and also,
  // alone, in the cases that damage the latter.
  const std::set<std::string> stat = {"process_cpu_seconds_total", "process_virtual_memory_bytes",
                                      "process_resident_memory_bytes",
                                      "process_start_time_seconds"};
  const std::set<std::string> limits = {"process_max_fds", "process_virtual_memory_max_bytes"};
  const std::set<std::string> net = {"process_network_receive_bytes_total",
                                     "process_network_transmit_bytes_total"};
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"no stat", [](Fixture& f) { f.remove("self/stat"); }, stat},
      {"stat cut short", [](Fixture& f) { f.write("self/stat", "1 (x) S 1 2 3\n"); }, stat},
      {"stat without parenthesis",
       [](Fixture& f) {
         // Has plenty of fields, so the missing parentheses are what must get it rejected.
         f.write("self/stat",
                 "1 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 "
                 "18 19 20 21 22 23 24 25\n");
       },
       stat},
      {"stat utime not a number",
       [](Fixture& f) {
         // One bad field costs all four families, although the memory fields are still intact.
         std::string s = kStat;
         s.replace(s.find(" 250 "), 5, " 2x0 ");
         f.write("self/stat", s);
       },
       stat},
      {"no system stat", [](Fixture& f) { f.remove("stat"); }, {"process_start_time_seconds"}},
      {"no btime",
       [](Fixture& f) { f.write("stat", "cpu 1 2 3\nbtimex 1700000000\n"); },
       {"process_start_time_seconds"}},
      {"btime without a number",
       [](Fixture& f) { f.write("stat", "btime\nbtime 17x\nbtime 1 2\n"); },
       {"process_start_time_seconds"}},
      {"no limits", [](Fixture& f) { f.remove("self/limits"); }, limits},
      {"limits without open files",
       [](Fixture& f) {
         // The address-space line is readable, yet both limits must go: the file is accepted or
         // refused as a whole.
         f.write("self/limits", "Max address space         unlimited            unlimited\n");
       },
       limits},
      {"limits garbled",
       [](Fixture& f) {
         f.write("self/limits",
                 "Max open files            lots                 524288               files\n"
                 "Max address space         unlimited            unlimited            bytes\n");
       },
       limits},
      {"no fd directory", [](Fixture& f) { f.remove("self/fd"); }, {"process_open_fds"}},
      {"no netstat", [](Fixture& f) { f.remove("self/net/netstat"); }, net},
      {"netstat values missing",
       [](Fixture& f) { f.write("self/net/netstat", "IpExt: InOctets OutOctets\n"); }, net},
      {"netstat value garbled",
       [](Fixture& f) { f.write("self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1 -2\n"); },
       net},
      {"netstat with more names than values",
       [](Fixture& f) {
         // Both wanted names have a value here, but with unequal lengths the pairing by position
         // can no longer be relied on.
         f.write("self/net/netstat", "IpExt: InOctets OutOctets InNoECTPkts\nIpExt: 1 2\n");
       },
       net},
      {"netstat with more values than names",
       [](Fixture& f) { f.write("self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1 2 3\n"); },
       net},
      {"netstat with a third IpExt line",
       [](Fixture& f) {
         f.write("self/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1 2\nIpExt: 3 4\n");
       },
       net},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    c.damage(fx);
    auto got = collectValues(fx.root());
    // The size shows that the other sources still deliver: without limits, for example, 9 - 2 = 7
    // families remain.
    EXPECT_EQ(got.size(), 9 - c.gone.size());
    for (const auto& name : c.gone) EXPECT_EQ(got.count(name), 0u) << name;
  }
}

// The sources stay open from one scrape to the next; what a scrape shows is still what they
// hold at that scrape.
TEST(ProcessCollector, OneCollectorFollowsItsSourcesFromScrapeToScrape) {
  Fixture fx;
  // Removed before the collector exists, so the file must be picked up when it appears later.
  fx.remove("self/net/netstat");
  ProcessCollector c({fx.root(), false});
  auto got = collectValues(c);
  EXPECT_EQ(got.count("process_network_receive_bytes_total"), 0u);
  EXPECT_EQ(got.at("process_cpu_seconds_total"), 3.8);

  // Changed in place, grown past the first read's size, appeared, garbled.
  std::string stat = kStat;
  // Same length as before; 900 + 100 ticks make the 10 seconds expected below.
  stat.replace(stat.find(" 250 130 "), 9, " 900 100 ");
  fx.write("self/stat", stat);
  std::string netstat = kNetstat;
  // Pushes the IpExt lines behind more than 9000 bytes of padding, so a read that stops early
  // would lose them.
  for (int i = 0; i < 500; ++i) netstat = "TcpExt: Padding" + std::to_string(i) + "\n" + netstat;
  fx.write("self/net/netstat", netstat);
  std::ofstream(fx.root() + "/self/fd/9");
  fx.write("self/limits", "garbled\n");
  got = collectValues(c);
  EXPECT_EQ(got.at("process_cpu_seconds_total"), 10);
  EXPECT_EQ(got.at("process_network_receive_bytes_total"), 123456);
  EXPECT_EQ(got.at("process_open_fds"), 5);
  EXPECT_EQ(got.count("process_max_fds"), 0u);

  // A parse failure in one scrape must not keep the source from recovering in the next.
  fx.write("self/limits", kLimits);
  got = collectValues(c);
  EXPECT_EQ(got.at("process_max_fds"), 1024);
  EXPECT_EQ(got.size(), 9u);

  // A raised limit, and the netstat columns in another order, the values in place.
  std::string limits = kLimits;
  limits.replace(limits.find("1024 "), 5, "4096 ");
  fx.write("self/limits", limits);
  // The columns moved, so positions remembered from the previous header would give wrong figures:
  // now OutOctets is first with 11 and InOctets third with 22.
  fx.write("self/net/netstat", "IpExt: OutOctets InNoRoutes InOctets\nIpExt: 11 0 22\n");
  got = collectValues(c);
  EXPECT_EQ(got.at("process_max_fds"), 4096);
  EXPECT_EQ(got.at("process_network_receive_bytes_total"), 22);
  EXPECT_EQ(got.at("process_network_transmit_bytes_total"), 11);
  // The header is unchanged but one value is missing; the families must vanish rather than repeat
  // the last figures.
  fx.write("self/net/netstat", "IpExt: OutOctets InNoRoutes InOctets\nIpExt: 11 0\n");
  EXPECT_EQ(collectValues(c).count("process_network_receive_bytes_total"), 0u);
}

// A readable netstat without the wanted names counts as zero traffic, unlike an absent or
// malformed one, which drops both families.
TEST(ProcessCollector, NetstatWithoutIpExtReadsZero) {
  Fixture fx;
  fx.write("self/net/netstat", "TcpExt: A B\nTcpExt: 1 2\n");
  auto got = collectValues(fx.root());
  EXPECT_EQ(got.at("process_network_receive_bytes_total"), 0);
  EXPECT_EQ(got.at("process_network_transmit_bytes_total"), 0);
  fx.write("self/net/netstat", "IpExt: InNoRoutes\nIpExt: 5\n");
  got = collectValues(fx.root());
  EXPECT_EQ(got.at("process_network_receive_bytes_total"), 0);
}

TEST(ProcessCollector, YieldsNothingWhenRootIsNotProc) {
  Fixture fx;
  // The fixture is complete, so only the file system check can empty the result.
  EXPECT_TRUE(collectValues(fx.root(), /*requireProcFs=*/true).empty());
}

TEST(ProcessCollector, ReadsThisProcess) {
  ProcessCollector c({"/proc", true});
  auto got = collectValues(c);
  // Stops the test here on failure, since the at() calls below would throw for a missing family.
  ASSERT_EQ(got.size(), 9u);
  // Its kept sources are among the descriptors counted, and repeated scrapes add none.
  for (int i = 0; i < 50; ++i) collectValues(c);
  EXPECT_EQ(collectValues(c).at("process_open_fds"), got.at("process_open_fds"));
  EXPECT_GE(got.at("process_open_fds"), 3);
  EXPECT_GT(got.at("process_max_fds"), 0);
  // The count is the listing's, whether the kernel gives it without one or not, and it follows
  // a descriptor opened and closed. The listing here holds one descriptor more, its own.
  ProcDir listing;
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  // Counted before listing has opened its own descriptor, so extra is the only difference.
  const double withExtra = collectValues(c).at("process_open_fds");
  EXPECT_EQ(withExtra, got.at("process_open_fds") + 1);
  EXPECT_EQ(listing.countEntries("/proc/self/fd"), withExtra + 1);
  ::close(extra);
  // Still one above the first count although extra is closed, because listing keeps its directory
  // open.
  EXPECT_EQ(collectValues(c).at("process_open_fds"), got.at("process_open_fds") + 1);
  double now = static_cast<double>(std::time(nullptr));
  // The lower bound assumes that the test process started within the last hour.
  EXPECT_LE(got.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(got.at("process_start_time_seconds"), now - 3600);
  // qemu's user-mode emulator answers /proc/self/stat itself, with the memory fields 0.
  if (std::getenv("UNITPULSE_EMULATOR") != nullptr) {
    GTEST_SKIP() << "memory figures: /proc/self/stat under an emulator";
  }
  EXPECT_GT(got.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(got.at("process_virtual_memory_bytes"), got.at("process_resident_memory_bytes"));
}

}  // namespace
}  // namespace prom
