/*
 * Runs FlagSet on a two-option table, and on a made-up one for the usage layout. The parsing tests
 * are lists of argument vectors, each given to a new Options, so that no value carries over from
 * one row to the next. They compare the outcome kind and, depending on the test, the values behind
 * the returned pointers or the exact message text.
 */
#include "flags/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flags {
namespace {

using Kind = ParseOutcome::Kind;

// The program's own option table.
struct Options {
  // Must stay the first member: members are initialized in order of declaration, and the two
  // pointers below are obtained by calling it.
  FlagSet set;
  std::int64_t* port = set.defineInt64("port", 9105, "Prometheus 监听端口，例如：--port=9105");
  std::string* server =
      set.defineString("server", "", "以逗号分隔的服务名，例如：--server=redis,mysqld");
};

TEST(FlagSet, UsageText) {
  Options o;
  EXPECT_EQ(o.set.usage("./unitpulse"),
            "Usage of ./unitpulse:\n"
            "  -port int\n"
            "    \tPrometheus 监听端口，例如：--port=9105 (default 9105)\n"
            "  -server string\n"
            "    \t以逗号分隔的服务名，例如：--server=redis,mysqld\n");
  // "Usage of " is 9 characters and "./unitpulse" 11, so the replace cuts out just the program
  // name. An empty name must leave the rest unchanged, header colon included.
  EXPECT_EQ(o.set.usage(""), o.set.usage("./unitpulse").replace(9, 11, ""));
}

TEST(FlagSet, UsageFollowsTheTable) {
  // Bytewise order ("Z" < "a" < "é"), type words, and defaults shown only when not zero.
  FlagSet set;
  // Defined out of order on purpose, so that the sorted output can't come from the order of
  // definition. The first name starts with byte 0xC3, which sorts after the ASCII letters only if
  // bytes are compared as unsigned.
  set.defineString("\xc3\xa9", "x y", "e");
  set.defineInt64("a", 0, "zero");
  set.defineInt64("Z", -3, "negative");
  // With neither usage nor default, the second line still has its four spaces and tab.
  set.defineString("b", "", "");
  EXPECT_EQ(set.usage("p"),
            "Usage of p:\n"
            "  -Z int\n    \tnegative (default -3)\n"
            "  -a int\n    \tzero\n"
            "  -b string\n    \t\n"
            "  -\xc3\xa9 string\n    \te (default x y)\n");
}

TEST(FlagSet, Values) {
  const struct {
    std::vector<std::string> args;
    std::int64_t port;
    std::string server;
  } cases[] = {
      {{}, 9105, ""},
      {{"--server=redis"}, 9105, "redis"},
      {{"-server", "redis,mysqld", "-port", "9200"}, 9200, "redis,mysqld"},
      {{"--port=0x2391"}, 9105, ""},
      {{"--server=a=b=c"}, 9105, "a=b=c"},                      // only the first "=" splits
      {{"--server", "--port=1"}, 9105, "--port=1"},             // the next argument, whatever it is
      {{"--server", "-h"}, 9105, "-h"},                         // a help name as a value is a value
      {{"--server", ""}, 9105, ""},                             // an empty next argument is a value
      {{"--server=", "--port=1"}, 1, ""},                       // empty value accepted
      {{"--server= redis, mysqld "}, 9105, " redis, mysqld "},  // not trimmed
      {{"-port=1", "--port=2", "-port", "3"}, 3, ""},           // last value wins
      {{"--server=a", "--server=b"}, 9105, "b"},
      // Stopping rules: what follows the stop is ignored, errors and help names included.
      {{"redis", "--server=x"}, 9105, ""},
      {{"", "--server=x"}, 9105, ""},
      {{"-", "--server=x"}, 9105, ""},
      {{"--", "--server=x"}, 9105, ""},
      {{"--port=7", "--", "--port=8", "-h"}, 7, ""},
      {{"--server=x", "pos", "--nope", "---bad", "--port=abc"}, 9105, "x"},
  };
  for (const auto& c : cases) {
    Options o;
    auto outcome = o.set.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.kind, Kind::ok) << where << ": " << outcome.message;
    EXPECT_EQ(*o.port, c.port) << where;
    EXPECT_EQ(*o.server, c.server) << where;
  }
}

TEST(FlagSet, Help) {
  // Neither help name is defined in Options, so each of these falls through the table lookup. A
  // value after "=" is ignored, even "no". In {"-h", "--nope"} help returns before the unknown
  // name is reached.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},        {"--h"},          {"-help"},
      {"--help"},    {"-help=1"},      {"--h="},
      {"--help=no"}, {"-h", "--nope"}, {"--port=1", "-h", "pos"},
  };
  for (const auto& args : cases) {
    Options o;
    auto outcome = o.set.parse(args);
    EXPECT_EQ(outcome.kind, Kind::help) << ::testing::PrintToString(args);
  }
}

TEST(FlagSet, Errors) {
  // Syntax errors quote the argument as typed, while later messages show the name after a single
  // hyphen: "--nope" becomes "-nope", and "-- x" has the name " x". "09105" fails because a
  // leading zero selects octal, where 9 is no digit. The range rows sit just past the limits:
  // 9223372036854775808 is 2^63, one above the largest value, and 18446744073709551616 is 2^64,
  // which no longer fits the unsigned accumulator.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--Port=1"}, "flag provided but not defined: -Port"},  // names are case-sensitive
      {{"--help2"}, "flag provided but not defined: -help2"},
      {{"-port "}, "flag provided but not defined: -port "},
      {{"-- x"}, "flag provided but not defined: - x"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--server=x", "-server"}, "flag needs an argument: -server"},
      {{"--port=abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port", ""}, R"(invalid value "" for flag -port: parse error)"},
      {{"--port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"--port= 9105"}, R"(invalid value " 9105" for flag -port: parse error)"},
      {{"--port=09105"}, R"(invalid value "09105" for flag -port: parse error)"},
      {{"--port=9105.0"}, R"(invalid value "9105.0" for flag -port: parse error)"},
      {{"--port", "a\"\\\n\t\x01\xff\xc2\x85端"},
       R"(invalid value "a\"\\\n\t\x01\xff\u0085端" for flag -port: parse error)"},
      {{"--port=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
      {{"-port=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -port: value out of range)"},
      {{"--port=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -port: value out of range)"},
      // Reading stops at the first error: neither a later help name nor a later error counts.
      {{"--nope", "-h"}, "flag provided but not defined: -nope"},
      {{"--port=x", "--nope"}, R"(invalid value "x" for flag -port: parse error)"},
  };
  for (const auto& c : cases) {
    Options o;
    auto outcome = o.set.parse(c.args);
    EXPECT_EQ(outcome.kind, Kind::error) << ::testing::PrintToString(c.args);
    // The message is compared whole and has no line feed at its end, as the caller adds that.
    EXPECT_EQ(outcome.message, c.message) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace flags
