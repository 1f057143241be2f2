#include "prom/standard/default_registry.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "prom/exposition/scrape_handler.h"

namespace prom {
namespace {

// One scrape of the default registry, through the handler, as the program serves it.
class DefaultScrape : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = ScrapeHandler::create(defaultRegistry());
    ASSERT_TRUE(h.ok()) << h.error().text();
    handler = std::move(*h).release();
  }
  static ScrapeHandler* handler;
};
ScrapeHandler* DefaultScrape::handler = nullptr;

TEST_F(DefaultScrape, RuntimeThenProcessThenInstrumentationFamilies) {
  auto g = defaultRegistry().gather();
  ASSERT_TRUE(g.errors.empty());
  std::vector<std::string> names;
  for (const auto& f : g.families) names.push_back(f.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front().rfind("cpp_", 0), 0u);
  auto firstProcess = std::find_if(
      names.begin(), names.end(), [](const std::string& n) { return n.rfind("process_", 0) == 0; });
  ASSERT_NE(firstProcess, names.end());
  EXPECT_EQ(std::count_if(firstProcess, names.end(),
                          [](const std::string& n) { return n.rfind("process_", 0) == 0; }),
            9);
  EXPECT_EQ(names.back(), "promhttp_metric_handler_requests_total");
  EXPECT_EQ(names.end()[-2], "promhttp_metric_handler_requests_in_flight");
}

// Gathers from several threads at once take turns in each collector: every one of them sees the
// same families, each of one series, the figures that do not move at the values a lone gather
// reads, and never a family kept from another thread's values.
TEST_F(DefaultScrape, GathersFromManyThreadsAtOnceSeeTheSameFamilies) {
  const auto figures = [] {
    std::map<std::string, double> values;
    for (const auto& f : defaultRegistry().gather().families) {
      if (f.name.starts_with("cpp_") || f.name.starts_with("process_")) {
        values[f.name] = f.metrics.size() == 1 ? f.metrics[0].value : -1;
      }
    }
    return values;
  };
  const std::map<std::string, double> alone = figures();
  ASSERT_EQ(alone.size(), 14u + 9u);
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::map<std::string, double> now = figures();
        bool same = now.size() == alone.size();
        for (const char* fixed :
             {"cpp_build_info", "cpp_processors", "process_max_fds", "process_start_time_seconds",
              "process_virtual_memory_max_bytes"}) {
          same = same && now.contains(fixed) && now.at(fixed) == alone.at(fixed);
        }
        for (const auto& [name, value] : now) same = same && alone.contains(name) && value >= 0;
        if (!same) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

// The real output is linted by the Prometheus tool itself.
TEST_F(DefaultScrape, TextOutputPassesPromtool) {
  if (std::system("promtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs promtool";
  auto r = handler->serve({});
  ASSERT_EQ(r.status, 200u);
  char path[] = "/tmp/default_registry_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = r.joinedBody();
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  unlink(path);
  EXPECT_EQ(status, 0) << out << "\n--- scraped:\n" << body;
  EXPECT_EQ(out, "") << body;
}

}  // namespace
}  // namespace prom
