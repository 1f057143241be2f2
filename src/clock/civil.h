#pragma once

#include <cstdint>

#include "clock/time.h"

namespace clk {

// A date and time of day on the proleptic Gregorian calendar.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 of a date, and back; exact over the whole int64 range of seconds.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
CivilTime civilFromDays(std::int64_t days);

bool isLeapYear(std::int64_t year);
// 28 to 31; month is 1..12.
int daysInMonth(std::int64_t year, int month);

// The local date and time of a point in the zone it carries.
CivilTime civilTime(const Time& t);

}  // namespace clk
