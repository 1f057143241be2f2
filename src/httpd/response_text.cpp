/*
 * Turns a response into the status line and header lines that precede its body, and formats the
 * date those lines carry. The work meets in writeResponseHead, which maps the handler's status to
 * one that can be sent, sizes the output for the longest possible head, writes it through a moving
 * pointer and cuts the rest off. The date arrives as ready text and the choice to close as a flag,
 * so httpDate and wantsClose can run beforehand. Nothing is shared between calls but constant
 * tables.
 */
#include "httpd/response_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/put_text.h"
#include "base/space.h"
#include "base/split.h"
#include "clock/civil.h"

namespace httpd {
namespace {

// The token characters (RFC 9110), as bits by character code: the codes 0-63 in the first word,
// 64-127 in the second. A test of a bit, where a search of the punctuation took a call per
// character.
constexpr std::array<std::uint64_t, 2> tokenBits() {
  std::array<std::uint64_t, 2> bits{};
  // For example '-' (45) sets bit 45 of the first word, and 'A' (65) sets bit 1 of the second.
  const auto set = [&bits](unsigned char c) { bits[c / 64] |= std::uint64_t{1} << (c % 64); };
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) set(static_cast<unsigned char>(c));
  for (char c = '0'; c <= '9'; ++c) set(static_cast<unsigned char>(c));
  for (char c = 'a'; c <= 'z'; ++c) set(static_cast<unsigned char>(c));
  for (char c = 'A'; c <= 'Z'; ++c) set(static_cast<unsigned char>(c));
  return bits;
}

// An empty name is no token. Bytes from 128 up are refused before the lookup, because u / 64 would
// be 2 or 3 and the table has just two words.
bool isToken(std::string_view s) {
  static constexpr std::array<std::uint64_t, 2> kBits = tokenBits();
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 128 || !((kBits[u / 64] >> (u % 64)) & 1)) return false;
  }
  return true;
}

// Turns every c in [from, to) into a space. The C library's search, which the program runs
// anyway, takes many bytes at a step in code that is already in the cache.
void blank(char* from, char* to, char c) {
  // The search resumes after the byte just replaced and ends when memchr finds nothing, which
  // includes an empty range. The length stays the same, so "\r\n" becomes two spaces.
  while ((from = static_cast<char*>(std::memchr(from, c, static_cast<std::size_t>(to - from))))) {
    *from++ = ' ';
  }
}

// The caller must have 20 bytes free: the largest 64-bit value has 20 digits, so the conversion
// cannot run out of room. No terminating zero is written; the result points just past the last
// digit.
char* putNumber(char* at, std::size_t n) { return std::to_chars(at, at + 20, n).ptr; }

// These lines describe the framing and the life of the connection, which the server decides.
// Passing on the handler's as well could contradict the ones writeResponseHead adds.
bool serverOwned(std::string_view name) {
  return sameHeaderName(name, "Connection") || sameHeaderName(name, "Content-Length") ||
         sameHeaderName(name, "Transfer-Encoding");
}

}  // namespace

// The views are of string literals and stay valid for good. An empty result makes
// writeResponseHead fall back to the "status code" wording.
std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Keeps the status at three digits, which the size bound in writeResponseHead counts on. Both 0
// and 1000 become 500.
unsigned sentStatus(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

bool statusHasBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string httpDate(std::time_t t) {
  HttpDateRoom room;
  // The text is copied out of room before room goes out of scope.
  return std::string(httpDate(t, room));
}

// The view has no promise of a terminating zero to rely on, and it lasts as long as room is
// neither changed nor destroyed.
std::string_view httpDate(std::time_t t, HttpDateRoom& room) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // From the seconds themselves: gmtime_r would have the C library read the system's zone file
  // at its first call, in the middle of the first answer.
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = static_cast<std::int64_t>(t) / kDay;
  std::int64_t second = static_cast<std::int64_t>(t) % kDay;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For t = -1,
  // days is 0 and second is -1; the correction gives day -1 and second 86399, which is 23:59:59 on
  // 31 December 1969.
  if (second < 0) {
    second += kDay;
    --days;
  }
  const clk::CivilTime date = clk::civilFromDays(days);
  // days % 7 lies in -6..6, and adding 11 (4 for Thursday plus 7) keeps the sum positive. Day 0
  // gives 11 % 7 = 4, "Thu"; day -1 gives 10 % 7 = 3, "Wed".
  const auto weekday = static_cast<std::size_t>((days % 7 + 11) % 7);  // 1970-01-01: Thursday
  const int hour = static_cast<int>(second / 3600), minute = static_cast<int>(second % 3600 / 60),
            sec = static_cast<int>(second % 60);
  const char* day = kDays[weekday];
  const char* month = kMonths[static_cast<std::size_t>(date.month - 1)];
  char* const out = room.data();
  // The fixed layout below has four places for the year, so other years take the formatted print.
  // Even the extremes of a 64-bit time need at most 38 characters, within the 48 of room.
  if (date.year < 0 || date.year > 9999) {
    const int n =
        std::snprintf(out, room.size(), "%s, %02d %s %04lld %02d:%02d:%02d GMT", day, date.day,
                      month, static_cast<long long>(date.year), hour, minute, sec);
    return std::string_view(out, static_cast<std::size_t>(n));
  }
  // Every answer carries one: written by hand, a tenth of what the formatted print costs.
  const auto two = [](char* at, int v) {
    // Holds for 0..99 only; a larger value would give a character that is not a digit.
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(date.year);
  // Lays down the punctuation and "GMT", then the fields are written over at fixed offsets. The 30
  // bytes are 29 characters and the terminating zero. The year goes in as two pairs: 2026 is 20 at
  // offset 12 and 26 at offset 14.
  std::memcpy(out, "Ddd, 00 Mmm 0000 00:00:00 GMT", 30);
  std::memcpy(out, day, 3);
  two(out + 5, date.day);
  std::memcpy(out + 8, month, 3);
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  two(out + 17, hour);
  two(out + 20, minute);
  two(out + 23, sec);
  return std::string_view(out, 29);
}

bool wantsClose(const Response& response) {
  // Looks at every Connection line and every item of its comma-separated list, so "keep-alive,
  // close" counts: the space before "close" is trimmed first.
  for (const Header& h : response.headers) {
    if (!sameHeaderName(h.name, "Connection")) continue;
    for (const std::string_view item : base::Split(h.value, ',')) {
      if (sameHeaderName(base::trimSpace(item), "close")) return true;
    }
  }
  return false;
}

std::string responseHead(const Response& response, int requestVersion, bool headRequest, bool close,
                         std::string_view date) {
  std::string out;
  writeResponseHead(out, response, requestVersion, headRequest, close, date);
  return out;
}

// Neither date nor the texts of response may lie in out, since the resize can move its memory and
// the writing goes over it.
void writeResponseHead(std::string& out, const Response& response, int requestVersion,
                       bool headRequest, bool close, std::string_view date) {
  // Used from here on in place of response.status, so that the number, the reason and the rule
  // about a body agree.
  const unsigned status = sentStatus(response.status);
  const std::string_view reason = reasonPhrase(status);
  const std::size_t length = response.bodySize();
  // Every answer has one: sized once for the longest it can be, then written in place.
  // Beyond the handler's lines, the reason and the date, at most 102 bytes: the status line's
  // 28 others, "Connection: keep-alive", "Date: ", "Content-Length: " and 20 digits, line ends.
  std::size_t most = 128 + reason.size() + date.size();
  // The 4 bytes are ": " and the line end. Lines that are skipped later count too, which only
  // makes the bound larger.
  for (const Header& h : response.headers) most += h.name.size() + h.value.size() + 4;
  // The writes below are given no end to check against, so anything added to the head must also be
  // added to most.
  out.resize(most);
  char* at = out.data();
  at = base::putText(at, "HTTP/1.1 ");
  at = putNumber(at, status);
  // For example 299 gives "HTTP/1.1 299 status code 299".
  if (reason.empty()) {
    at = base::putText(at, " status code ");
    at = putNumber(at, status);
  } else {
    *at++ = ' ';
    at = base::putText(at, reason);
  }
  at = base::putText(at, "\r\n");
  for (const Header& h : response.headers) {
    if (!isToken(h.name) || serverOwned(h.name)) continue;
    at = base::putText(at, h.name);
    at = base::putText(at, ": ");
    // Marks where the value starts, so that only the copied value is blanked, not the line end
    // added afterwards. A break left in it would end the header line early.
    char* const value = at;
    at = base::putText(at, h.value);
    blank(value, at, '\r');
    blank(value, at, '\n');
    at = base::putText(at, "\r\n");
  }
  // HTTP/1.1 connections stay open by default, so an open one needs no line; HTTP/1.0 has to be
  // told.
  if (close) {
    at = base::putText(at, "Connection: close\r\n");
  } else if (requestVersion == 10) {
    at = base::putText(at, "Connection: keep-alive\r\n");
  }
  if (!date.empty()) {
    at = base::putText(at, "Date: ");
    at = base::putText(at, date);
    at = base::putText(at, "\r\n");
  }
  // A GET with an empty body still gets "Content-Length: 0", which tells the client that nothing
  // follows.
  if (statusHasBody(status) && !(headRequest && length == 0)) {
    at = base::putText(at, "Content-Length: ");
    at = putNumber(at, length);
    at = base::putText(at, "\r\n");
  }
  at = base::putText(at, "\r\n");
  // Must come last: at points into out. Shrinking does not move the text, and it keeps the
  // capacity for the next answer.
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace httpd
