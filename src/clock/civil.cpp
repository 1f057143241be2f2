/*
 * Converts between day counts and calendar dates, and splits a point in time into local date and
 * time fields. civilTime adds the zone's offset at that second, separates days from seconds, and
 * leaves the date to civilFromDays, the inverse of daysFromCivil.
 */
#include "clock/civil.h"

#include "clock/zone.h"

namespace clk {

// Day arithmetic on 400-year eras, counted from 0000-03-01 so that the leap day ends a year.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Integer division truncates toward zero, so negative years are shifted to round down: y = -1
  // gives era -1 and yearOfEra 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61, 92
  // and so on.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 1970-01-01 is day 719468: 4 * 146097 + 135080.
  return era * 146097 + dayOfEra - 719468;
}

CivilTime civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yearOfEra + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

CivilTime civilTime(const Time& t) {
  const std::int32_t offset = t.zone ? t.zone->lookup(t.sec).offset : 0;
  // 128 bits: an offset added to a second near the int64 limits must not wrap.
  const __int128 local = static_cast<__int128>(t.sec) + offset;
  __int128 days = local / 86400;
  __int128 secOfDay = local % 86400;
  // Before 1970 the remainder can be negative: local -1 becomes day -1, second 86399, which is
  // 1969-12-31 23:59:59.
  if (secOfDay < 0) {
    secOfDay += 86400;
    days -= 1;
  }
  CivilTime c = civilFromDays(static_cast<std::int64_t>(days));
  const int s = static_cast<int>(secOfDay);
  c.hour = s / 3600;
  c.minute = s / 60 % 60;
  c.second = s % 60;
  return c;
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return kLengths[month - 1];
}

}  // namespace clk
