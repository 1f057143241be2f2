/*
 * Checks a vec from creation through lookup to collection, for gauges and counters. Most tests
 * write through the pointers that withLabelValues() gives, collect into a FamilyList and compare
 * what stands there. Two of them reuse one list over many collects, to see that an unwritten
 * family is kept and a written one refilled; their steps build on each other, so the order of the
 * tables matters. The last runs a writer against gathers through a Registry.
 */
#include "prom/metric_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "prom/registry.h"

namespace prom {
namespace {

// One string per series, in the order collected: each label as name=value; and then the value with
// the six decimals of std::to_string, so mysqld at 2.5 reads "service=mysqld;2.500000".
std::vector<std::string> values(const MetricFamily& f) {
  std::vector<std::string> out;
  for (const auto& m : f.metrics) {
    std::string s;
    for (const auto& l : m.labels) s.append(l.name).append("=").append(l.value).append(";");
    out.push_back(s + std::to_string(m.value));
  }
  return out;
}

TEST(MetricVec, InvalidNamesAreRefusedAtCreation) {
  const struct {
    const char* name;
    std::vector<std::string> labels;
    const char* want;
  } cases[] = {
      {"1up", {"service"}, "metric name \"1up\" is not valid"},
      {"", {}, "metric name \"\" is not valid"},
      {"a-b", {}, "metric name \"a-b\" is not valid"},
      {"ok", {"a:b"}, "label name \"a:b\" is not valid"},
      {"ok", {"9"}, "label name \"9\" is not valid"},
      {"ok", {"__name__"}, "label name \"__name__\" is reserved"},
      {"ok", {"service", "service"}, "label name \"service\" is given twice"},
  };
  for (const auto& c : cases) {
    auto v = GaugeVec::create(c.name, "help", c.labels);
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(v.error().text(), c.want);
    // The same names must be refused with the same text whatever the kind of value.
    auto counter = CounterVec::create(c.name, "help", c.labels);
    ASSERT_FALSE(counter.ok()) << c.want;
    EXPECT_EQ(counter.error().text(), c.want);
  }
  // Classic names with digits, colons and underscores are fine.
  EXPECT_TRUE(GaugeVec::create("a:b_9", "", {"_x9", "service"}).ok());
}

TEST(MetricVec, SeriesLookup) {
  auto made = GaugeVec::create("systemd_service_status", "help", {"service"});
  ASSERT_TRUE(made.ok());
  GaugeVec& v = **made;
  // 0xff occurs nowhere in UTF-8. The number of values is right here, so the lookup misses and
  // goes on to the encoding check.
  auto bad = v.withLabelValues({"a\xff"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "label value \"a\\xff\" is not valid UTF-8");
  auto wrong = v.withLabelValues({"a", "b"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "metric \"systemd_service_status\" has 1 label name(s) but got 2 label value(s)");

  // Nothing was created by the failed lookups; a family with no series yields no metrics.
  FamilyList fams;
  v.collect(fams);
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_TRUE(fams[0].metrics.empty());

  Gauge* redis = v.withLabelValues({"redis"}).value();
  Gauge* mysqld = v.withLabelValues({"mysqld"}).value();
  // An empty string is a label value like any other, with a series of its own.
  Gauge* empty = v.withLabelValues({""}).value();
  EXPECT_EQ(v.withLabelValues({"redis"}).value(), redis);  // same series, same address
  redis->set(1);
  mysqld->set(0.5);
  mysqld->add(2);
  empty->set(-1);
  // The empty family still stands at this place, stamped with version 1. Three series made and
  // four writes have since brought the count to 8, so the next collect fills it anew.
  fams.clear();
  v.collect(fams);
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].name, "systemd_service_status");
  EXPECT_EQ(fams[0].help, "help");
  EXPECT_EQ(fams[0].type, MetricType::gauge);
  // Ordered by the bytes of the label value, not by creation: the empty value, then mysqld, then
  // redis, though redis was made first.
  EXPECT_EQ(values(fams[0]),
            (std::vector<std::string>{"service=;-1.000000", "service=mysqld;2.500000",
                                      "service=redis;1.000000"}));
}

TEST(MetricVec, WithoutLabelsHasItsSeriesFromTheStart) {
  auto made = CounterVec::create("scrapes_total", "help", {});
  ASSERT_TRUE(made.ok());
  CounterVec& c = **made;
  FamilyList fams;
  c.collect(fams);
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].type, MetricType::counter);
  EXPECT_EQ(values(fams[0]), (std::vector<std::string>{"0.000000"}));
  // No values match no label names, so this finds the series the constructor made.
  Counter* only = c.withLabelValues({}).value();
  only->inc();
  only->add(2.5);
  only->add(-10);  // ignored: counters never go down
  only->add(NAN);
  // 0 + 1 + 2.5; the last two amounts leave it alone.
  EXPECT_EQ(only->value(), 3.5);
}

// A list refilled at every collect keeps a family that was not written since; every kind of
// write, and another family at its place, must still show at the next collect.
TEST(MetricVec, ARefillKeepsAFamilyOnlyUntilItsNextWrite) {
  std::shared_ptr<GaugeVec> gauges = GaugeVec::create("g", "help", {"s"}).value();
  std::shared_ptr<CounterVec> counters = CounterVec::create("c", "help", {"s"}).value();
  Gauge* a = gauges->withLabelValues({"a"}).value();
  Counter* x = counters->withLabelValues({"x"}).value();
  FamilyList list;
  // Collects both vecs into the one list in the order asked for. The lines are sorted so that the
  // expected texts stay the same when the two families swap places.
  const auto refill = [&](bool gaugesFirst) {
    list.clear();
    if (gaugesFirst) gauges->collect(list);
    counters->collect(list);
    if (!gaugesFirst) gauges->collect(list);
    std::vector<std::string> out;
    for (const MetricFamily& f : list) {
      for (const std::string& v : values(f)) out.push_back(f.name + ":" + v);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> write;
    bool gaugesFirst;
    std::vector<std::string> want;
  };
  // Values carry over from step to step: a goes 0, 1, 3, 2 and at last 7, x goes 0, 1, 5. Swapping
  // the places puts each vec where the other's source is stamped, so both must be filled again
  // though nothing was written.
  const Step steps[] = {
      {"first", [] {}, true, {"c:s=x;0.000000", "g:s=a;0.000000"}},
      {"unwritten", [] {}, true, {"c:s=x;0.000000", "g:s=a;0.000000"}},
      {"set", [&] { a->set(1); }, true, {"c:s=x;0.000000", "g:s=a;1.000000"}},
      {"add", [&] { a->add(2); }, true, {"c:s=x;0.000000", "g:s=a;3.000000"}},
      {"dec", [&] { a->dec(); }, true, {"c:s=x;0.000000", "g:s=a;2.000000"}},
      {"inc", [&] { x->inc(); }, true, {"c:s=x;1.000000", "g:s=a;2.000000"}},
      {"counter add", [&] { x->add(4); }, true, {"c:s=x;5.000000", "g:s=a;2.000000"}},
      {"new series",
       [&] { (void)gauges->withLabelValues({"b"}); },
       true,
       {"c:s=x;5.000000", "g:s=a;2.000000", "g:s=b;0.000000"}},
      {"places swapped", [] {}, false, {"c:s=x;5.000000", "g:s=a;2.000000", "g:s=b;0.000000"}},
      {"swapped back, then set",
       [&] { a->set(7); },
       true,
       {"c:s=x;5.000000", "g:s=a;7.000000", "g:s=b;0.000000"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(refill(step.gaugesFirst), step.want);
  }

  // Two vecs as fresh as each other stand at the same place in turn.
  std::shared_ptr<GaugeVec> one = GaugeVec::create("one", "help", {}).value();
  std::shared_ptr<GaugeVec> two = GaugeVec::create("two", "help", {}).value();
  // Neither was written, so both counts stand at 1 and the versions are equal: only the source in
  // the stamp tells the two families apart.
  for (const GaugeVec* vec : {one.get(), two.get(), one.get()}) {
    list.clear();
    vec->collect(list);
    EXPECT_EQ(list[0].name, vec->name());
  }
}

// A collect into a list that still holds the vec's family from the last collect, unwritten
// since, leaves it as it was: a mark put into it stays. Any write makes the next collect refill.
TEST(MetricVec, AFamilyUnwrittenSinceTheLastCollectIsKeptAsItWas) {
  std::shared_ptr<GaugeVec> gauges = GaugeVec::create("g", "help", {"s"}).value();
  Gauge* a = gauges->withLabelValues({"a"}).value();
  FamilyList list;
  // Fills the list once, so that the first step has a metric to mark.
  gauges->collect(list);
  // The gauge's value carries over: set makes it 1 and add makes it 2, so setting 2 or adding 0
  // later is no write. Values are compared by their bits, not as numbers: 0 after -0 counts as a
  // write though the two are equal, and a repeated NaN does not, though NaN never equals itself.
  const struct {
    const char* what;
    std::function<void()> write;
    bool kept;
  } steps[] = {
      {"unwritten", [] {}, true},
      {"set", [&] { a->set(1); }, false},
      {"unwritten again", [] {}, true},
      {"add", [&] { a->add(1); }, false},
      {"new series", [&] { (void)gauges->withLabelValues({"b"}); }, false},
      {"an old series looked up", [&] { (void)gauges->withLabelValues({"b"}); }, true},
      {"set to the value it holds", [&] { a->set(2); }, true},
      {"add 0", [&] { a->add(0); }, true},
      {"set to -0", [&] { a->set(-0.0); }, false},
      {"set to 0 where -0 stood", [&] { a->set(0.0); }, false},
      {"set to NaN", [&] { a->set(NAN); }, false},
      {"set to NaN again", [&] { a->set(NAN); }, true},
  };
  // A value no step gives the gauge, so finding it after a collect means that the place was not
  // refilled.
  constexpr double kMark = -12345;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The mark goes into the list, not the gauge, so it moves no count. The first metric is a's
    // throughout, since "b" sorts after it.
    list[0].metrics[0].value = kMark;
    step.write();
    // Only resets the size: the marked family stays in place for collect() to keep or overwrite.
    list.clear();
    gauges->collect(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].metrics[0].value == kMark, step.kept);
  }

  // A counter's likewise: an amount that leaves its sum as it was is no write.
  std::shared_ptr<CounterVec> counters = CounterVec::create("c", "help", {}).value();
  Counter* c = counters->withLabelValues({}).value();
  // Near 1e17 neighbouring doubles lie 16 apart, so adding 1 rounds back to the same sum, while
  // adding 1000 moves it.
  c->add(1e17);
  for (const auto& [what, amount, kept] :
       {std::tuple{"add 0", 0.0, true}, std::tuple{"an amount below its precision", 1.0, true},
        std::tuple{"add", 1e3, false}}) {
    SCOPED_TRACE(what);
    // Collected before the mark is set, as the gauges' family still holds this place on the first
    // pass.
    list.clear();
    counters->collect(list);
    list[0].metrics[0].value = kMark;
    c->add(amount);
    list.clear();
    counters->collect(list);
    EXPECT_EQ(list[0].metrics[0].value == kMark, kept);
  }
}

// The poll task writes (and creates series) while scrape threads gather; run under
// ThreadSanitizer to see a race.
TEST(MetricVec, ConcurrentSetAndGather) {
  auto made = GaugeVec::create("g", "help", {"service"});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<GaugeVec> vec = *made;
  Registry r;
  ASSERT_TRUE(r.registerCollector(vec).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      for (int s = 0; s < 50; ++s) {
        Gauge* g = vec->withLabelValues({std::to_string(s)}).value();
        // Repeats the value the series already holds, so only the add counts as a write: round 3
        // finds 2 + 1 = 3, sets 3 and leaves 4.
        g->set(round);
        g->add(1);
      }
    }
    done = true;
  });
  std::thread reader([&] {
    // Runs until the writer is done and at least 50 gathers were made, so that a writer that
    // finishes early does not end the test with hardly a gather.
    for (int gathers = 0; !done || gathers < 50; ++gathers) {
      auto got = r.gather();
      EXPECT_TRUE(got.errors.empty());
      for (const auto& f : got.families) {
        // The last round sets 199 and adds 1, so 200 is the highest value a gather can meet at any
        // moment.
        for (const auto& m : f.metrics) EXPECT_LE(m.value, 200);
      }
    }
  });
  writer.join();
  reader.join();
  // With both threads joined nothing is in flight: each of the 50 series must be there and stand
  // at 199 + 1.
  auto got = r.gather();
  ASSERT_EQ(got.families.size(), 1u);
  ASSERT_EQ(got.families[0].metrics.size(), 50u);
  for (const auto& m : got.families[0].metrics) EXPECT_EQ(m.value, 200);
}

}  // namespace
}  // namespace prom
