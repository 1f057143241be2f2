#include "clock/posix_rule.h"

#include <gtest/gtest.h>

namespace clk {
namespace {

TEST(PosixRule, LookupAcrossRuleForms) {
  struct Case {
    const char* rule;
    std::int64_t at;
    const char* abbr;
    std::int32_t offset;
    bool isDst;
  };
  const Case cases[] = {
      {"<+03>-3", 0, "+03", 3 * 3600, false},
      {"<-0330>3:30", 0, "-0330", -(3 * 3600 + 1800), false},
      {"XXX+1:02:03", 0, "XXX", -3723, false},
      // Default transition time 02:00 and the default daylight offset of one hour more.
      {"EST5EDT,M3.2.0,M11.1.0", 1710053999, "EST", -5 * 3600, false},  // 2024-03-10T06:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000, "EDT", -4 * 3600, true},
      {"EST5EDT,M3.2.0,M11.1.0", 1730613599, "EDT", -4 * 3600, true},  // 2024-11-03T05:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600, "EST", -5 * 3600, false},
      // Without dates the US rules apply.
      {"EST5EDT", 1710054000, "EDT", -4 * 3600, true},
      // Jn never counts Feb 29: J60 is March 1 even in a leap year.
      {"AAA0BBB,J60/0,J300/0", 1709251199, "AAA", 0, false},    // 2024-02-29T23:59:59Z
      {"AAA0BBB,J60/0,J300/0", 1709251200, "BBB", 3600, true},  // 2024-03-01T00:00:00Z
      // n counts from zero and counts Feb 29: 59 is Feb 29 in 2024.
      {"AAA0BBB,59/0,300/0", 1709164799, "AAA", 0, false},  // 2024-02-28T23:59:59Z
      {"AAA0BBB,59/0,300/0", 1709164800, "BBB", 3600, true},
      {"AAA0BBB,59/0,300/0", 1677628799, "AAA", 0, false},  // 2023: day 59 is March 1
      {"AAA0BBB,59/0,300/0", 1677628800, "BBB", 3600, true},
      // Week 5 is the last such weekday of the month; negative times reach into the day before.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 1711846799, "-02", -2 * 3600,
       false},  // 2024-03-31T00:59:59Z
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 1711846800, "-01", -3600, true},
      // Hours beyond 24, and daylight time all year (the end meets the next start).
      {"EST5EDT4,0/0,J365/25", 1704085199, "EDT", -4 * 3600, true},  // 2024-01-01T04:59:59Z
      {"EST5EDT4,0/0,J365/25", 1704085200, "EDT", -4 * 3600, true},
      {"EST5EDT4,0/0,J365/25", 1735686000, "EDT", -4 * 3600, true},  // 2024-12-31T23:00:00Z
      {"AAA0BBB,M1.1.0/+167,M12.1.0/-167", 0, "AAA", 0, false},
      // Southern hemisphere: the daylight time spans the new year.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1705276800, "+11", 11 * 3600, true},  // January
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1721001600, "+1030", 10 * 3600 + 1800, false},
      // Negative daylight saving time.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 1705276800, "GMT", 0, true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 1721001600, "IST", 3600, false},
      // Instants at the ends of the range must not overflow.
      {"EST5EDT,M3.2.0,M11.1.0", INT64_MIN, "EST", -5 * 3600, false},
      {"EST5EDT,M3.2.0,M11.1.0", INT64_MAX, "EST", -5 * 3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + std::to_string(c.at));
    const auto rule = parsePosixRule(c.rule);
    ASSERT_TRUE(rule.has_value());
    const ZoneInfo info = ruleLookup(*rule, c.at);
    EXPECT_EQ(info.abbr, c.abbr);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.isDst, c.isDst);
  }
}

TEST(PosixRule, RejectsWhatIsNotARule) {
  for (const char* bad : {
           "",
           "EST",                         // no offset
           "ES5",                         // name too short
           "<+3>-3",                      // quoted name too short
           "<+03-3",                      // unclosed quote
           "<+0 3>-3",                    // bad character in a quoted name
           "EST25",                       // offset beyond 24 hours
           "EST5:60",                     // minutes out of range
           "EST5EDT,M3.2.0",              // only one date
           "EST5EDT,M13.2.0,M11.1.0",     // month 13
           "EST5EDT,M3.6.0,M11.1.0",      // week 6
           "EST5EDT,M3.2.7,M11.1.0",      // weekday 7
           "EST5EDT,J0,J365",             // J counts from 1
           "EST5EDT,366,J365",            // beyond day 365
           "EST5EDT,M3.2.0/168,M11.1.0",  // beyond 167 hours
           "EST5EDT,M3.2.0,M11.1.0x",     // trailing text
           "EST5EDT,M3.2.0,M11.1.0,",     // trailing separator
       }) {
    EXPECT_FALSE(parsePosixRule(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace clk
