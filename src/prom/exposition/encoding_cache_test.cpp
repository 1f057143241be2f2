#include "prom/exposition/encoding_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace prom {
namespace {

std::string direct(Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) encodeFamily(format, f, out);
  return out;
}

std::string cached(EncodingCache& cache, Format format, const std::vector<MetricFamily>& families) {
  std::string out;
  EncodingCache::Writer writer(cache, format, families.size());
  for (const auto& f : families) writer.append(f, out);
  return out;
}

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
      EncodingCache cache;
      std::vector<MetricFamily> families = baseFamilies();
      ASSERT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
      c.change(families);
      EXPECT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
      // And once more unchanged, now from the cache.
      EXPECT_EQ(cached(cache, format, families), direct(format, families)) << c.what;
    }
  }
}

// A stamped family is taken by its stamp alone: while the stamp stays, its bytes are those of
// the last body, even where (as no vec would allow) its values were changed meanwhile.
TEST(EncodingCache, AStampedFamilyIsCopiedWhileItsStampHolds) {
  EncodingCache cache;
  const auto source = std::make_shared<int>(0);
  MetricFamily f = baseFamilies()[1];
  f.stamp = {source, 1};
  const std::string first = cached(cache, Format::text, {f});
  f.metrics[0].value = 5;
  EXPECT_EQ(cached(cache, Format::text, {f}), first);
  f.stamp.version = 2;
  EXPECT_EQ(cached(cache, Format::text, {f}), direct(Format::text, {f}));
  f.stamp.source = std::make_shared<int>(0);
  f.metrics[0].value = 6;
  EXPECT_EQ(cached(cache, Format::text, {f}), direct(Format::text, {f}));
}

// Bytes a body shares stay as they were while later bodies encode their families anew, in
// every format, for a family whose head lines are kept as for one written whole; and the bodies
// after them are what encoding afresh gives.
TEST(EncodingCache, SharedBytesStayAsTheyWereWhileTheFamilyIsEncodedAnew) {
  const auto source = std::make_shared<int>(0);
  for (Format format :
       {Format::text, Format::delimited, Format::protoText, Format::protoCompactText}) {
    EncodingCache cache;
    std::vector<MetricFamily> families = baseFamilies();
    families[1].stamp = {source, 1};  // values change, source and head stay
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<const std::string>>>> bodies;
    for (double value : {1.0, 1.0, 2.0, 3.0}) {
      families[1].metrics[0].value = value;
      if (value != 1.0) ++families[1].stamp.version;
      EncodingCache::Writer writer(cache, format, families.size());
      std::vector<std::shared_ptr<const std::string>> shared;
      for (const auto& f : families) {
        (void)writer.encode(f);
        shared.push_back(writer.shareLast());
      }
      bodies.emplace_back(direct(format, families), std::move(shared));
    }
    for (const auto& [want, shared] : bodies) {
      std::string joined;
      for (const auto& text : shared) joined += *text;
      EXPECT_EQ(joined, want) << static_cast<int>(format);
    }
    EXPECT_EQ(cached(cache, format, families), direct(format, families));
  }
}

// The compressed tail made of the last families of a body is handed out again for a body that
// ends with the same families as they were, and dropped once one of them is encoded anew.
TEST(EncodingCache, AGzipTailIsKeptUntilOneOfItsFamiliesIsEncodedAnew) {
  EncodingCache cache;
  const auto source = std::make_shared<int>(0);
  std::vector<MetricFamily> families = baseFamilies();
  families.resize(2);
  families[0].stamp = {source, 1};
  families[1].stamp = {source, 2};
  const auto body = [&](std::size_t first) {
    EncodingCache::Writer writer(cache, Format::text, families.size());
    std::string text;
    for (const auto& f : families) text += writer.encode(f).bytes;
    const DeflatedTail* tail = writer.tail(first, families.size());
    if (tail == nullptr) {
      tail = writer.makeTail(first, families.size(), text);
      return std::make_pair(false, tail != nullptr ? tail->bytes : "");
    }
    return std::make_pair(true, tail->bytes);
  };
  const auto [keptFirst, made] = body(0);
  EXPECT_FALSE(keptFirst);
  EXPECT_EQ(body(0), std::make_pair(true, made));
  EXPECT_FALSE(body(1).first) << "a tail of other families";
  families[1].metrics[0].value = 9;
  families[1].stamp.version = 3;
  EXPECT_FALSE(body(1).first) << "a family of the tail encoded anew";
}

}  // namespace
}  // namespace prom
