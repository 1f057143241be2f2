/*
 * Maps a request to a registered handler, or writes the redirect or error answer itself.
 * Registration works out once whether a path can be matched against the raw target, so that
 * route() can skip parsing for such requests. Other targets are parsed, redirected if their path
 * is not canonical, and then looked up by decoded path. The table is only read while routing.
 */
#include "httpd/router.h"

#include <utility>

#include "httpd/path.h"
#include "httpd/response_text.h"

namespace httpd {
namespace {

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

void redirect(const Request& request, Response& response, const std::string& location) {
  response.status = 301;
  response.set("Location", location);
  // A browser shows the link if it does not follow the redirect; other methods get no body.
  if (isGetOrHead(request.method)) {
    response.set("Content-Type", "text/html; charset=utf-8");
    // Only the link is HTML-escaped: a location "/x?a=1&b=2" keeps its "&" in the header and has
    // "&amp;" here.
    response.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

// Whether a target that is exactly this path routes to it without being parsed or cleaned: it
// would parse to itself, with no query, and is canonical.
bool routesAsSent(std::string_view path) {
  const std::optional<Target> target = parseTarget(path);
  // False for "/a%2Fb", which decodes to another path, and for "/x/../unclean", which cleans to
  // "/unclean".
  return target && target->path == path && target->rawQuery.empty() && cleanPath(path) == path;
}

}  // namespace

void Router::handle(std::string path, Handler handler) {
  // Must come before the next statement, which moves the path away.
  const bool asSent = routesAsSent(path);
  routes_[std::move(path)] = Route{std::move(handler), false, asSent};
}

void Router::handleGetHead(std::string path, Handler handler) {
  const bool asSent = routesAsSent(path);
  routes_[std::move(path)] = Route{std::move(handler), true, asSent};
}

void Router::answer(const Route& route, const Request& request, Response& response) {
  if (route.getHeadOnly && !isGetOrHead(request.method)) {
    response.set("Allow", "GET, HEAD");
    errorAnswer(response, 405, "Method Not Allowed");
    return;
  }
  route.handler(request, response);
}

void Router::route(const Request& request, Response& response) const {
  if (request.target == "*") {
    if (request.method == "OPTIONS") {
      response.status = 200;
      return;
    }
    response.status = 400;
    response.set("Connection", "close");
    return;
  }
  // A scrape's target, nearly always.
  if (const auto it = routes_.find(request.target); it != routes_.end() && it->second.asSent) {
    return answer(it->second, request, response);
  }
  const std::optional<Target> target = parseTarget(request.target);
  if (!target) {
    closingAnswer(response, 400);
    return;
  }
  const std::string clean = cleanPath(target->path);
  if (clean != target->path) {
    // The parsed path is decoded, so it is escaped again for the header: "//x%3Cy/" is sent on to
    // "/x%3Cy/".
    std::string location = escapePath(clean);
    if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
    redirect(request, response, location);
    return;
  }
  // Looks up the decoded path, so "/%6detrics" finds "/metrics".
  const auto it = routes_.find(target->path);
  if (it == routes_.end()) {
    errorAnswer(response, 404, "404 page not found");
    return;
  }
  answer(it->second, request, response);
}

void errorAnswer(Response& response, unsigned status, std::string_view message) {
  response.status = status;
  response.remove("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body.assign(message);
  response.body.push_back('\n');
  // Shared pieces are sent after the body, so any left here would follow the message.
  response.sharedBody.clear();
}

void closingAnswer(Response& response, unsigned status) {
  response.status = status;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("Connection", "close");
  response.body = std::to_string(status) + " " + std::string(reasonPhrase(status));
  response.sharedBody.clear();
}

}  // namespace httpd
