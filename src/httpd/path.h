#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httpd {

// The parts of a request target that routing looks at.
struct Target {
  std::string path;      // percent-decoded; "" only for an absolute URI without a path
  std::string rawQuery;  // after the first "?", as sent
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") target. Fails for
// other forms and for a malformed percent escape in the path.
std::optional<Target> parseTarget(std::string_view target);

// The rooted path without doubled slashes and "." or ".." segments; a trailing slash stays
// (except that the root is just "/"), "" becomes "/". A path is canonical when it equals this.
std::string cleanPath(std::string_view path);

// A decoded path written back for a Location header: bytes outside RFC 3986's path characters
// as %XX.
std::string escapePath(std::string_view path);

}  // namespace httpd
