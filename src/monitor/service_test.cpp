#include "monitor/service.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_set>

#include "clock/zone.h"
#include "utils/timeparse.h"

namespace monitor {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'765'833'210;  // 2025-12-15 21:13:30 UTC

clk::Time reported(std::int64_t sec) { return clk::Time{sec, 0, clk::Zone::utc(), std::nullopt}; }

// What the probe gives for "ActiveEnterTimestamp=" or "=n/a": whatever the parser makes of it.
clk::Time missing(std::string_view value) {
  auto t = utils::ParseSystemdTimeIn("ActiveEnterTimestamp=" + std::string(value) + "\n",
                                     clk::Zone::utc());
  EXPECT_TRUE(t.ok());
  return *t;
}

// Drives the poll cycle with scripted probe answers and a clock that the test moves.
struct Rig {
  static std::shared_ptr<prom::GaugeVec> family(std::string name, std::string help) {
    return prom::GaugeVec::create(std::move(name), std::move(help), {"service"}).value();
  }

  std::shared_ptr<prom::GaugeVec> status = family("systemd_service_status", "s");
  std::shared_ptr<prom::GaugeVec> lastChange = family("systemd_service_last_change", "l");
  std::shared_ptr<prom::GaugeVec> restarted = family("systemd_service_restarted", "r");
  std::map<std::string, std::deque<ServiceStatus>> answers;
  std::vector<std::string> probed;
  std::vector<std::string> log;
  std::int64_t steady = 20 * kSecond;  // nanoseconds since process start
  std::int64_t wall = kStart;
  PollCycle cycle{{status.get(), lastChange.get(), restarted.get()},
                  [this](const std::string& name) {
                    probed.push_back(name);
                    auto& queue = answers[name];
                    EXPECT_FALSE(queue.empty()) << "no answer scripted for " << name;
                    if (queue.empty()) return ServiceStatus{false, {}, base::Error("unscripted")};
                    ServiceStatus s = queue.front();
                    if (queue.size() > 1) queue.pop_front();
                    return s;
                  },
                  [this] {
                    return clk::Time{wall, 0, clk::Zone::utc(), steady};
                  },
                  [this](std::string_view line) { log.emplace_back(line); }};

  void answer(const std::string& name, clk::Time t, bool running = true) {
    answers[name].push_back({running, std::move(t), std::nullopt});
  }
  void fail(const std::string& name, std::string text) {
    answers[name].push_back({false, {}, base::Error(std::move(text))});
  }
  // Runs one cycle `ns` after the previous one.
  void tick(const std::vector<std::string>& services, std::int64_t ns = 10 * kSecond) {
    steady += ns;
    wall += ns / kSecond;
    cycle.run(services);
  }
  // Runs one cycle with the steady clock `ns` later and the wall clock set to `wallSec`.
  void tickSetting(const std::vector<std::string>& services, std::int64_t ns,
                   std::int64_t wallSec) {
    steady += ns;
    wall = wallSec;
    cycle.run(services);
  }
  double value(const std::shared_ptr<prom::GaugeVec>& vec, const std::string& name) {
    return (*vec->withLabelValues({name}))->value();
  }
  int restartLines() const {
    int n = 0;
    for (const auto& line : log) n += line.find("检测到重启") != std::string::npos;
    return n;
  }
};

TEST(PollCycle, FirstProbeNeverDetectsALaterActivationDetectsOnceAndStandsForFiveMinutes) {
  Rig rig;
  rig.answer("redis", reported(kStart - 100));
  rig.tick({"redis"});
  EXPECT_EQ(rig.value(rig.status, "redis"), 1);
  EXPECT_EQ(rig.value(rig.lastChange, "redis"), kStart - 100);
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 0);
  EXPECT_TRUE(rig.log.empty());

  rig.answers["redis"].clear();
  rig.answer("redis", reported(kStart + 5));
  rig.tick({"redis"});  // the detection cycle
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0],
            "服务 redis 检测到重启 (上次: 2025-12-15 21:11:50 +0000 UTC, 当前: 2025-12-15 "
            "21:13:35 +0000 UTC)");
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  EXPECT_EQ(rig.value(rig.lastChange, "redis"), kStart + 5);

  rig.tick({"redis"}, 290 * kSecond);  // now - t = 290 s
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  rig.tick({"redis"}, 10 * kSecond);  // exactly 300 s: still standing
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  rig.tick({"redis"}, 1);  // 300 s + 1 ns
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 0);
  EXPECT_EQ(rig.restartLines(), 1);
}

// The window is measured on the steady clock: setting the wall clock neither ends it nor keeps it.
TEST(PollCycle, RestartWindowFollowsTheSteadyClockNotTheWallClock) {
  Rig rig;
  rig.answer("redis", reported(kStart - 100));
  rig.answer("redis", reported(kStart));
  rig.tick({"redis"});
  rig.tick({"redis"});  // detected
  ASSERT_EQ(rig.value(rig.restarted, "redis"), 1);

  rig.tickSetting({"redis"}, 10 * kSecond, rig.wall + 400);  // wall jumps past the window
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  rig.tickSetting({"redis"}, 10 * kSecond, rig.wall - 3600);  // and back an hour
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  rig.tickSetting({"redis"}, 281 * kSecond, rig.wall);  // 301 s on the steady clock
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 0);
}

TEST(PollCycle, FailedProbeWritesFixedValuesAndKeepsTheRestartMemory) {
  Rig rig;
  rig.answer("redis", reported(kStart - 100));
  rig.answer("redis", reported(kStart));
  rig.fail("redis", "获取 ActiveEnterTimestamp 失败: exit status 1");
  rig.answer("redis", reported(kStart));
  rig.tick({"redis"});
  rig.tick({"redis"});  // detected
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);

  rig.tick({"redis"});  // failure inside the window
  EXPECT_EQ(rig.log.back(),
            "获取服务 redis 状态失败: 获取 ActiveEnterTimestamp 失败: exit status 1\n");
  EXPECT_EQ(rig.value(rig.status, "redis"), 0);
  EXPECT_EQ(rig.value(rig.lastChange, "redis"), rig.wall);
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 0);

  rig.tick({"redis"});  // success inside the window: 1 again, the unchanged time detects nothing
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
  EXPECT_EQ(rig.restartLines(), 1);
}

TEST(PollCycle, ActivationDuringARunOfFailuresIsDetectedAtTheNextSuccess) {
  Rig rig;
  rig.answer("redis", reported(kStart - 100));
  rig.fail("redis", "e");
  rig.fail("redis", "e");
  rig.answer("redis", reported(kStart + 15));
  for (int i = 0; i < 3; ++i) rig.tick({"redis"});
  EXPECT_EQ(rig.restartLines(), 0);
  rig.tick({"redis"});
  EXPECT_EQ(rig.restartLines(), 1);
  EXPECT_EQ(rig.value(rig.restarted, "redis"), 1);
}

TEST(PollCycle, AllFailingNamesOfACycleGetTheSameCycleTime) {
  Rig rig;
  rig.fail("a", "x");
  rig.fail("b", "y");
  rig.tick({"a", "b"});
  EXPECT_EQ(rig.value(rig.lastChange, "a"), rig.wall);
  EXPECT_EQ(rig.value(rig.lastChange, "b"), rig.wall);
  EXPECT_EQ(rig.log,
            (std::vector<std::string>{"获取服务 a 状态失败: x\n", "获取服务 b 状态失败: y\n"}));
}

TEST(PollCycle, ANameGivenTwiceIsProbedTwiceAndSeesTheFirstProbesCacheEntry) {
  Rig rig;
  rig.answer("redis", reported(kStart));
  rig.answer("mysqld", reported(kStart));
  rig.tick({"redis", "mysqld", "redis"});
  EXPECT_EQ(rig.probed, (std::vector<std::string>{"redis", "mysqld", "redis"}));
  EXPECT_EQ(rig.restartLines(), 0);

  // The second probe in one cycle sees a later time than the first: that is a restart.
  rig.answers["redis"] = {{true, reported(kStart + 1), std::nullopt},
                          {true, reported(kStart + 2), std::nullopt}};
  rig.tick({"redis", "redis"});
  EXPECT_EQ(rig.restartLines(), 2);
}

TEST(PollCycle, AnEmptyNameGetsASeriesWithAnEmptyLabelValue) {
  Rig rig;
  rig.answer("", reported(kStart), false);
  rig.tick({""});
  prom::FamilyList families;
  rig.status->collect(families);
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metrics.size(), 1u);
  EXPECT_EQ(families[0].metrics[0].labels[0].value, "");
  EXPECT_EQ(families[0].metrics[0].value, 0);
}

// A unit without an activation time (never started, or stopped and unloaded) reads as a fresh
// clock reading on every probe; that must never look like a restart.
TEST(PollCycle, MissingActivationTimesAreNeitherComparedNorRemembered) {
  const struct {
    const char* name;
    std::vector<std::optional<std::int64_t>> times;  // nullopt: no activation time reported
    int wantDetectedAt;                              // cycle index, or -1
  } cases[] = {
      {"n/a on every probe", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, -1},
      {"T1, none, T1", {kStart, std::nullopt, kStart}, -1},
      {"T1, none, T2", {kStart, std::nullopt, kStart + 60}, 2},
      {"none, then T1 (a first start)", {std::nullopt, kStart, kStart}, -1},
  };
  for (const char* value : {"n/a", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / \"" + value + "\"");
      Rig rig;
      std::vector<clk::Time> given;
      for (const auto& t : c.times) given.push_back(t ? reported(*t) : missing(value));
      for (const auto& t : given) rig.answer("u", t, false);
      for (std::size_t i = 0; i < given.size(); ++i) {
        rig.tick({"u"});
        const bool standing = c.wantDetectedAt >= 0 && static_cast<int>(i) >= c.wantDetectedAt;
        EXPECT_EQ(rig.restartLines(), standing ? 1 : 0) << i;
        EXPECT_EQ(rig.value(rig.restarted, "u"), standing ? 1 : 0) << i;
        EXPECT_EQ(rig.value(rig.lastChange, "u"), clk::unixSeconds(given[i])) << i;
        if (static_cast<int>(i) == c.wantDetectedAt) {
          EXPECT_EQ(rig.log.back(),
                    "服务 u 检测到重启 (上次: 2025-12-15 21:13:30 +0000 UTC, 当前: 2025-12-15 "
                    "21:14:30 +0000 UTC)");
        }
      }
    }
  }
}

TEST(PollCycle, ARestartDetectedBeforeTheTimestampDisappearsStandsForItsWindow) {
  Rig rig;
  rig.answer("u", reported(kStart));
  rig.answer("u", reported(kStart + 5));
  rig.answer("u", missing("n/a"), false);
  rig.tick({"u"});
  rig.tick({"u"});  // detected
  rig.tick({"u"}, 290 * kSecond);
  EXPECT_EQ(rig.value(rig.restarted, "u"), 1);
  rig.tick({"u"}, 10 * kSecond + 1);
  EXPECT_EQ(rig.value(rig.restarted, "u"), 0);
  EXPECT_EQ(rig.restartLines(), 1);
}

TEST(PollCycle, FractionalActivationTimesReachTheGaugeAsWholeSecondsButCompareWithTheirFraction) {
  // A later fraction within the same second is a later activation, though the gauge is unchanged.
  Rig rig;
  rig.answer("u", clk::Time{kStart, 250'000'000, clk::Zone::utc(), std::nullopt});
  rig.answer("u", clk::Time{kStart, 750'000'000, clk::Zone::utc(), std::nullopt});
  rig.tick({"u"});
  EXPECT_EQ(rig.value(rig.lastChange, "u"), kStart);
  EXPECT_EQ(rig.value(rig.restarted, "u"), 0);
  rig.tick({"u"});
  EXPECT_EQ(rig.value(rig.lastChange, "u"), kStart);
  EXPECT_EQ(rig.value(rig.restarted, "u"), 1);
  EXPECT_EQ(rig.log.back(),
            "服务 u 检测到重启 (上次: 2025-12-15 21:13:30.25 +0000 UTC, 当前: 2025-12-15 "
            "21:13:30.75 +0000 UTC)");
}

// The probe's temporaries come and go between the series and memories a cycle makes. Those must
// not end up scattered among the temporaries' freed blocks: every scrape reads the allocator's
// statistics, which walk the free blocks one by one.
TEST(PollCycle, CyclesOverThousandsOfNamesLeaveNoFreeBlockPerName) {
  if (std::getenv("UNITPULSE_SANITIZE") != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator keeps no such statistics";
  }
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i)
    names.push_back("a-service-name-longer-than-sso-" + std::to_string(i));
  std::int64_t activation = kStart;
  std::int64_t steady = 0;
  {
    auto status = Rig::family("s", "s"), lastChange = Rig::family("l", "l"),
         restarted = Rig::family("r", "r");
    PollCycle cycle(
        {status.get(), lastChange.get(), restarted.get()},
        [&](const std::string& name) {
          // About what a probe allocates: its arguments, a set of environment
          // names, the paths it tries and the output, of a few sizes each.
          std::vector<std::string> args{"systemctl", "show", name, "-p", "ActiveEnterTimestamp"};
          std::unordered_set<std::string_view> seen;
          std::vector<std::string> paths;
          for (int e = 0; e < 30; ++e) {
            paths.push_back("/usr/local/sbin/" + std::to_string(e) + "/systemctl");
            seen.insert(paths.back());
          }
          std::string output = "ActiveEnterTimestamp=" + std::to_string(activation);
          return ServiceStatus{seen.size() == paths.size(), reported(activation), std::nullopt};
        },
        [&] {
          return clk::Time{kStart, 0, clk::Zone::utc(), steady};
        },
        [](std::string_view) {});
    const struct mallinfo2 before = ::mallinfo2();
    // Every cycle after the first sees a restart of every service, so both memories fill.
    for (int i = 0; i < 3; ++i, ++activation, steady += 10 * kSecond) cycle.run(names);
    const struct mallinfo2 after = ::mallinfo2();
    const auto freeBlocks = [](const struct mallinfo2& m) { return m.ordblks + m.smblks; };
    EXPECT_LT(freeBlocks(after), freeBlocks(before) + names.size() / 50)
        << "free blocks before: " << freeBlocks(before) << ", after: " << freeBlocks(after);
  }
}

}  // namespace
}  // namespace monitor
