#include "httpd/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpd {
namespace {

// A target equal to a registered path goes straight to its route, unless the path is one that
// routing by the parsed and cleaned target would never reach: such a target is answered as any
// other, by what its cleaned path is.
TEST(RouterTest, ATargetEqualToARouteReachesItOnlyWhenItIsCanonical) {
  Router router;
  for (const char* path : {"/metrics", "/x/../unclean", "/a%2Fb", "/a/b/"}) {
    router.handle(path, [path](const Request&, Response& res) { res.body = path; });
  }
  router.handleGetHead("/vars", [](const Request&, Response& res) { res.body = "/vars"; });
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;  // the route's path when a route answered; the Location of a 301
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "/metrics"},
      {"POST", "/metrics", 200, "/metrics"},
      {"GET", "/metrics?x=1", 200, "/metrics"},
      {"GET", "/a/b/", 200, "/a/b/"},
      {"HEAD", "/vars", 200, "/vars"},
      {"PUT", "/vars", 405, "Method Not Allowed\n"},
      // Registered, but not canonical: redirected as if it were not.
      {"GET", "/x/../unclean", 301, "/unclean"},
      // Registered as sent, but it decodes to another path, which has no route.
      {"GET", "/a%2Fb", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    Response response;
    router.route(request, response);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    std::string answered = response.body;
    for (const Header& h : response.headers) {
      if (h.name == "Location") answered = h.value;
    }
    EXPECT_EQ(answered, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace httpd
