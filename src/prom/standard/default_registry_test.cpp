#include "prom/standard/default_registry.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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
