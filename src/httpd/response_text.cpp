#include "httpd/response_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/space.h"
#include "base/split.h"
#include "clock/civil.h"

namespace httpd {
namespace {

bool isTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool serverOwned(std::string_view name) {
  return sameHeaderName(name, "Connection") || sameHeaderName(name, "Content-Length") ||
         sameHeaderName(name, "Transfer-Encoding");
}

}  // namespace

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

unsigned sentStatus(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

bool statusHasBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string httpDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // From the seconds themselves: gmtime_r would have the C library read the system's zone file
  // at its first call, in the middle of the first answer.
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = static_cast<std::int64_t>(t) / kDay;
  std::int64_t second = static_cast<std::int64_t>(t) % kDay;
  if (second < 0) {
    second += kDay;
    --days;
  }
  const clk::CivilTime date = clk::civilFromDays(days);
  const auto weekday = static_cast<std::size_t>((days % 7 + 11) % 7);  // 1970-01-01: Thursday
  const int hour = static_cast<int>(second / 3600), minute = static_cast<int>(second % 3600 / 60),
            sec = static_cast<int>(second % 60);
  const char* day = kDays[weekday];
  const char* month = kMonths[static_cast<std::size_t>(date.month - 1)];
  char out[48];
  if (date.year < 0 || date.year > 9999) {
    std::snprintf(out, sizeof out, "%s, %02d %s %04lld %02d:%02d:%02d GMT", day, date.day, month,
                  static_cast<long long>(date.year), hour, minute, sec);
    return out;
  }
  // Every answer carries one: written by hand, a tenth of what the formatted print costs.
  const auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(date.year);
  std::memcpy(out, "Ddd, 00 Mmm 0000 00:00:00 GMT", 30);
  std::memcpy(out, day, 3);
  two(out + 5, date.day);
  std::memcpy(out + 8, month, 3);
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  two(out + 17, hour);
  two(out + 20, minute);
  two(out + 23, sec);
  return std::string(out, 29);
}

bool wantsClose(const Response& response) {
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

void writeResponseHead(std::string& out, const Response& response, int requestVersion,
                       bool headRequest, bool close, std::string_view date) {
  const unsigned status = sentStatus(response.status);
  // Built in one piece, without temporaries: every answer has one.
  char number[24];
  const auto text = [&number](std::size_t n) {
    return std::string_view(
        number,
        static_cast<std::size_t>(std::to_chars(number, number + sizeof number, n).ptr - number));
  };
  out.clear();
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += text(status);
  out += ' ';
  const std::string_view reason = reasonPhrase(status);
  if (reason.empty()) {
    out += "status code ";
    out += text(status);
  } else {
    out += reason;
  }
  out += "\r\n";
  for (const Header& h : response.headers) {
    if (!isToken(h.name) || serverOwned(h.name)) continue;
    out += h.name;
    out += ": ";
    const std::size_t at = out.size();
    out += h.value;
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (requestVersion == 10) {
    out += "Connection: keep-alive\r\n";
  }
  if (!date.empty()) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  const std::size_t length = response.bodySize();
  if (statusHasBody(status) && !(headRequest && length == 0)) {
    out += "Content-Length: ";
    out += text(length);
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace httpd
