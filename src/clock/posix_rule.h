#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock/zone.h"

namespace clk {

// The footer of a TZif file: a POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0" or
// "<+0330>-3:30", with the hours of transition times signed and up to 167 as version 3 allows.
struct Zone::Rule {
  // When in the year a transition happens, and at what local time (seconds, may be negative).
  struct Date {
    enum class Kind { julian, zeroBased, monthWeekDay } kind = Kind::monthWeekDay;
    int day = 0;    // Jn: 1..365 without Feb 29; n: 0..365; Mm.w.d: weekday 0..6 (Sunday 0)
    int week = 0;   // Mm.w.d: 1..5, 5 meaning the last
    int month = 0;  // Mm.w.d: 1..12
    std::int32_t time = 2 * 3600;
  };

  std::string stdName;
  std::int32_t stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  std::string dstName;
  std::int32_t dstOffset = 0;
  Date start;  // local standard time
  Date end;    // local daylight-saving time
};

// Parses a rule; nullopt when it is not one.
std::optional<Zone::Rule> parsePosixRule(std::string_view text);

// What the rule says about an instant. The abbreviation points into the rule.
ZoneInfo ruleLookup(const Zone::Rule& rule, std::int64_t unixSec);

}  // namespace clk
