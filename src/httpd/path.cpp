/*
 * Turns a request target into a decoded path and a raw query, and rewrites paths into canonical or
 * escaped form. The query is cut off before decoding, so an escaped question mark stays part of
 * the path. Decoding comes before cleaning, so cleanPath also sees dots and slashes that were sent
 * as escapes.
 */
#include "httpd/path.h"

#include <algorithm>
#include <vector>

#include "base/clean_path.h"

namespace httpd {
namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must exist: in "/a%4" the percent sign is at 2 and the size is 4, so this
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // With the loop's own step this passes the whole escape, so decoded output is not decoded
    // again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The length of "scheme://authority" at the start of an absolute URI, or 0.
std::size_t authorityEnd(std::string_view t) {
  // A scheme starts with a letter, so a real match is at least four characters long and 0 can
  // stand for no match.
  if (t.empty() || !isAlpha(t[0])) return 0;
  std::size_t i = 1;
  while (i < t.size() &&
         (isAlpha(t[i]) || isDigit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") return 0;
  i += 3;
  while (i < t.size() && t[i] != '/' && t[i] != '?') ++i;
  return i;
}

// Whether cleaning leaves the path as it is: rooted, without an empty, "." or ".." element (a
// trailing slash is kept anyway). Every usual request path is, and costs no cleaned copy.
bool alreadyClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t start = 1; start < path.size();) {
    // Without a further slash find returns npos, the largest value, so min yields the end of the
    // path.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    // For "/metrics/" this becomes 9, the size, and the loop ends without seeing an empty element.
    // In "/metrics//" a second slash stands at 9, so the next element is empty and the path is not
    // clean.
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  std::size_t start = 0;
  if (target.empty() || target[0] != '/') {
    start = authorityEnd(target);
    if (start == 0) return std::nullopt;
  }
  std::string_view rest = target.substr(start);
  Target out;
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.find('%') == std::string_view::npos) {
    out.path = rest;
    return out;
  }
  std::optional<std::string> path = percentDecode(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (!path.starts_with('/')) rooted.push_back('/');
  rooted.append(path);
  std::string out = base::cleanPath(rooted);
  // A directory-style request keeps its trailing slash.
  if (!path.empty() && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  // The percent sign is not in this list, so a literal one is written as %25 and decodes back to
  // itself.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (isAlpha(c) || isDigit(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Where char is signed, a byte such as 0xFF would be negative and index before the start of
      // kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace httpd
