#include "httpd/duration.h"

#include <cstdint>

namespace httpd {
namespace {

// Writes right to left into a fixed buffer, as the longest text ("-2562047h47m16.854775808s")
// is known.
class Backwards {
 public:
  void put(char c) { buf_[--pos_] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  void putInteger(std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // Writes the part of v below 10^digits as a fraction without trailing zeros (nothing when it
  // is zero); returns v / 10^digits.
  std::uint64_t putFraction(std::uint64_t v, int digits) {
    bool significant = false;
    for (int i = 0; i < digits; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      significant = significant || digit != '0';
      if (significant) put(digit);
      v /= 10;
    }
    if (significant) put('.');
    return v;
  }
  std::string text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[40];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // The magnitude of the most negative count still fits in 64 unsigned bits.
  std::uint64_t u =
      count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  Backwards out;
  if (u < 1'000'000'000) {
    int digits;
    if (u < 1'000) {
      digits = 0;
      out.put("ns");
    } else if (u < 1'000'000) {
      digits = 3;
      out.put("µs");
    } else {
      digits = 6;
      out.put("ms");
    }
    out.putInteger(out.putFraction(u, digits));
  } else {
    out.put('s');
    u = out.putFraction(u, 9);
    out.putInteger(u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      out.putInteger(u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        out.putInteger(u);
      }
    }
  }
  if (count < 0) out.put('-');
  return out.text();
}

}  // namespace httpd
