/*
 * Drives the registry through registration and gathering, mostly with collectors that hand in
 * fixed families, and compares what comes out as plain strings. One group of tests covers what
 * registration refuses, another what a gather drops and reports, and the rest cover the order of
 * the result and the reuse of one thread's storage between gathers. The string helpers flatten a
 * gather, so a failure prints the whole result and not just the first difference.
 */
#include "prom/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "prom/fixed_collector_for_tests.h"
#include "prom/metric_vec.h"

namespace prom {
namespace {

Metric sample(std::vector<LabelPair> labels, double value = 0) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

// "name{a=x,b=y}" per series, family by family, to compare order and content at a glance.
std::vector<std::string> series(const Registry::Gathered& g) {
  std::vector<std::string> out;
  for (const auto& f : g.families) {
    for (const auto& m : f.metrics) {
      std::string s = f.name + "{";
      // A comma follows each label, the last one too, so a series with the single label a=x reads
      // "name{a=x,}".
      for (const auto& l : m.labels) s.append(l.name).append("=").append(l.value).append(",");
      out.push_back(s + "}");
    }
  }
  return out;
}

// The texts stay in the order the gather recorded them: within a family, the samples refused while
// merging come before the duplicates found after sorting.
std::vector<std::string> errors(const Registry::Gathered& g) {
  std::vector<std::string> out;
  for (const auto& e : g.errors) out.push_back(e.text());
  return out;
}

// Names are what registration compares, so a clash counts whatever the type, help or labels. The
// refused collectors cover a name already registered, a clash in the second name after a free
// first one, and a name repeated within one collector.
TEST(Registry, RefusesDuplicateNames) {
  Registry r;
  auto status = GaugeVec::create("status", "help", {"service"}).value();
  ASSERT_TRUE(r.registerCollector(status).ok());
  const std::shared_ptr<const Collector> refused[] = {
      status,  // the same collector again
      CounterVec::create("status", "other", {}).value(),
      std::make_shared<FixedCollector>(std::vector<std::string>{"fresh", "status"},
                                       std::vector<MetricFamily>{}),
      std::make_shared<FixedCollector>(std::vector<std::string>{"twice", "twice"},
                                       std::vector<MetricFamily>{}),
  };
  // The refusals must leave no trace, because the registration after this loop uses "fresh" and
  // "twice" again. It would fail if a refused collector had left its names behind.
  for (const auto& c : refused) {
    auto res = r.registerCollector(c);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "duplicate metrics collector registration attempted");
  }
  // A refused registration registered none of its names.
  EXPECT_TRUE(r
                  .registerCollector(std::make_shared<FixedCollector>(
                      std::vector<std::string>{"fresh", "twice"}, std::vector<MetricFamily>{}))
                  .ok());
}

// Each case gathers the families of two collectors and states both the series that survive and the
// errors for those that do not. A bad sample costs only itself: in the cases where help or type
// differ, the first family's series stays.
TEST(Registry, ConsistencyErrors) {
  // Shared by the cases that merge two collectors. It comes from the first one, so its help and
  // type are those the second collector's family is measured against.
  const MetricFamily good{"fam", "help", MetricType::gauge, {sample({{"service", "ok"}})}};
  const struct {
    const char* what;
    std::vector<MetricFamily> first;   // from one collector
    std::vector<MetricFamily> second;  // from another
    // In gather order, sorted by label values; empty when the family lost its last series and was
    // dropped with it.
    std::vector<std::string> wantSeries;
    std::vector<std::string> wantErrors;
  } cases[] = {
      {"duplicate series",
       {{"fam",
         "help",
         MetricType::gauge,
         {sample({{"service", "b"}}), sample({{"service", "a"}}), sample({{"service", "b"}})}}},
       {},
       {"fam{service=a,}", "fam{service=b,}"},
       {"collected metric \"fam\" {service=\"b\"} was collected before with the same name and "
        "label values"}},
      {"duplicate series in order",
       {{"fam",
         "help",
         MetricType::gauge,
         {sample({{"service", "a"}}), sample({{"service", "b"}}), sample({{"service", "b"}})}}},
       {},
       {"fam{service=a,}", "fam{service=b,}"},
       {"collected metric \"fam\" {service=\"b\"} was collected before with the same name and "
        "label values"}},
      {"duplicate across collectors",
       {good},
       {good},
       {"fam{service=ok,}"},
       {"collected metric \"fam\" {service=\"ok\"} was collected before with the same name and "
        "label values"}},
      {"same name, same help and type: merged",
       {good},
       {{"fam", "help", MetricType::gauge, {sample({{"service", "a"}})}}},
       {"fam{service=a,}", "fam{service=ok,}"},
       {}},
      {"help differs",
       {good},
       {{"fam", "other\nhelp", MetricType::gauge, {sample({{"service", "x"}})}}},
       {"fam{service=ok,}"},
       {"collected metric \"fam\" {service=\"x\"} has help \"other\\nhelp\" but should have "
        "\"help\""}},
      {"type differs",
       {good},
       {{"fam", "help", MetricType::counter, {sample({{"service", "x"}})}}},
       {"fam{service=ok,}"},
       {"collected metric \"fam\" {service=\"x\"} is a counter but should be a gauge"}},
      {"invalid label name",
       {{"fam", "help", MetricType::gauge, {sample({{"bad-name", "x"}}), sample({{"", "y"}})}}},
       {},
       {},
       {"collected metric \"fam\" {\"bad-name\"=\"x\"} has an invalid label name \"bad-name\"",
        "collected metric \"fam\" {\"\"=\"y\"} has an invalid label name \"\""}},
      {"label name twice",
       {{"fam", "help", MetricType::gauge, {sample({{"a", "x"}, {"a", "y"}})}}},
       {},
       {},
       {"collected metric \"fam\" {a=\"x\",a=\"y\"} has the label name \"a\" twice"}},
      {"label value not UTF-8",
       {{"fam", "help", MetricType::gauge, {sample({{"service", "re\xc3("}})}}},
       {},
       {},
       {"collected metric \"fam\" {service=\"re\\xc3(\"} has a label value \"re\\xc3(\" that is "
        "not valid UTF-8"}},
      {"invalid metric name",
       {{"fam ily", "help", MetricType::gauge, {sample({})}}},
       {},
       {},
       {"collected metric \"fam ily\" {} has an invalid metric name"}},
  };
  // In the first case the series b, a, b are sorted to a, b, b; the first two are kept and the
  // third is reported. In the second case they arrive as a, b, b, already sorted, so this shows
  // that the shortcut for ascending series does not let equal neighbours through.
  for (const auto& c : cases) {
    Registry r;
    // The collectors register as "one" and "two" while their families are called otherwise.
    // Registration looks only at the described names, so both can hand in "fam" and leave the
    // clash to the gather.
    ASSERT_TRUE(r.registerCollector(
                     std::make_shared<FixedCollector>(std::vector<std::string>{"one"}, c.first))
                    .ok());
    ASSERT_TRUE(r.registerCollector(
                     std::make_shared<FixedCollector>(std::vector<std::string>{"two"}, c.second))
                    .ok());
    auto g = r.gather();
    EXPECT_EQ(series(g), c.wantSeries) << c.what;
    EXPECT_EQ(errors(g), c.wantErrors) << c.what;
  }
}

// Each family as one line with everything an encoder reads: name, help, type, and per series its
// labels, value and summary parts.
std::vector<std::string> dump(const Registry::Gathered& g) {
  std::vector<std::string> out;
  for (const auto& f : g.families) {
    std::string line = f.name + "|" + f.help + "|" + std::string(typeName(f.type));
    for (const auto& m : f.metrics) {
      line += " {";
      for (const auto& l : m.labels) line.append(l.name).append("=").append(l.value).append(",");
      // Value, sample count, sample sum and number of quantiles, with the doubles printed to six
      // decimals: a plain gauge of 1 ends in "1.000000/0/0.000000/0". Quantiles are only counted,
      // so a change in their values would not show here.
      line += "}" + std::to_string(m.value) + "/" + std::to_string(m.sampleCount) + "/" +
              std::to_string(m.sampleSum) + "/" + std::to_string(m.quantiles.size());
    }
    out.push_back(line);
  }
  return out;
}

// Registers the families with one collector under their own names, so the names must be distinct.
// They are read before the families are moved away. A failed registration is reported with EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<Registry> registryOf(std::vector<MetricFamily> families) {
  auto r = std::make_shared<Registry>();
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  EXPECT_TRUE(
      r->registerCollector(std::make_shared<FixedCollector>(names, std::move(families))).ok());
  return r;
}

// A gather refills, in place, the storage an earlier gather on the same thread left: nothing of
// the earlier families may show through, and a gather still alive keeps its own.
TEST(Registry, GathersRefillWhatEarlierOnesLeft) {
  // Fills the summary fields, so that a slot refilled with a gauge or an untyped series would show
  // 7, 2.5 or two quantiles if they were not reset.
  Metric summary = sample({{"q", "x"}}, 0);
  summary.sampleCount = 7;
  summary.sampleSum = 2.5;
  summary.quantiles = {{0.5, 1}, {1, 2}};
  auto big = registryOf({
      {"a_summary", "long help text that needs its own allocation", MetricType::summary, {summary}},
      {"b_many",
       "help b",
       MetricType::gauge,
       {sample({{"s", "1"}}, 1), sample({{"s", "2"}}, 2), sample({{"s", "3"}}, 3)}},
      {"c_last", "help c", MetricType::counter, {sample({}, 9)}},
  });
  // Collected in the order z, y, against the order of the names, so a gather has to produce the
  // index order 1, 0. It has one family fewer than the big registry, so leftovers from that one
  // would show as well.
  auto small = registryOf({
      {"z_gauge", "", MetricType::gauge, {sample({{"s", "only"}}, 4)}},
      {"y_untyped", "short", MetricType::untyped, {sample({}, 5)}},
  });
  const std::vector<std::string> bigDump = {
      "a_summary|long help text that needs its own allocation|summary "
      "{q=x,}0.000000/7/2.500000/2",
      "b_many|help b|gauge {s=1,}1.000000/0/0.000000/0 {s=2,}2.000000/0/0.000000/0 "
      "{s=3,}3.000000/0/0.000000/0",
      "c_last|help c|counter {}9.000000/0/0.000000/0",
  };
  const std::vector<std::string> smallDump = {
      "y_untyped|short|untyped {}5.000000/0/0.000000/0",
      "z_gauge||gauge {s=only,}4.000000/0/0.000000/0",
  };
  // The inner gather ends first and its storage becomes the thread's spare; when the outer one
  // ends, the place is taken and its own storage is freed. So from the second round on, the big
  // registry refills storage that the small one left behind.
  for (int round = 0; round < 3; ++round) {
    auto first = big->gather();
    {
      auto second = small->gather();  // while the first lives: storage of its own
      EXPECT_EQ(dump(second), smallDump) << round;
    }
    EXPECT_EQ(dump(first), bigDump) << round;
    // The storage sits behind a pointer that moves along, so the families keep their addresses and
    // the view stays valid. The object moved from is pointed at a shared empty list and reads as
    // empty instead of reaching into storage it no longer owns.
    auto moved = std::move(first);
    EXPECT_EQ(dump(moved), bigDump) << round;
    EXPECT_TRUE(first.families.empty());
  }
  // Now in the storage the big gathers left.
  EXPECT_EQ(dump(small->gather()), smallDump);
  // Refills the storage of the small gather just before it: two families grow to three, and the
  // kept order of two indexes has to be built anew.
  EXPECT_EQ(dump(big->gather()), bigDump);
  // The same names collected the other way round: the order kept from the last gather no longer
  // holds.
  auto swapped = registryOf({
      {"y_untyped", "short", MetricType::untyped, {sample({}, 5)}},
      {"z_gauge", "", MetricType::gauge, {sample({{"s", "only"}}, 4)}},
  });
  // Leaves the index order 1, 0 in the spare storage. The swapped registry then has as many
  // families, all with series, but index 1 is now z_gauge and index 0 y_untyped, so the kept order
  // must be found wrong and rebuilt as 0, 1. The last gather makes the same change backwards.
  EXPECT_EQ(dump(small->gather()), smallDump);
  EXPECT_EQ(dump(swapped->gather()), smallDump);
  EXPECT_EQ(dump(small->gather()), smallDump);
}

// Checks the order of families by name and of series by label values, both in byte order, for
// families taken whole from a vec as well as for merged ones.
TEST(Registry, SortOrder) {
  Registry r;
  auto two = GaugeVec::create("b_two", "", {"x", "y"}).value();
  // Set in no particular order. Upper case sorts before lower case, as B is 0x42 and a is 0x61,
  // and the empty value comes before any other.
  for (auto [x, y] : {std::pair{"b", "a"}, {"a", "b"}, {"a", "a"}, {"B", "z"}, {"a", ""}}) {
    two->withLabelValues({x, y}).value()->set(1);
  }
  ASSERT_TRUE(r.registerCollector(two).ok());
  // A family from one vec alone is taken in the vec's own order, which must be this one.
  auto one = GaugeVec::create("c_one", "", {"x"}).value();
  // The bytes of the second value are above 0x7f and would be negative as signed characters, so
  // comparing them as signed would put it first instead of last.
  for (const char* x : {"b", "\xe6\x9c\x8d", "B", "a"}) one->withLabelValues({x}).value()->set(1);
  ASSERT_TRUE(r.registerCollector(one).ok());
  // Empty: left out entirely.
  ASSERT_TRUE(r.registerCollector(GaugeVec::create("a_empty", "", {"service"}).value()).ok());
  // A collector mixing label counts: fewer labels first, even when its values sort later.
  ASSERT_TRUE(r
                  .registerCollector(std::make_shared<FixedCollector>(
                      std::vector<std::string>{"mixed", "B_upper", "a:colon", "a_under"},
                      std::vector<MetricFamily>{
                          {"mixed",
                           "",
                           MetricType::untyped,
                           {sample({{"a", "a"}, {"b", "a"}}), sample({{"a", "z"}}), sample({}),
                            sample({{"a", "\xe6\x9c\x8d"}}), sample({{"a", "b"}})}},
                          {"B_upper", "", MetricType::gauge, {sample({})}},
                          // Merged into the vec's family, whose series then need sorting.
                          {"b_two", "", MetricType::gauge, {sample({{"x", "a"}, {"y", "c"}})}},
                          {"a_under", "", MetricType::gauge, {sample({})}},
                          {"a:colon", "", MetricType::gauge, {sample({})}},
                      }))
                  .ok());
  // The fixed collector hands in a b_two family without describing that name, which is why its
  // registration passed. Help and type agree with the vec's family, so the two merge, and the
  // series a, c lands between a, b and b, a.
  auto g = r.gather();
  EXPECT_TRUE(g.errors.empty());
  // In names ':' (0x3a) sorts before '_' (0x5f), so a:colon precedes a_under. The number of labels
  // is compared before the values, which puts a=a,b=a behind all series of mixed with one label.
  // The family a_empty has no series and must not appear.
  EXPECT_EQ(series(g), (std::vector<std::string>{
                           "B_upper{}",
                           "a:colon{}",
                           "a_under{}",
                           "b_two{x=B,y=z,}",
                           "b_two{x=a,y=,}",
                           "b_two{x=a,y=a,}",
                           "b_two{x=a,y=b,}",
                           "b_two{x=a,y=c,}",
                           "b_two{x=b,y=a,}",
                           "c_one{x=B,}",
                           "c_one{x=a,}",
                           "c_one{x=b,}",
                           "c_one{x=\xe6\x9c\x8d,}",  // bytes above 0x7f sort after ASCII
                           "mixed{}",
                           "mixed{a=b,}",
                           "mixed{a=z,}",
                           "mixed{a=\xe6\x9c\x8d,}",  // bytes above 0x7f sort after ASCII
                           "mixed{a=a,b=a,}",
                       }));
}

}  // namespace
}  // namespace prom
