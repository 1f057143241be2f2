#include "clock/posix_rule.h"

#include <algorithm>
#include <array>

#include "clock/civil.h"

namespace clk {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A cursor over the rule text; every reader leaves it unchanged on failure of the whole parse,
// which is all that matters since a failed parse discards the rule.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool atEnd() const { return i >= s.size(); }
  char peek() const { return atEnd() ? '\0' : s[i]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

bool readName(Cursor& c, std::string& out) {
  if (c.take('<')) {
    const std::size_t from = c.i;
    while (!c.atEnd() && c.peek() != '>') {
      const char ch = c.peek();
      if (!isAlpha(ch) && !isDigit(ch) && ch != '+' && ch != '-') return false;
      ++c.i;
    }
    if (!c.take('>')) return false;
    out.assign(c.s.substr(from, c.i - 1 - from));
  } else {
    const std::size_t from = c.i;
    while (isAlpha(c.peek())) ++c.i;
    out.assign(c.s.substr(from, c.i - from));
  }
  return out.size() >= 3;
}

// Up to three digits, value at most max.
bool readNumber(Cursor& c, int max, int& out) {
  if (!isDigit(c.peek())) return false;
  int v = 0;
  int digits = 0;
  while (isDigit(c.peek())) {
    if (++digits > 3) return false;
    v = v * 10 + (c.peek() - '0');
    ++c.i;
  }
  if (v > max) return false;
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool readClock(Cursor& c, int maxHours, std::int32_t& out) {
  int sign = 1;
  if (c.take('-')) {
    sign = -1;
  } else {
    c.take('+');
  }
  int h = 0, m = 0, s = 0;
  if (!readNumber(c, maxHours, h)) return false;
  if (c.take(':')) {
    if (!readNumber(c, 59, m)) return false;
    if (c.take(':') && !readNumber(c, 59, s)) return false;
  }
  out = sign * (h * 3600 + m * 60 + s);
  return true;
}

bool readDate(Cursor& c, Zone::Rule::Date& d) {
  using Kind = Zone::Rule::Date::Kind;
  if (c.take('J')) {
    d.kind = Kind::julian;
    if (!readNumber(c, 365, d.day) || d.day < 1) return false;
  } else if (c.take('M')) {
    d.kind = Kind::monthWeekDay;
    if (!readNumber(c, 12, d.month) || d.month < 1) return false;
    if (!c.take('.') || !readNumber(c, 5, d.week) || d.week < 1) return false;
    if (!c.take('.') || !readNumber(c, 6, d.day)) return false;
  } else {
    d.kind = Kind::zeroBased;
    if (!readNumber(c, 365, d.day)) return false;
  }
  d.time = 2 * 3600;
  if (c.take('/')) return readClock(c, 167, d.time);
  return true;
}

// The day (days since the epoch) a date falls on in a year.
std::int64_t dayOf(const Zone::Rule::Date& d, std::int64_t year) {
  using Kind = Zone::Rule::Date::Kind;
  const std::int64_t jan1 = daysFromCivil(year, 1, 1);
  switch (d.kind) {
    case Kind::julian:
      return jan1 + d.day - 1 + (isLeapYear(year) && d.day >= 60 ? 1 : 0);
    case Kind::zeroBased:
      return jan1 + d.day;
    case Kind::monthWeekDay: {
      const int length = daysInMonth(year, d.month);
      const std::int64_t first = daysFromCivil(year, d.month, 1);
      const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      std::int64_t day = first + (d.day - weekday + 7) % 7 + (d.week - 1) * 7;
      if (day >= first + length) day -= 7;
      return day;
    }
  }
  return jan1;
}

}  // namespace

std::optional<Zone::Rule> parsePosixRule(std::string_view text) {
  Cursor c{text};
  Zone::Rule r;
  if (!readName(c, r.stdName)) return std::nullopt;
  std::int32_t west = 0;
  if (!readClock(c, 24, west)) return std::nullopt;
  r.stdOffset = -west;
  if (c.atEnd()) return r;

  r.hasDst = true;
  if (!readName(c, r.dstName)) return std::nullopt;
  r.dstOffset = r.stdOffset + 3600;
  if (!c.atEnd() && c.peek() != ',') {
    if (!readClock(c, 24, west)) return std::nullopt;
    r.dstOffset = -west;
  }
  if (c.atEnd()) {
    // No dates given: the customary default of the tz code, the US rules since 2007.
    r.start = Zone::Rule::Date{Zone::Rule::Date::Kind::monthWeekDay, 0, 2, 3, 2 * 3600};
    r.end = Zone::Rule::Date{Zone::Rule::Date::Kind::monthWeekDay, 0, 1, 11, 2 * 3600};
    return r;
  }
  if (!c.take(',') || !readDate(c, r.start)) return std::nullopt;
  if (!c.take(',') || !readDate(c, r.end)) return std::nullopt;
  if (!c.atEnd()) return std::nullopt;
  return r;
}

ZoneInfo ruleLookup(const Zone::Rule& r, std::int64_t unixSec) {
  const ZoneInfo standard{r.stdName, r.stdOffset, false};
  if (!r.hasDst) return standard;
  const ZoneInfo daylight{r.dstName, r.dstOffset, true};

  const __int128 local = static_cast<__int128>(unixSec) + r.stdOffset;
  __int128 days = local / 86400;
  if (local % 86400 < 0) days -= 1;
  const std::int64_t year = civilFromDays(static_cast<std::int64_t>(days)).year;

  // Transition times may lie up to a week outside their year, so the neighbouring years'
  // transitions are considered too; the last one at or before the instant decides.
  struct Event {
    __int128 at;
    bool startsDst;
  };
  std::array<Event, 6> events{};
  std::size_t n = 0;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    events[n++] = {static_cast<__int128>(dayOf(r.start, y)) * 86400 + r.start.time - r.stdOffset,
                   true};
    events[n++] = {static_cast<__int128>(dayOf(r.end, y)) * 86400 + r.end.time - r.dstOffset,
                   false};
  }
  // On a tie the end sorts first, so a rule that ends and restarts daylight time at the same
  // instant (daylight time all year) stays in daylight time.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.at != b.at) return a.at < b.at;
    return !a.startsDst && b.startsDst;
  });
  const Event* last = nullptr;
  for (const Event& e : events) {
    if (e.at <= unixSec) last = &e;
  }
  if (last == nullptr) return standard;
  return last->startsDst ? daylight : standard;
}

}  // namespace clk
