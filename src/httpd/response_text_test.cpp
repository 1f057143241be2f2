#include "httpd/response_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

namespace httpd {
namespace {

TEST(HttpDate, WritesTheImfFixdateOfUtc) {
  const struct {
    std::time_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a year divisible by 400
      {1797370410, "Tue, 15 Dec 2026 21:33:30 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 has no 29 February
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.t), c.want) << c.t;
}

TEST(HttpDate, AgreesWithTheCLibraryAcrossThreeCenturies) {
  // A step of a day and a few seconds visits every weekday, month end and time of day.
  for (std::int64_t t = -2208988800; t < 7258118400; t += 86400 * 3 + 3607) {
    const std::time_t tt = static_cast<std::time_t>(t);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[48];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(httpDate(tt), want) << t;
  }
}

}  // namespace
}  // namespace httpd
