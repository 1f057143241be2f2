/*
 * Checks the date text and the response head against exact expected strings. Dates are tested at
 * chosen edges and then compared with the C library over a long range. Heads are built from a
 * table of responses, each passed through both the returning and the in-place function, whose
 * results must be the same.
 */
#include "httpd/response_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace httpd {
namespace {

TEST(HttpDate, WritesTheImfFixdateOfUtc) {
  // The cases sit on edges: the epoch, one second before it, where the division needs its
  // correction, a leap day, and the two seconds on either side of midnight after 28 February 2100.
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
    // An assertion that stops the test, so one wrong rule reports its first date and not
    // thousands.
    ASSERT_EQ(httpDate(tt), want) << t;
  }
}

TEST(ResponseHead, WritesTheHandlersLinesThenTheServersOwn) {
  const auto withHeaders = [](unsigned status, std::vector<Header> headers, std::string body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  // The date is passed as "D", because the head carries whatever text it is given. The expected
  // strings also fix the order of the lines.
  const struct {
    const char* name;
    Response response;
    int version;
    bool head, close;
    std::string_view want;
  } cases[] = {
      {"line breaks in a value become spaces",
       withHeaders(200, {{"X-A", "one\r\ntwo\nthree\r"}}, "hi"), 11, false, false,
       "HTTP/1.1 200 OK\r\nX-A: one  two three \r\nDate: D\r\nContent-Length: 2\r\n\r\n"},
      {"bad names and the server's own are dropped",
       withHeaders(200,
                   {{"Bad Name", "x"},
                    {"", "x"},
                    {"content-length", "9"},
                    {"Connection", "x"},
                    {"Transfer-Encoding", "chunked"},
                    {"Ok-#1", "y"}},
                   ""),
       10, false, false,
       "HTTP/1.1 200 OK\r\nOk-#1: y\r\nConnection: keep-alive\r\nDate: D\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"a status without a reason, closing", withHeaders(299, {}, "body"), 11, false, true,
       "HTTP/1.1 299 status code 299\r\nConnection: close\r\nDate: D\r\n"
       "Content-Length: 4\r\n\r\n"},
      {"out of range is 500; HEAD with an empty body has no length", withHeaders(1000, {}, ""), 11,
       true, false, "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\n\r\n"},
      {"no body for 304", withHeaders(304, {}, "x"), 11, false, false,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
  };
  // Longer than any expected head, so the first case shows that leftovers are cut off. Each later
  // case starts from the head before it, which may be shorter or longer.
  std::string reused(1000, 'x');  // written over, whatever it held
  for (const auto& c : cases) {
    EXPECT_EQ(responseHead(c.response, c.version, c.head, c.close, "D"), c.want) << c.name;
    writeResponseHead(reused, c.response, c.version, c.head, c.close, "D");
    EXPECT_EQ(reused, c.want) << c.name;
  }
}

}  // namespace
}  // namespace httpd
