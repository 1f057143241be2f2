/*
 * Holds the hand-written encoders to the protocol-buffer library and to fixed text. sampleFamilies
 * and oddFamilies build the inputs; expectReadsBack has the library parse a delimited stream and
 * passes each message to expectSame, which compares it field by field with the family that was
 * sent. Parsing back shows that the values survive, while comparing with the oracle shows that the
 * bytes agree too, field order and number format included. One test pipes a message through protoc
 * where that is installed, and TextLayouts pins the printed form without the library. The tests
 * share no state, so their order does not matter.
 */
#include "prom/exposition/protobuf_format.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "metrics.pb.h"
#include "prom/exposition/format_float.h"
#include "prom/exposition/protobuf_oracle_for_tests.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

Metric series(std::vector<LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

// Ordinary families, also used by the tests that parse text back. The order matters:
// TextFormsParseBack takes index 1 for the gauge with the UTF-8 help.
std::vector<MetricFamily> sampleFamilies() {
  MetricFamily counter{"promhttp_metric_handler_requests_total",
                       "Total number of scrapes by HTTP status code.",
                       MetricType::counter,
                       {series({{"code", "200"}}, 3), series({{"code", "500"}}, 0)}};
  MetricFamily gauge{"systemd_service_status",
                     "服务运行状态 (1=运行, 0=停止)",
                     MetricType::gauge,
                     {series({{"service", "mysqld"}}, 1), series({{"service", "redis"}}, 0)}};
  MetricFamily summary{"cpp_pause_seconds", "", MetricType::summary, {}};
  Metric s;
  s.sampleCount = 7;
  s.sampleSum = 0.125;
  // The quantile bounds 0 and 1 and an infinite value are included; a quantile of 0 must still be
  // written as a field.
  s.quantiles = {{0, 0.001}, {0.5, 0.01}, {1, std::numeric_limits<double>::infinity()}};
  summary.metrics.push_back(s);
  // Long enough that its length needs a two-byte varint.
  MetricFamily untyped{"odd_name", std::string(300, 'h'), MetricType::untyped, {series({}, -1.5)}};
  return {counter, gauge, summary, untyped};
}

// The same double to the bit: NaN equals itself, -0 differs from 0.
testing::AssertionResult sameDouble(double got, double want) {
  // Comparing the bytes also tells NaNs of different sign apart, which == could not do, as it is
  // false for every NaN and true for 0 and -0.
  if (std::memcmp(&got, &want, sizeof got) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << got << " where " << want << " was sent";
}

// The ASSERT lines return from this function only, so the caller goes on to its next family after
// a mismatch.
void expectSame(const pb::MetricFamily& got, const MetricFamily& want) {
  EXPECT_EQ(got.name(), want.name);
  // Presence is checked apart from the value: a help text left out would read back as "" and pass
  // the comparison below for a family whose help is empty.
  EXPECT_TRUE(got.has_help());
  EXPECT_EQ(got.help(), want.help);
  // Must stop here on a mismatch, because the loop indexes want.metrics by the parsed count. The
  // label and quantile counts below are asserted for the same reason.
  ASSERT_EQ(got.metric_size(), static_cast<int>(want.metrics.size()));
  for (int i = 0; i < got.metric_size(); ++i) {
    const pb::Metric& pm = got.metric(i);
    const Metric& m = want.metrics[i];
    ASSERT_EQ(pm.label_size(), static_cast<int>(m.labels.size()));
    for (int j = 0; j < pm.label_size(); ++j) {
      EXPECT_EQ(pm.label(j).name(), m.labels[j].name);
      EXPECT_EQ(pm.label(j).value(), m.labels[j].value);
    }
    EXPECT_FALSE(pm.has_timestamp_ms());
    // The type is compared once per series, so for a family without series it is the byte
    // comparison in EveryEncodingMatchesTheLibrary that holds it.
    switch (want.type) {
      case MetricType::counter:
        EXPECT_EQ(got.type(), pb::COUNTER);
        EXPECT_TRUE(sameDouble(pm.counter().value(), m.value));
        EXPECT_FALSE(pm.has_gauge());
        break;
      case MetricType::gauge:
        EXPECT_EQ(got.type(), pb::GAUGE);
        EXPECT_TRUE(sameDouble(pm.gauge().value(), m.value));
        break;
      case MetricType::untyped:
        EXPECT_EQ(got.type(), pb::UNTYPED);
        EXPECT_TRUE(sameDouble(pm.untyped().value(), m.value));
        break;
      case MetricType::summary:
        EXPECT_EQ(got.type(), pb::SUMMARY);
        EXPECT_EQ(pm.summary().sample_count(), m.sampleCount);
        EXPECT_TRUE(sameDouble(pm.summary().sample_sum(), m.sampleSum));
        ASSERT_EQ(pm.summary().quantile_size(), static_cast<int>(m.quantiles.size()));
        for (int j = 0; j < pm.summary().quantile_size(); ++j) {
          EXPECT_TRUE(sameDouble(pm.summary().quantile(j).quantile(), m.quantiles[j].quantile));
          EXPECT_TRUE(sameDouble(pm.summary().quantile(j).value(), m.quantiles[j].value));
        }
        break;
      case MetricType::histogram:
        EXPECT_EQ(got.type(), pb::HISTOGRAM);
        // The first histogram of oddFamilies has a count of 0, which reads back the same whether
        // it was written or not; only the presence bit tells the two apart.
        EXPECT_TRUE(pm.histogram().has_sample_count());
        EXPECT_EQ(pm.histogram().sample_count(), m.sampleCount);
        EXPECT_TRUE(sameDouble(pm.histogram().sample_sum(), m.sampleSum));
        EXPECT_EQ(pm.histogram().bucket_size(), 0);
        break;
    }
    // Reading an absent message yields defaults, so a series of value 0 whose gauge message was
    // missing would pass the switch above. Adding up the presence flags catches that, and also a
    // second value message.
    EXPECT_EQ(pm.has_gauge() + pm.has_counter() + pm.has_summary() + pm.has_untyped() +
                  pm.has_histogram(),
              1)
        << "one value message per series";
  }
}

// The library reads the delimited stream back as exactly these families, and nothing after.
void expectReadsBack(std::string_view stream, const std::vector<MetricFamily>& families) {
  // The stream object reads from the caller's bytes without copying them, so they must outlive
  // this call. Its position carries over from one parse to the next.
  google::protobuf::io::ArrayInputStream in(stream.data(), static_cast<int>(stream.size()));
  for (const auto& want : families) {
    SCOPED_TRACE(want.name + " / " + want.help.substr(0, 40));
    pb::MetricFamily got;
    bool clean = false;
    // Ends the whole check on failure: once a length prefix is wrong, the start of every later
    // family is unknown.
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&got, &in, &clean));
    expectSame(got, want);
  }
  pb::MetricFamily extra;
  bool clean = false;
  // At the end of the input the parse fails but sets clean, which means it stopped on a message
  // boundary. Stray bytes would either parse as a message or leave clean false.
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &in, &clean));
  EXPECT_TRUE(clean) << "bytes left after the last family";
}

TEST(ProtobufFormat, DelimitedStreamReadsBackFamilyByFamily) {
  auto families = sampleFamilies();
  std::string stream;
  // All families share one stream, so a length prefix that is off by one also breaks the family
  // after it.
  for (const auto& f : families) encodeDelimited(f, stream);

  expectReadsBack(stream, families);
}

// Uses only the sample families, since text does not keep every bit: both signs of NaN print as
// "nan", and sameDouble would reject the one that lost its sign. The text of the odd families is
// compared with the library's instead.
TEST(ProtobufFormat, TextFormsParseBack) {
  for (const auto& want : sampleFamilies()) {
    SCOPED_TRACE(want.name);
    std::string multi, compact;
    encodeProtoText(want, multi);
    encodeProtoCompactText(want, compact);
    // Name, help and type take a line each, so even a family without series has three line feeds.
    EXPECT_GT(std::count(multi.begin(), multi.end(), '\n'), 2);
    ASSERT_FALSE(compact.empty());
    // The first line feed is also the last byte, so the form is a single line. A line feed inside
    // a value would be printed as a backslash and an n.
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    for (const std::string* text : {&multi, &compact}) {
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*text, &got)) << *text;
      expectSame(got, want);
    }
  }
  std::string multi;
  encodeProtoText(sampleFamilies()[1], multi);
  EXPECT_NE(multi.find("服务运行状态"), std::string::npos) << "UTF-8 help kept readable";
}

// The data model file itself decodes our bytes with the reference compiler.
TEST(ProtobufFormat, ProtocDecodesOneMessage) {
  const char* src = std::getenv("UNITPULSE_SOURCE_DIR");
  // The variable is tested first, so no shell is started when it is unset.
  if (!src || std::system("protoc --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs protoc and UNITPULSE_SOURCE_DIR";
  }
  MetricFamily family{
      "process_open_fds", "Number of open file descriptors.", MetricType::gauge, {series({}, 12)}};
  std::string framed;
  encodeDelimited(family, framed);
  // The body is 67 bytes: 18 for the name, 34 for the help, 2 for the type and 13 for the series.
  // That is below 128, so the prefix is a single byte; the next line fails if a longer text ever
  // changes this.
  std::string message = framed.substr(1);  // one-byte length for this small family
  ASSERT_EQ(static_cast<unsigned char>(framed[0]), message.size());

  // A writable array, because mkstemp replaces the six X's in place; the command below then uses
  // the resulting name.
  char path[] = "/tmp/protobuf_format_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(fd);
  std::string cmd =
      std::string("protoc --proto_path=") + src +
      "/src/prom/exposition --decode=io.prometheus.client.MetricFamily metrics.proto < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[4096];
  // Reads until protoc closes its output, before pclose waits for it to exit.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) decoded.append(buf, n);
  // An EXPECT rather than an ASSERT, so that the file is still removed when protoc fails.
  EXPECT_EQ(pclose(p), 0);
  unlink(path);

  std::string ours;
  encodeProtoText(family, ours);
  EXPECT_EQ(decoded, ours);
}

// Families of every kind with the texts and numbers where a hand-written encoder goes wrong:
// escapes, bytes that are not UTF-8, varint lengths of several bytes, and doubles whose shortest
// form needs 17 digits or none.
std::vector<MetricFamily> oddFamilies() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double numbers[] = {0,
                            -0.0,
                            1,
                            -1,
                            nan,
                            -nan,
                            inf,
                            -inf,
                            5e-324,  // the least subnormal
                            2.2250738585072009e-308,
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(),
                            18446744073709551616.0,  // 2^64
                            1e21,
                            1e15,
                            1e16,
                            123456789012345678.0,
                            0.1,
                            0.1 + 0.2,
                            1.0 / 3,
                            2.0 / 3,
                            1765833210,
                            0.00001,
                            1e-300,
                            -2.5e300,
                            100,
                            0.5};
  // The explicit length 8 keeps the text after the NUL, which a plain literal would cut off. The
  // split literal stops the compiler from reading the 7 as part of the hex escape; printed, the
  // pair becomes \0017, which works only because the octal escape has exactly three digits.
  const std::string texts[] = {"",
                               "plain",
                               "say \"hi\"",
                               "it's",
                               "back\\slash\\",
                               "line\nfeed\r\n",
                               "tab\there",
                               std::string("nul\0byte", 8),
                               "\x01\x02\x1f\x7f then 7 after \x01"
                               "7",
                               "服务运行状态 (1=运行, 0=停止)",
                               "\xff\xfe not UTF-8 \xc3( \x80 \xe6\x9c",
                               "\xf0\x9f\x98\x80 emoji",
                               std::string(300, 'v')};

  std::vector<MetricFamily> out;
  // Every text as help, label name and label value, on every value kind.
  MetricType plain[] = {MetricType::counter, MetricType::gauge, MetricType::untyped};
  for (MetricType t : plain) {
    for (const std::string& text : texts) {
      // The running size gives each text its own family name, so a failure trace shows which one
      // broke.
      MetricFamily f{"odd_" + std::to_string(out.size()), text, t, {}};
      f.metrics.push_back(series({{text, text}, {"b", text}}, 1));
      out.push_back(f);
    }
    MetricFamily f{"numbers", "Every number.", t, {}};
    for (double v : numbers) f.metrics.push_back(series({{"v", formatFloat(v)}}, v));
    f.metrics.push_back(series({}, 2));  // a series without labels
    out.push_back(f);
  }

  MetricFamily summary{"pause_seconds", "Pauses.", MetricType::summary, {}};
  // 127 is the largest count that fits one varint byte, 128 the first that needs two, and the
  // maximum takes ten.
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{127},
                              std::uint64_t{128}, std::numeric_limits<std::uint64_t>::max()}) {
    Metric m;
    m.labels = std::vector<LabelPair>{{"count", std::to_string(count)}};
    m.sampleCount = count;
    // The remainder picks a different sum for each count: 0 gives 0, 1 gives -0, 127 gives 1/3,
    // 128 gives 2/3 and the maximum gives -2.5e300.
    m.sampleSum = numbers[count % std::size(numbers)];
    for (double v : numbers) m.quantiles.push_back({v, -v});
    summary.metrics.push_back(m);
  }
  summary.metrics.push_back(Metric{});  // no quantiles, count and sum zero
  out.push_back(summary);

  MetricFamily histogram{"latency_seconds", "", MetricType::histogram, {}};
  for (double sum : numbers) {
    Metric m;
    // The size is read before the push, so the first count is 0 and takes one varint byte. The
    // second is 2^57: eight bytes of 0x80, then 0x02. There are 27 numbers, so the largest factor
    // is 26 and nothing is shifted out of the 64 bits.
    m.sampleCount = static_cast<std::uint64_t>(histogram.metrics.size()) << 57;
    m.sampleSum = sum;
    histogram.metrics.push_back(m);
  }
  out.push_back(histogram);

  // Families without series, and with an empty name.
  for (MetricType t : {MetricType::counter, MetricType::gauge, MetricType::summary,
                       MetricType::untyped, MetricType::histogram}) {
    out.push_back(MetricFamily{"", "", t, {}});
  }
  // Lengths of two, three and four varint bytes for the family, the series and a label.
  MetricFamily longs{"long", std::string(20000, 'h'), MetricType::gauge, {}};
  longs.metrics.push_back(series({{"l", std::string(200, 'v')}}, 3));
  longs.metrics.push_back(series({{"l", std::string(20000, 'w')}}, 4));
  out.push_back(longs);
  // 2^21 is the smallest length that needs four varint bytes; three bytes hold up to 2097151.
  out.push_back(MetricFamily{
      "huge", std::string(std::size_t{1} << 21, 'x'), MetricType::gauge, {series({}, 5)}});
  return out;
}

// Our bytes are the library's for every encoding. The library here is a test dependency only:
// the exporter writes these forms itself.
TEST(ProtobufFormat, EveryEncodingMatchesTheLibrary) {
  auto families = sampleFamilies();
  for (auto& f : oddFamilies()) families.push_back(std::move(f));
  for (const auto& f : families) {
    SCOPED_TRACE(f.name + " / " + f.help.substr(0, 40));
    std::string ours;
    encodeDelimited(f, ours);
    EXPECT_EQ(ours, oracle::delimited(f));
    // The encoders append, so the string is emptied before each form.
    ours.clear();
    encodeProtoText(f, ours);
    EXPECT_EQ(ours, oracle::text(f, false));
    ours.clear();
    encodeProtoCompactText(f, ours);
    EXPECT_EQ(ours, oracle::text(f, true));
  }
}

TEST(ProtobufFormat, OddFamiliesReadBack) {
  const auto families = oddFamilies();
  std::string stream = "kept";  // encoders append
  for (const auto& f : families) encodeDelimited(f, stream);
  // The four bytes put there beforehand must survive the resize inside the encoder; parsing then
  // starts right after them.
  ASSERT_EQ(stream.substr(0, 4), "kept");

  expectReadsBack(std::string_view(stream).substr(4), families);
}

// The layout as scrapers have seen it, pinned apart from the library so that a new library
// version cannot move it unnoticed.
TEST(ProtobufFormat, TextLayouts) {
  // One small family that covers the escapes for quotes and line feed, a sum that prints as 0.1
  // rather than with 17 digits, and a negative zero that keeps its sign.
  MetricFamily f{"up", "a \"b\"\n", MetricType::summary, {}};
  Metric m;
  m.labels = std::vector<LabelPair>{{"code", "200"}};
  m.sampleCount = 2;
  m.sampleSum = 0.1;
  m.quantiles = {{0.5, -0.0}};
  f.metrics.push_back(m);
  std::string multi, compact;
  encodeProtoText(f, multi);
  encodeProtoCompactText(f, compact);
  EXPECT_EQ(multi,
            "name: \"up\"\n"
            "help: \"a \\\"b\\\"\\n\"\n"
            "type: SUMMARY\n"
            "metric {\n"
            "  label {\n"
            "    name: \"code\"\n"
            "    value: \"200\"\n"
            "  }\n"
            "  summary {\n"
            "    sample_count: 2\n"
            "    sample_sum: 0.1\n"
            "    quantile {\n"
            "      quantile: 0.5\n"
            "      value: -0\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Every closing brace is followed by a space, the last one too, so the text ends in a space and
  // then the line feed.
  EXPECT_EQ(compact,
            "name: \"up\" help: \"a \\\"b\\\"\\n\" type: SUMMARY metric { label { name: \"code\" "
            "value: \"200\" } summary { sample_count: 2 sample_sum: 0.1 quantile { quantile: 0.5 "
            "value: -0 } } } \n");
}

}  // namespace
}  // namespace prom
