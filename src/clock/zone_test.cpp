/*
 * Checks zone lookup and the TZif reader on two sources of bytes: the system's own zone files, and
 * small files that writeTzif() builds from chosen types, transitions and footers. The lookup tests
 * send the bytes through parse() and ask the resulting zone about instants on either side of a
 * boundary. The malformed-file test calls Zone::fromTzif() directly, since there a failure is the
 * expected result. The built-in zones are checked without a file.
 */
#include "clock/zone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "clock/tzif_writer_for_tests.h"

namespace clk {
namespace {

using tzif_for_tests::patchBe32;
using tzif_for_tests::TzifContent;
using tzif_for_tests::writeTzif;

// A file that can't be opened gives an empty string and no error, because the stream iterator is
// then at its end from the start. Callers have to check the string or what is parsed from it.
std::string readSystemFile(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records a refused file as a test failure but still returns a zone, so callers can dereference
// the result: UTC takes its place, and its types() is empty. The check is an EXPECT because ASSERT
// can't be used in a function that returns a value.
ZonePtr parse(const std::string& data) {
  auto z = Zone::fromTzif("Test", data);
  EXPECT_TRUE(z.ok()) << z.error().text();
  return z.ok() ? z.value() : Zone::utc();
}

// Takes a double so that half-hour offsets can be written: hours(10.5) is 37800.
constexpr std::int32_t hours(double h) { return static_cast<std::int32_t>(h * 3600); }

struct SystemCase {
  const char* zone;
  std::int64_t at;
  const char* abbr;
  std::int32_t offset;
  bool isDst;
};

// Values as the system's own `date` shows them. Instants past 2037 are beyond the transitions of
// the files and come from their footer rules.
TEST(ZoneSystemFiles, LookupMatchesTheSystem) {
  // Where two rows lie one second apart, the later one is the transition itself: 1710053999 is
  // still EST and 1710054000 already EDT, so a transition counts from its own second on. An
  // off-by-one in lookup() or in the footer rule fails one row of such a pair. "Etc/GMT+5" has a
  // negative offset because names of this form count hours west of UTC.
  const SystemCase cases[] = {
      // Both transitions of a year, each side of them.
      {"America/New_York", 1710053999, "EST", hours(-5), false},  // 2024-03-10T06:59:59Z
      {"America/New_York", 1710054000, "EDT", hours(-4), true},
      {"America/New_York", 1730613599, "EDT", hours(-4), true},  // 2024-11-03T05:59:59Z
      {"America/New_York", 1730613600, "EST", hours(-5), false},
      {"America/New_York", 4108690799, "EST", hours(-5), false},  // 2100-03-14T06:59:59Z
      {"America/New_York", 4108690800, "EDT", hours(-4), true},
      {"America/New_York", 4129250399, "EDT", hours(-4), true},  // 2100-11-07T05:59:59Z
      {"America/New_York", 4129250400, "EST", hours(-5), false},
      {"America/New_York", -5364662400, "LMT", -17762, false},  // 1800: before the first
      {"Asia/Shanghai", 1719792000, "CST", hours(8), false},
      {"Asia/Shanghai", 583718400, "CDT", hours(9), true},    // 1988-07-01
      {"Asia/Shanghai", 4119292800, "CST", hours(8), false},  // 2100
      // Negative daylight saving time: winter is the "daylight" type, in the transitions and in
      // the footer alike.
      {"Europe/Dublin", 1705276800, "GMT", 0, true},  // 2024-01-15
      {"Europe/Dublin", 1721001600, "IST", hours(1), false},
      {"Europe/Dublin", 4103654400, "GMT", 0, true},  // 2100-01-15
      {"Europe/Dublin", 4109878799, "GMT", 0, true},  // 2100-03-28T00:59:59Z
      {"Europe/Dublin", 4109878800, "IST", hours(1), false},
      {"Europe/Dublin", 4119292800, "IST", hours(1), false},  // 2100-07-15
      // Half-hour daylight saving time, southern hemisphere.
      {"Australia/Lord_Howe", 1705276800, "+11", hours(11), true},  // 2024-01-15
      {"Australia/Lord_Howe", 1721001600, "+1030", hours(10.5), false},
      {"Australia/Lord_Howe", 4110447599, "+11", hours(11), true},  // 2100-04-03T14:59:59Z
      {"Australia/Lord_Howe", 4110447600, "+1030", hours(10.5), false},
      // A footer with a negative transition time ("M3.5.0/-1").
      {"America/Nuuk", 4109878799, "-02", hours(-2), false},  // 2100-03-28T00:59:59Z
      {"America/Nuuk", 4109878800, "-01", hours(-1), true},
      // No transitions at all.
      {"Etc/GMT+5", 1704067200, "-05", hours(-5), false},
      {"Etc/GMT+5", INT64_MIN, "-05", hours(-5), false},
      {"Etc/GMT+5", INT64_MAX, "-05", hours(-5), false},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
    const std::string data = readSystemFile(c.zone);
    // Stops before parse(), which would report a missing file as a malformed one. ASSERT leaves
    // the whole test, so the remaining rows are not tried.
    ASSERT_FALSE(data.empty()) << "tzdata is not installed";
    // The zone must outlive the checks below, as info.abbr is a view into it.
    const ZonePtr z = parse(data);
    const ZoneInfo info = z->lookup(c.at);
    EXPECT_EQ(info.abbr, c.abbr);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.isDst, c.isDst);
  }
}

TEST(ZoneSystemFiles, TypesKeepTheFileOrderAndHistoricTypes) {
  const ZonePtr z = parse(readSystemFile("Asia/Shanghai"));
  // Guards the index below: if parse() fell back to UTC, there would be no element 0.
  ASSERT_GE(z->types().size(), 3u);
  EXPECT_EQ(z->types()[0].abbr, "LMT");
  // CDT may stand at any index, but name, offset and daylight flag must match in one and the same
  // type.
  bool sawCdt = false;
  for (const ZoneType& t : z->types())
    sawCdt |= (t.abbr == "CDT" && t.offset == hours(9) && t.isDst);
  EXPECT_TRUE(sawCdt);
}

// The type in effect before the first transition.
TEST(ZoneFirstType, FollowsTheRuleForTypeZeroAndDaylightTime) {
  const ZoneType stdA{"AAA", hours(1), false}, stdB{"BBB", hours(2), false};
  const ZoneType dstC{"CCC", hours(3), true}, dstD{"DDD", hours(4), true};
  struct Case {
    const char* what;
    std::vector<ZoneType> types;
    std::vector<std::pair<std::int64_t, std::uint8_t>> transitions;
    const char* before;
  };
  // In the rows with several transitions where type 0 isn't the first target, a later transition
  // to type 0 marks it as used; otherwise type 0 would win at once, as in the first row. In the
  // second row the search runs back from type 2 and meets BBB at index 1 before AAA at index 0. In
  // the third row the first target is standard time, so the search runs forward from index 0,
  // skips DDD and also ends at BBB.
  const Case cases[] = {
      {"type 0 unused by transitions", {dstD, stdB, dstC}, {{100, 1}, {200, 2}}, "DDD"},
      {"first goes to daylight: nearest standard before it",
       {stdA, stdB, dstC},
       {{100, 2}, {200, 0}},
       "BBB"},
      {"first goes to standard: first standard listed",
       {dstD, stdB, stdA},
       {{100, 2}, {200, 0}},
       "BBB"},
      {"first goes to daylight, no standard before it", {dstD, stdB}, {{100, 0}, {200, 1}}, "BBB"},
      {"no standard type at all", {dstD, dstC}, {{100, 1}, {200, 0}}, "DDD"},
      {"no transitions", {stdB, stdA}, {}, "BBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZonePtr z = parse(writeTzif(TzifContent{'2', c.types, c.transitions, "", 0, false}));
    // The first transition is at 100, so 99 is the last second before it.
    EXPECT_EQ(z->lookup(99).abbr, c.before);
    EXPECT_EQ(z->lookup(INT64_MIN).abbr, c.before);
    // The row without transitions has no first or last element to read. In the others the first
    // type starts exactly at 100, and the last one holds to the end of the range.
    if (!c.transitions.empty()) {
      EXPECT_EQ(z->lookup(100).abbr, c.types[c.transitions[0].second].abbr);
      EXPECT_EQ(z->lookup(INT64_MAX).abbr, c.types[c.transitions.back().second].abbr);
    }
  }
}

TEST(ZoneTzif, ReadsEveryVersionFromTheRightBlock) {
  const std::vector<ZoneType> types{{"OLD", hours(1), false}, {"NEW", hours(2), false}};
  // Version 1: 32-bit times, no footer; trailing bytes are not its business.
  {
    // The negative time also checks the sign: read as unsigned, -100 would become 4294967196, and
    // lookup(-100) would still say OLD.
    const ZonePtr z = parse(writeTzif(TzifContent{0, types, {{-100, 1}}, "", 2, true}) + "xx");
    EXPECT_EQ(z->lookup(-101).abbr, "OLD");
    EXPECT_EQ(z->lookup(-100).abbr, "NEW");
  }
  // Versions 2 and 3: a transition only the 64-bit block can hold, leap records skipped.
  for (char version : {'2', '3'}) {
    // 2^40 is far above 2147483647, the largest signed 32-bit value, so a reader that stopped at
    // the first block could not place the change at this second.
    const std::int64_t far = std::int64_t{1} << 40;
    const ZonePtr z = parse(writeTzif(TzifContent{version, types, {{far, 1}}, "", 3, true}));
    EXPECT_EQ(z->lookup(far - 1).abbr, "OLD");
    EXPECT_EQ(z->lookup(far).abbr, "NEW");
  }
}

TEST(ZoneTzif, FooterTakesOverAfterTheLastTransitionOnly) {
  const std::vector<ZoneType> types{{"LMT", -17762, false}, {"EST", hours(-5), false}};
  // The footer's daylight time covers September 2001, where the only transition lies. EST at
  // exactly 1000000000 therefore shows that the transition's own type wins at that second and that
  // the rule starts after it. EDT isn't among the types, so it can only come from the rule.
  const ZonePtr z = parse(
      writeTzif(TzifContent{'2', types, {{1000000000, 1}}, "EST5EDT,M3.2.0,M11.1.0", 0, false}));
  EXPECT_EQ(z->lookup(999999999).abbr, "LMT");
  EXPECT_EQ(z->lookup(1000000000).abbr, "EST");
  EXPECT_EQ(z->lookup(1721001600).abbr, "EDT");  // 2024-07-15
  // The rule gives no daylight offset, so POSIX puts it one hour ahead of standard time: -5
  // becomes -4.
  EXPECT_EQ(z->lookup(1721001600).offset, hours(-4));

  // Without transitions the rule holds for every instant.
  const ZonePtr rule =
      parse(writeTzif(TzifContent{'2', types, {}, "EST5EDT,M3.2.0,M11.1.0", 0, false}));
  // Type 0 is LMT, so either answer shows that the rule is asked before the first type.
  EXPECT_EQ(rule->lookup(1721001600).abbr, "EDT");
  EXPECT_EQ(rule->lookup(1705276800).abbr, "EST");

  // An unreadable rule is ignored: the last transition's type stays.
  const ZonePtr bad =
      parse(writeTzif(TzifContent{'3', types, {{0, 1}}, "EST5EDT,M13.1.0,M1.1.0", 0, false}));
  // Month 13 spoils only the footer; parse() still expects the file to be accepted. This instant
  // is in July, so a rule in use could have changed the answer.
  EXPECT_EQ(bad->lookup(1721001600).abbr, "EST");
}

TEST(ZoneTzif, RejectsMalformedFiles) {
  const std::vector<ZoneType> types{{"AAA", 0, false}, {"BBB", hours(1), true}};
  const std::string good = writeTzif(TzifContent{'2', types, {{10, 1}, {20, 0}}, "AAA0", 0, true});
  // The search starts at 4 to step over the magic of the first header at position 0.
  const std::size_t second = good.find("TZif", 4);  // the 64-bit header
  ASSERT_NE(second, std::string::npos);
  // A TZif header is 44 bytes long. After it come two 8-byte times, two 1-byte type indexes, two
  // 6-byte type records and the abbreviation characters.
  const std::size_t dataAt = second + 44;

  // Both helpers change a copy, so each row differs from the good file in one place only.
  auto patched = [&](std::size_t pos, std::uint32_t v) {
    std::string f = good;
    patchBe32(f, pos, v);
    return f;
  };
  auto withByte = [&](std::size_t pos, char v) {
    std::string f = good;
    f[pos] = v;
    return f;
  };
  struct Case {
    const char* what;
    std::string data;
  };
  // The offsets follow the data layout. dataAt + 7 is the low byte of the first time, so 10
  // becomes 30 and passes the second time, 20. dataAt + 2 * 8 + 1 is the second transition's type
  // index; 2 is one too high for two types. dataAt + 2 * 9 + 6 + 5 is the last byte of the second
  // type record, its abbreviation index; 8 is just past "AAA" and "BBB" with their terminators.
  // The last 6 bytes are the footer "AAA0" between its two line feeds.
  const Case cases[] = {
      {"empty", ""},
      {"bad magic", "TZiF" + good.substr(4)},
      {"unknown version", withByte(4, '9')},
      {"second header has bad magic", withByte(second, 'X')},
      {"timecnt far beyond the file", patched(second + tzif_for_tests::timecntAt, 0xFFFFFFFF)},
      {"charcnt far beyond the file", patched(second + tzif_for_tests::charcntAt, 0x7FFFFFFF)},
      {"leapcnt beyond the file", patched(second + tzif_for_tests::leapcntAt, 1000)},
      {"v1 block lies about its size", patched(tzif_for_tests::timecntAt, 0x10000000)},
      {"no types", patched(second + tzif_for_tests::typecntAt, 0)},
      {"indicator count not the type count", patched(second + tzif_for_tests::isstdcntAt, 1)},
      {"transition type out of range", withByte(dataAt + 2 * 8 + 1, 2)},
      {"abbreviation index out of range", withByte(dataAt + 2 * 9 + 6 + 5, 8)},
      {"transitions out of order", withByte(dataAt + 7, 30)},
      {"footer without its closing line feed", good.substr(0, good.size() - 1)},
      {"footer without its opening line feed", good.substr(0, good.size() - 6) + "AAA0\n"},
      {"larger than 10 MiB", good + std::string(10 << 20, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Zone::fromTzif("Bad", c.data).ok()) << c.what;
  }
  // Every truncation is refused, wherever it cuts.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(Zone::fromTzif("Cut", std::string_view(good).substr(0, n)).ok()) << n;
  }
  // The unchanged file must pass; otherwise the refusals above could come from the base file and
  // not from the changes made to it.
  EXPECT_TRUE(Zone::fromTzif("Good", good).ok());
}

TEST(ZoneBuiltIn, UtcAndFixed) {
  // This zone has no types, so lookup() answers with its constant "UTC" entry.
  const ZonePtr utc = Zone::utc();
  EXPECT_EQ(utc->name(), "UTC");
  EXPECT_TRUE(utc->types().empty());
  EXPECT_EQ(utc->lookup(0).abbr, "UTC");
  EXPECT_EQ(utc->lookup(0).offset, 0);

  // The name also serves as the abbreviation of the single type, which holds at both ends of the
  // range.
  const ZonePtr fixed = Zone::fixed("GMT+3", hours(3));
  EXPECT_EQ(fixed->name(), "GMT+3");
  ASSERT_EQ(fixed->types().size(), 1u);
  EXPECT_EQ(fixed->lookup(INT64_MIN).abbr, "GMT+3");
  EXPECT_EQ(fixed->lookup(INT64_MAX).offset, hours(3));
}

}  // namespace
}  // namespace clk
