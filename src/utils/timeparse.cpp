#include "utils/timeparse.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/space.h"
#include "clock/civil.h"

namespace utils {
namespace {

constexpr std::string_view kPrefix = "ActiveEnterTimestamp=";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lowerAscii(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// What one of the two forms read, before the zone is resolved.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nsec = 0;
  std::string_view zone;
};

// A left-to-right reader over the value; every step either consumes its element or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }
  void skip(std::size_t n) { rest_.remove_prefix(n); }

  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // One or more ASCII spaces (not tabs).
  bool spaces() {
    if (!literal(' ')) return false;
    while (literal(' ')) {
    }
    return true;
  }

  // Between minDigits and maxDigits digits, as many as there are; the value must lie in range.
  bool number(std::size_t minDigits, std::size_t maxDigits, int lo, int hi, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < maxDigits && n < rest_.size() && isDigit(rest_[n])) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < minDigits || value < lo || value > hi) return false;
    rest_.remove_prefix(n);
    out = value;
    return true;
  }

  bool weekday() {
    static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                              "thu", "fri", "sat"};
    if (rest_.size() < 3) return false;
    const std::string lowered{lowerAscii(rest_[0]), lowerAscii(rest_[1]), lowerAscii(rest_[2])};
    for (std::string_view d : kDays) {
      if (lowered == d) {
        rest_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }

  // "." or "," and one or more digits, all consumed; digits past the ninth are dropped.
  bool fraction(std::int32_t& nsec) {
    if (rest_.empty() || (rest_.front() != '.' && rest_.front() != ',')) return true;  // absent
    std::size_t n = 1;
    std::int32_t value = 0;
    int kept = 0;
    for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
      if (kept < 9) {
        value = value * 10 + (rest_[n] - '0');
        ++kept;
      }
    }
    if (n == 1) return false;
    for (; kept < 9; ++kept) value *= 10;
    rest_.remove_prefix(n);
    nsec = value;
    return true;
  }

 private:
  std::string_view rest_;
};

// The length of a sign and digits at the start of text whose value is at most 23, or 0.
std::size_t smallSignedNumber(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return 0;
  std::size_t n = 1;
  int value = 0;
  for (; n < text.size() && isDigit(text[n]); ++n) {
    if (value <= 23) value = value * 10 + (text[n] - '0');  // stays small: only "> 23" matters
  }
  if (n == 1 || value > 23) return 0;
  return n;
}

// The length of the zone name at the start of text, or 0 when there is none.
std::size_t zoneLength(std::string_view text) {
  if (text.starts_with("UTC")) return 3;
  if (text.starts_with("ChST") || text.starts_with("MeST")) return 4;
  if (text.starts_with("GMT")) return 3 + smallSignedNumber(text.substr(3));
  if (const std::size_t n = smallSignedNumber(text); n > 0) return n;
  std::size_t run = 0;
  while (run < text.size() && isUpper(text[run])) ++run;
  switch (run) {
    case 3:
      return 3;
    case 4:
      return text[3] == 'T' || text.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return text[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

std::optional<Fields> readForm(std::string_view value, bool withWeekday) {
  Reader r(value);
  Fields f;
  if (withWeekday && !(r.weekday() && r.spaces())) return std::nullopt;
  const bool ok = r.number(4, 4, 0, 9999, f.year) && r.literal('-') &&
                  r.number(2, 2, 1, 12, f.month) && r.literal('-') &&
                  r.number(2, 2, 0, 99, f.day) && r.spaces() && r.number(1, 2, 0, 23, f.hour) &&
                  r.literal(':') && r.number(2, 2, 0, 59, f.minute) && r.literal(':') &&
                  r.number(2, 2, 0, 59, f.second) && r.fraction(f.nsec) && r.spaces();
  if (!ok) return std::nullopt;
  const std::size_t zoneLen = zoneLength(r.rest());
  if (zoneLen == 0) return std::nullopt;
  f.zone = r.rest().substr(0, zoneLen);
  r.skip(zoneLen);
  if (!r.atEnd()) return std::nullopt;
  // The day is checked against its month only once the whole value has been read.
  if (f.day < 1 || f.day > clk::daysInMonth(f.year, f.month)) return std::nullopt;
  return f;
}

clk::Time resolve(const Fields& f, const clk::ZonePtr& local) {
  // The date and time read as if they were UTC.
  const std::int64_t asUtc =
      clk::daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  clk::Time t;
  t.nsec = f.nsec;
  if (f.zone == "UTC") {
    t.sec = asUtc;
    t.zone = clk::Zone::utc();
    return t;
  }

  // An abbreviation names a local-time type of the local zone; when several types share it, the
  // one actually in effect at the resulting instant wins, else the first listed.
  std::optional<std::int32_t> offset;
  for (const clk::ZoneType& type : local->types()) {
    if (type.abbr != f.zone) continue;
    const clk::ZoneInfo inEffect = local->lookup(asUtc - type.offset);
    if (inEffect.abbr == f.zone) {
      offset = inEffect.offset;
      break;
    }
  }
  if (!offset) {
    for (const clk::ZoneType& type : local->types()) {
      if (type.abbr == f.zone) {
        offset = type.offset;
        break;
      }
    }
  }
  if (offset) {
    t.sec = asUtc - *offset;
    t.zone = local;
    return t;
  }

  // Unknown to the local zone: keep the time as read, under the name it was given. "GMT+3" and
  // the like only change how the time is shown, not the instant.
  std::int32_t shownOffset = 0;
  if (f.zone.size() > 3 && f.zone.starts_with("GMT")) {
    const std::string_view digits = f.zone.substr(4);
    int hours = 0;
    for (char c : digits) hours = hours * 10 + (c - '0');
    shownOffset = (f.zone[3] == '-' ? -hours : hours) * 3600;
  }
  t.sec = asUtc;
  t.zone = clk::Zone::fixed(std::string(f.zone), shownOffset);
  return t;
}

}  // namespace

base::Result<clk::Time> ParseSystemdTimeIn(std::string_view text, const clk::ZonePtr& local) {
  if (!text.starts_with(kPrefix)) {
    return base::Error("不合法的时间字段: " + std::string(text));
  }
  const std::string_view value = base::trimSpace(text.substr(kPrefix.size()));
  if (value.empty() || value == "n/a") return clk::now();

  for (const bool withWeekday : {false, true}) {
    if (const std::optional<Fields> f = readForm(value, withWeekday)) return resolve(*f, local);
  }
  return base::Error("时间解析失败: " + std::string(value));
}

base::Result<clk::Time> ParseSystemdTime(std::string_view text) {
  return ParseSystemdTimeIn(text, clk::localZone());
}

}  // namespace utils
