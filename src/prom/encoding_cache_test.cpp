/*
 * Checks that bodies written through the cache equal the same families encoded directly. The first
 * test writes a body, changes one thing and writes two more through the same cache, so that both
 * rewriting and reuse are compared with the direct result. The second interleaves two writers on
 * one cache.
 */
#include "prom/encoding_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace prom {
namespace {

std::string direct(Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) encodeFamily(format, f, out);
  return out;
}

// The writer ends with this call and releases the cache, so successive calls can each take it and
// find the entries of the call before.
std::string cached(EncodingCache& cache, Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  EncodingCache::Writer writer(cache, format);
  for (const auto& f : families) writer.append(f, out);
  return out;
}

// No stamp is set, so a changed family has to be told apart by its contents. The cases below rely
// on the order: place 0 is the summary, place 1 the gauge with two series.
std::vector<MetricFamily> baseFamilies() {
  Metric summary;
  summary.sampleCount = 3;
  summary.sampleSum = 1.5;
  summary.quantiles = {{0.5, 0.25}, {1, 0.75}};
  Metric a, b;
  a.labels = {{"service", "a"}};
  a.value = 1;
  b.labels = {{"service", "b"}};
  b.value = 0;
  return {
      {"pause", "help", MetricType::summary, {summary}},
      {"status", "Whether it runs.", MetricType::gauge, {a, b}},
      // All defaults, as a fresh place in the cache holds: still written whole.
      {"", "", MetricType::untyped, {Metric{}}},
  };
}

// Every change an encoding shows, made between two bodies: the second must be what encoding
// the changed families afresh gives, in every format.
TEST(EncodingCache, ABodyAfterAChangeIsWhatEncodingItAfreshGives) {
  // Changes in the number of families also test the places: with the first one erased, the gauge
  // moves to place 0 and meets the summary's entry, while place 2 keeps an entry this body does
  // not reach. With one more, place 3 is a new entry.
  const struct {
    const char* what;
    std::function<void(std::vector<MetricFamily>&)> change;
  } cases[] = {
      {"nothing", [](auto&) {}},
      {"a value", [](auto& fs) { fs[1].metrics[0].value = 0; }},
      {"0 to -0", [](auto& fs) { fs[1].metrics[1].value = -0.0; }},
      {"a value to NaN",
       [](auto& fs) { fs[1].metrics[1].value = std::numeric_limits<double>::quiet_NaN(); }},
      {"equal labels, another set",
       [](auto& fs) {
         fs[1].metrics[0].labels = Labels{{"service", "a"}};
       }},
      {"other label values",
       [](auto& fs) {
         fs[1].metrics[0].labels = {{"service", "c"}};
       }},
      {"a series more", [](auto& fs) { fs[1].metrics.push_back(fs[1].metrics[0]); }},
      {"a series less", [](auto& fs) { fs[1].metrics.pop_back(); }},
      {"the help", [](auto& fs) { fs[1].help = "Whether it runs.\n"; }},
      {"the name", [](auto& fs) { fs[1].name = "status2"; }},
      {"the type", [](auto& fs) { fs[1].type = MetricType::untyped; }},
      {"a quantile", [](auto& fs) { fs[0].metrics[0].quantiles[1].value = 0.5; }},
      {"the sample count", [](auto& fs) { fs[0].metrics[0].sampleCount = 4; }},
      {"the sample sum", [](auto& fs) { fs[0].metrics[0].sampleSum = 2; }},
      {"a family less", [](auto& fs) { fs.erase(fs.begin()); }},
      {"a family more", [](auto& fs) { fs.push_back(fs[1]); }},
  };
  for (Format format :
       {Format::text, Format::delimited, Format::protoText, Format::protoCompactText}) {
    for (const auto& c : cases) {
      // A new cache for each case, so that no entry left by an earlier change can hide or cause a
      // difference.
      EncodingCache cache;
      std::vector<MetricFamily> families = baseFamilies();
      // Also fills the cache. A mismatch here ends the test, as the bodies after the change would
      // then start from wrong bytes.
      ASSERT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
      c.change(families);
      EXPECT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
      // And once more unchanged, now from the cache.
      EXPECT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
    }
  }
}

// A body written while another holds the cache is encoded directly, and the same.
TEST(EncodingCache, ASecondWriterMeanwhileEncodesWithoutIt) {
  EncodingCache cache;
  auto families = baseFamilies();
  // Leaves the summary and the gauge, one for each of the holder's two appends.
  families.resize(2);
  std::string first;
  EncodingCache::Writer holder(cache, Format::text);
  holder.append(families[0], first);
  EXPECT_EQ(cached(cache, Format::text, families), direct(Format::text, families));
  holder.append(families[1], first);
  EXPECT_EQ(first, direct(Format::text, families));
}

}  // namespace
}  // namespace prom
