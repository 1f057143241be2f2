/*
 * Drives the timestamp parser with tables of accepted and rejected values, each put behind the
 * property prefix. Accepted rows go through one checker, which compares the instant, the
 * nanoseconds and the zone the time was recorded in. Most tests pass the zone explicitly, so their
 * results do not depend on the machine's own setting. Zones come from a cache that hands out one
 * object per TZ string, because the checker compares zones by pointer. Rejected rows compare the
 * full error text, which also pins down what part of the input is quoted.
 */
#include "utils/timeparse.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace {

const std::string kPrefix = "ActiveEnterTimestamp=";

constexpr std::int64_t k20060102_150405 = 1136214245;  // 2006-01-02 15:04:05 UTC

// The zones the tests resolve against; "" is TZ set but empty: UTC without a zone file.
const clk::ZonePtr& zone(const std::string& tz) {
  // Keeps one zone per TZ string for the whole run. Loading again could give a different object
  // with the same rules, and the pointer comparisons in expectAccepted would then fail. The
  // returned reference stays valid as more zones are added, since map insertions do not move
  // existing entries.
  static std::map<std::string, clk::ZonePtr> zones;
  auto& z = zones[tz];
  if (!z) z = clk::loadZoneFromTz(tz.c_str());
  return z;
}

// How the parsed time should be recorded.
enum class Recorded { utc, local, fixed };

// One row of an accepting table. The last two members matter only for Recorded::fixed, so other
// rows leave them at their defaults.
struct Accepted {
  std::string value;  // after the prefix
  std::int64_t sec;
  std::int32_t nsec;
  Recorded recorded;
  std::string fixedName = "";  // for Recorded::fixed: the zone's name and its offset
  std::int32_t fixedOffset = 0;
};

void expectAccepted(const Accepted& c, const std::string& tz) {
  SCOPED_TRACE("TZ=" + tz + " value=" + c.value);
  const auto got = ParseSystemdTimeIn(kPrefix + c.value, zone(tz));
  ASSERT_TRUE(got.ok()) << got.error().text();
  const clk::Time& t = got.value();
  EXPECT_EQ(t.sec, c.sec);
  EXPECT_EQ(t.nsec, c.nsec);
  // A parsed time carries no steady-clock reading. Its absence tells it apart from the result for
  // an empty value, which comes from the clock.
  EXPECT_FALSE(t.steadyNs);
  ASSERT_TRUE(t.zone);
  switch (c.recorded) {
    case Recorded::utc:
      // Compares pointers, so the parser has to hand back the shared UTC zone itself and not an
      // equal copy. This holds even where the local zone is UTC as well.
      EXPECT_EQ(t.zone, clk::Zone::utc());
      break;
    case Recorded::local:
      EXPECT_EQ(t.zone, zone(tz));
      break;
    case Recorded::fixed: {
      EXPECT_NE(t.zone, zone(tz));
      EXPECT_EQ(t.zone->name(), c.fixedName);
      // The offset is read through a lookup because a fixed offset affects only how the time is
      // shown; t.sec was already checked to be the time as read.
      const clk::ZoneInfo info = t.zone->lookup(t.sec);
      EXPECT_EQ(info.abbr, c.fixedName);
      EXPECT_EQ(info.offset, c.fixedOffset);
      break;
    }
  }
}

// Forms and elements, resolved against UTC without a zone file, which knows no abbreviation.
TEST(ParseSystemdTime, AcceptedForms) {
  const std::int64_t t = k20060102_150405;
  // Expected instants are given relative to t, 15:04:05: an hour of 5 is ten hours earlier, and
  // 23:59:59 is 8 h 55 min 54 s later. The rows with extra space show that the value is trimmed at
  // both ends, also of non-ASCII space, while between elements a run of plain spaces counts as one
  // separator.
  const Accepted cases[] = {
      {"2006-01-02 15:04:05 UTC", t, 0, Recorded::utc},
      {"Mon 2006-01-02 15:04:05 UTC", t, 0, Recorded::utc},
      {"Sun 2006-01-02 15:04:05 UTC", t, 0, Recorded::utc},  // weekday not checked
      {"mOn 2006-01-02 15:04:05 UTC", t, 0, Recorded::utc},
      {"  Mon 2006-01-02 15:04:05 UTC \n", t, 0, Recorded::utc},
      {"\xe3\x80\x80"
       "2006-01-02 15:04:05 UTC\xc2\xa0",
       t, 0, Recorded::utc},
      {"Mon   2006-01-02   15:04:05   UTC", t, 0, Recorded::utc},
      {"2006-01-02 5:04:05 UTC", t - 10 * 3600, 0, Recorded::utc},
      {"2006-01-02 05:04:05 UTC", t - 10 * 3600, 0, Recorded::utc},
      {"2006-01-02 0:00:00 UTC", t - 15 * 3600 - 4 * 60 - 5, 0, Recorded::utc},
      {"2006-01-02 23:59:59 UTC", t + 8 * 3600 + 55 * 60 + 54, 0, Recorded::utc},
      {"0000-01-01 00:00:00 UTC", -62167219200, 0, Recorded::utc},
      {"9999-12-31 23:59:59 UTC", 253402300799, 0, Recorded::utc},
      {"2004-02-29 00:00:00 UTC", 1078012800, 0, Recorded::utc},
      {"2000-02-29 00:00:00 UTC", 951782400, 0, Recorded::utc},
      {"2006-01-02 15:04:05.5 UTC", t, 500000000, Recorded::utc},
      {"2006-01-02 15:04:05,123456789 UTC", t, 123456789, Recorded::utc},
      {"2006-01-02 15:04:05.1234567899999 UTC", t, 123456789, Recorded::utc},  // not rounded
      {"2006-01-02 15:04:05.000000001 UTC", t, 1, Recorded::utc},
  };
  for (const auto& c : cases) expectAccepted(c, "");
}

TEST(ParseSystemdTime, ZoneElement) {
  constexpr std::int64_t t = k20060102_150405;
  // Gives every row the same instant t, whatever its zone text. Only names that start with GMT and
  // carry a number get an offset: "GMT+3" is shown at 10800 seconds, whereas "+08" is merely a
  // name with offset 0.
  const auto fixed = [](std::string zoneText, std::string name, std::int32_t offset = 0) {
    return Accepted{"2006-01-02 15:04:05 " + zoneText, t, 0, Recorded::fixed, name, offset};
  };
  // Unknown to the local zone, every name keeps the instant as read.
  const Accepted cases[] = {
      fixed("ChST", "ChST"),
      fixed("MeST", "MeST"),
      fixed("GMT", "GMT"),
      fixed("GMT+3", "GMT+3", 3 * 3600),
      fixed("GMT-03", "GMT-03", -3 * 3600),
      fixed("GMT+23", "GMT+23", 23 * 3600),
      fixed("+08", "+08"),
      fixed("-3", "-3"),
      fixed("+23", "+23"),
      fixed("WITA", "WITA"),
      fixed("CST", "CST"),
      fixed("MSKT", "MSKT"),    // four capitals ending in T
      fixed("ABCDT", "ABCDT"),  // five capitals ending in T
  };
  for (const auto& c : cases) expectAccepted(c, "");
}

TEST(ParseSystemdTime, Rejected) {
  // Many rows fail late rather than at the element that looks wrong. Days 00 and 32 pass as two
  // digits and fail against the length of the month. "GMT+24" is read as "GMT" because 24 is above
  // 23, and the leftover "+24" then fails the end-of-text test. "+0530" reaches 53 after three
  // digits, is over 23 and so is no zone at all. 1900 is no leap year, being divisible by 100 but
  // not by 400.
  const char* cases[] = {
      // weekday and spaces
      "Xyz 2006-01-02 15:04:05 UTC",
      "Mo 2006-01-02 15:04:05 UTC",
      "Monday 2006-01-02 15:04:05 UTC",
      "Mon2006-01-02 15:04:05 UTC",
      "2006-01-02\t15:04:05 UTC",
      "2006-01-02 15:04:05\tUTC",
      // date
      "206-01-02 15:04:05 UTC",
      "20060-01-02 15:04:05 UTC",
      "+2006-01-02 15:04:05 UTC",
      "2006-1-02 15:04:05 UTC",
      "2006-00-02 15:04:05 UTC",
      "2006-13-02 15:04:05 UTC",
      "2006/01/02 15:04:05 UTC",
      "2006--01-02 15:04:05 UTC",
      "2006-01-2 15:04:05 UTC",
      "2006-01-00 15:04:05 UTC",
      "2006-01-32 15:04:05 UTC",
      "2006-04-31 15:04:05 UTC",
      "2006-02-29 15:04:05 UTC",
      "1900-02-29 15:04:05 UTC",
      // time
      "2006-01-02 24:04:05 UTC",
      "2006-01-02 123:04:05 UTC",
      "2006-01-02 15:4:05 UTC",
      "2006-01-02 15:60:05 UTC",
      "2006-01-02 15:04:60 UTC",
      "2006-01-02 15:04:5 UTC",
      "2006-01-02 15:04 UTC",
      "2006-01-02 15:04:05. UTC",
      "2006-01-02 15:04:05, UTC",
      "2006-01-02 15:04:05.5x UTC",
      "2006-01-02 15:04:05.-5 UTC",
      // zone and what follows it
      "2006-01-02 15:04:05",
      "2006-01-02 15:04:05UTC",
      "2006-01-02 15:04:05 UTCX",
      "2006-01-02 15:04:05 UTC x",
      "2006-01-02 15:04:05 ChSTX",
      "2006-01-02 15:04:05 GMT+24",
      "2006-01-02 15:04:05 GMT+",
      "2006-01-02 15:04:05 GMTX",
      "2006-01-02 15:04:05 +0530",
      "2006-01-02 15:04:05 +24",
      "2006-01-02 15:04:05 +",
      "2006-01-02 15:04:05 AB",
      "2006-01-02 15:04:05 ABCD",
      "2006-01-02 15:04:05 ABCDE",
      "2006-01-02 15:04:05 ABCDEF",
      "2006-01-02 15:04:05 WITAX",
      "2006-01-02 15:04:05 CST1",
      "2006-01-02 15:04:05 cst",
      "2006-01-02 15:04:05 Utc",
      "Tue 2026-12-15 21:33:30 UTC\nInvalid unit name",  // a warning after the property line
      "N/A",
  };
  for (const std::string value : cases) {
    // The added line feed is trimmed before parsing, so the error text expected below ends without
    // it. A line feed inside the value, as in the row with a warning, is kept.
    const auto got = ParseSystemdTimeIn(kPrefix + value + "\n", zone(""));
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.error().text(), "时间解析失败: " + value);
  }
}

// The abbreviation is looked up among the local zone's types; when found, the time is recorded
// in the local zone.
TEST(ParseSystemdTime, ResolvedAgainstLocalZone) {
  constexpr std::int64_t dec15 = 1797370410;  // 2026-12-15 21:33:30 UTC
  constexpr std::int64_t jul15 = 1784116800;  // 2026-07-15 12:00:00 UTC
  // Rows for one moment differ only in how it is written: 21:33:30 UTC is 05:33:30 the next day at
  // +8 h and 16:33:30 at -5 h. A name the zone does not have, such as EST in Shanghai, leaves the
  // clock time unshifted. "GMT+3" in London is such a name too, because the whole text is compared
  // with the abbreviations and not just its first three letters.
  const struct {
    std::string tz;
    Accepted want;
  } cases[] = {
      {"Asia/Shanghai", {"Wed 2026-12-16 05:33:30 CST", dec15, 0, Recorded::local}},
      {":Asia/Shanghai", {"2026-12-16 05:33:30 CST", dec15, 0, Recorded::local}},
      {"Asia/Shanghai", {"2026-12-15 21:33:30 UTC", dec15, 0, Recorded::utc}},
      {"Asia/Shanghai", {"2026-12-15 21:33:30 EST", dec15, 0, Recorded::fixed, "EST"}},
      {"America/New_York", {"Tue 2026-12-15 16:33:30 EST", dec15, 0, Recorded::local}},
      {"America/New_York", {"2026-07-15 08:00:00 EDT", jul15, 0, Recorded::local}},
      // EST is not in effect in July: the first EST type's offset is used all the same.
      {"America/New_York", {"2026-07-15 07:00:00 EST", jul15, 0, Recorded::local}},
      {"America/New_York", {"2026-07-15 12:00:00 +08", jul15, 0, Recorded::fixed, "+08"}},
      {"Europe/London", {"Tue 2026-12-15 21:33:30 GMT", dec15, 0, Recorded::local}},
      {"Europe/London", {"2026-07-15 13:00:00 BST", jul15, 0, Recorded::local}},
      {"Europe/London", {"2026-07-15 12:00:00 GMT+3", jul15, 0, Recorded::fixed, "GMT+3", 10800}},
      {"Asia/Makassar", {"2026-07-15 20:00:00 WITA", jul15, 0, Recorded::local}},
      {"UTC", {"2026-12-15 21:33:30 UTC", dec15, 0, Recorded::utc}},
      {"UTC", {"2026-12-15 21:33:30 CST", dec15, 0, Recorded::fixed, "CST"}},
  };
  for (const auto& c : cases) expectAccepted(c.want, c.tz);
}

// Two types share an abbreviation: the one actually in effect at the resulting instant wins over
// the first one listed.
TEST(ParseSystemdTime, SharedAbbreviationUsesTypeInEffect) {
  constexpr std::int64_t change = 1000000000;  // 2001-09-09 01:46:40 UTC
  // The type indexes 1 and 2 belong to the two changes in order. XST is thus +2 h from the first
  // change until 5400 seconds later, when YYY takes over; the +1 h type is listed first but
  // applies to neither stretch.
  const clk::ZonePtr local = std::make_shared<clk::Zone>(
      "Test/Shared",
      std::vector<clk::ZoneType>{{"XST", 3600, false}, {"XST", 7200, false}, {"YYY", 0, false}},
      std::vector<std::int64_t>{change, change + 5400}, std::vector<std::uint8_t>{1, 2}, nullptr);
  // Read with +1 h the instant falls after the second change (YYY); with +2 h it is XST.
  const auto got = ParseSystemdTimeIn(kPrefix + "2001-09-09 04:20:00 XST", local);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // 04:20:00 read as UTC is change + 9200. Taking off 3600 gives change + 5600, past the second
  // change at 5400, so that type is passed over. Taking off 7200 gives change + 2000, where XST at
  // +2 h does apply.
  EXPECT_EQ(got.value().sec, change + 2000);
  EXPECT_EQ(got.value().zone, local);
}

TEST(ParseSystemdTime, NoTimestampGivesClockReading) {
  for (const std::string value : {"", "\n", "n/a", "  n/a \n"}) {
    // Taken before the call, so that the result can be shown not to lie earlier than it.
    const clk::Time before = clk::now();
    const auto got = ParseSystemdTimeIn(kPrefix + value, zone("Asia/Shanghai"));
    ASSERT_TRUE(got.ok()) << value;
    // Only a time taken from the clock has this reading, which proves that the value was not
    // parsed as a date.
    EXPECT_TRUE(got.value().steadyNs) << value;
    EXPECT_FALSE(clk::laterThan(before, got.value())) << value;
  }
}

TEST(ParseSystemdTime, MissingPrefixShowsWholeInput) {
  // The prefix must stand at the very first character with its exact capitals; the text is not
  // trimmed before that test. In the last row the property does appear, but after another line, so
  // it is refused as well. The error quotes the input as it came, line feeds included.
  const std::string cases[] = {
      "",
      "activeEnterTimestamp=2006-01-02 15:04:05 UTC\n",
      " ActiveEnterTimestamp=2006-01-02 15:04:05 UTC\n",
      "ActiveEnterTimestamp",
      std::string("Invalid unit name \" U\" escaped as \"\\x20U\" (maybe you should use ") +
          "systemd-escape?).\nActiveEnterTimestamp=\n",
  };
  for (const std::string& text : cases) {
    const auto got = ParseSystemdTimeIn(text, zone(""));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), "不合法的时间字段: " + text);
  }
}

TEST(ParseSystemdTime, WrappedFailureShowsPrefixTwice) {
  // Goes through the entry point that uses the machine's local zone. The result does not depend on
  // it, since "soon" matches neither form and fails before a zone is resolved.
  const auto got = ParseSystemdTime(kPrefix + "soon\n");
  ASSERT_FALSE(got.ok());
  // The parser's message already begins with this text, so a caller that wraps the error with the
  // same words gets them twice. The expected string fixes that as the visible output.
  EXPECT_EQ(base::Error::wrap("时间解析失败: ", got.error()).text(),
            "时间解析失败: 时间解析失败: soon");
}

}  // namespace
}  // namespace utils
