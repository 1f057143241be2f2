/*
 * Encodes hand-built families and parses the result with the protocol-buffer library, so the
 * encoders are checked against a reader that shares no code with them. The sample families go
 * through the delimited and both text encoders, and one comparison function matches each parsed
 * message with its source field by field. The last test pipes one message through protoc and
 * compares the printed text with the text encoder's output byte for byte; it is skipped where
 * protoc or the source directory is not available.
 */
#include "prom/protobuf_format.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "metrics.pb.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

Metric series(std::vector<LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

// One family for each type that expectSame can compare; a histogram added here would run into its
// FAIL. The values aim at the edges: a zero counter, a help text outside ASCII, an infinite
// quantile value, a negative value and a series without labels.
std::vector<MetricFamily> sampleFamilies() {
  MetricFamily counter{"promhttp_metric_handler_requests_total",
                       "Total number of scrapes by HTTP status code.",
                       MetricType::counter,
                       {series({{"code", "200"}}, 3), series({{"code", "500"}}, 0)}};
  MetricFamily gauge{"systemd_service_status",
                     "服务运行状态 (1=运行, 0=停止)",
                     MetricType::gauge,
                     {series({{"service", "mysqld"}}, 1), series({{"service", "redis"}}, 0)}};
  // The help is empty on purpose: expectSame demands has_help, so the encoder must write the field
  // even when there is no text.
  MetricFamily summary{"cpp_pause_seconds", "", MetricType::summary, {}};
  Metric s;
  s.sampleCount = 7;
  s.sampleSum = 0.125;
  s.quantiles = {{0, 0.001}, {0.5, 0.01}, {1, std::numeric_limits<double>::infinity()}};
  summary.metrics.push_back(s);
  // Long enough that its length needs a two-byte varint.
  MetricFamily untyped{"odd_name", std::string(300, 'h'), MetricType::untyped, {series({}, -1.5)}};
  // The order matters to TextFormsParseBack, which picks the gauge with the UTF-8 help by index 1.
  return {counter, gauge, summary, untyped};
}

// The ASSERT checks on sizes stop this function before an index could run past the end of want.
// They end only this function: the calling test goes on with its next family, already marked as
// failed.
void expectSame(const pb::MetricFamily& got, const MetricFamily& want) {
  EXPECT_EQ(got.name(), want.name);
  EXPECT_TRUE(got.has_help());
  EXPECT_EQ(got.help(), want.help);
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
    switch (want.type) {
      case MetricType::counter:
        EXPECT_EQ(got.type(), pb::COUNTER);
        EXPECT_EQ(pm.counter().value(), m.value);
        // Comparing the value alone would not show a series that was written under a second type
        // as well.
        EXPECT_FALSE(pm.has_gauge());
        break;
      case MetricType::gauge:
        EXPECT_EQ(got.type(), pb::GAUGE);
        EXPECT_EQ(pm.gauge().value(), m.value);
        break;
      case MetricType::untyped:
        EXPECT_EQ(got.type(), pb::UNTYPED);
        EXPECT_EQ(pm.untyped().value(), m.value);
        break;
      case MetricType::summary:
        EXPECT_EQ(got.type(), pb::SUMMARY);
        EXPECT_EQ(pm.summary().sample_count(), m.sampleCount);
        EXPECT_EQ(pm.summary().sample_sum(), m.sampleSum);
        ASSERT_EQ(pm.summary().quantile_size(), static_cast<int>(m.quantiles.size()));
        for (int j = 0; j < pm.summary().quantile_size(); ++j) {
          EXPECT_EQ(pm.summary().quantile(j).quantile(), m.quantiles[j].quantile);
          EXPECT_EQ(pm.summary().quantile(j).value(), m.quantiles[j].value);
        }
        break;
      case MetricType::histogram:
        FAIL() << "no histogram in the sample";
    }
  }
}

TEST(ProtobufFormat, DelimitedStreamReadsBackFamilyByFamily) {
  auto families = sampleFamilies();
  std::string stream;
  for (const auto& f : families) encodeDelimited(f, stream);

  // The stream reads straight from the string without copying it, so the string must stay
  // unchanged until the last parse.
  google::protobuf::io::ArrayInputStream in(stream.data(), static_cast<int>(stream.size()));
  for (const auto& want : families) {
    SCOPED_TRACE(want.name);
    pb::MetricFamily got;
    bool clean = false;
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&got, &in, &clean));
    expectSame(got, want);
  }
  pb::MetricFamily extra;
  bool clean = false;
  // The parse fails both at the end of the input and on a broken message; clean is true only when
  // the input ended exactly between two messages.
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &in, &clean));
  EXPECT_TRUE(clean) << "bytes left after the last family";
}

TEST(ProtobufFormat, TextFormsParseBack) {
  for (const auto& want : sampleFamilies()) {
    SCOPED_TRACE(want.name);
    std::string multi, compact;
    encodeProtoText(want, multi);
    encodeProtoCompactText(want, compact);
    EXPECT_GT(std::count(multi.begin(), multi.end(), '\n'), 2);
    ASSERT_FALSE(compact.empty());
    // The one line feed has to be the last byte. On an empty string find gives npos and size() - 1
    // wraps round to the same value, so this would pass; hence the check for emptiness before it.
    EXPECT_EQ(compact.find('\n'), compact.size() - 1);
    for (const std::string* text : {&multi, &compact}) {
      pb::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*text, &got)) << *text;
      expectSame(got, want);
    }
  }
  std::string multi;
  encodeProtoText(sampleFamilies()[1], multi);
  // The parser turns octal escapes back into the same bytes, so reading the text back cannot tell
  // whether the help was escaped. Only a search in the raw text can.
  EXPECT_NE(multi.find("服务运行状态"), std::string::npos) << "UTF-8 help kept readable";
}

// The data model file itself decodes our bytes with the reference compiler.
TEST(ProtobufFormat, ProtocDecodesOneMessage) {
  const char* src = std::getenv("UNITPULSE_SOURCE_DIR");
  if (!src || std::system("protoc --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs protoc and UNITPULSE_SOURCE_DIR";
  }
  MetricFamily family{
      "process_open_fds", "Number of open file descriptors.", MetricType::gauge, {series({}, 12)}};
  std::string framed;
  encodeDelimited(family, framed);
  std::string message = framed.substr(1);  // one-byte length for this small family
  // A length below 128 takes a single varint byte equal to the length itself. If the family grew
  // past 127 bytes, the prefix would take two bytes and this check would stop the test.
  ASSERT_EQ(static_cast<unsigned char>(framed[0]), message.size());

  // A writable array, because mkstemp replaces the six X characters in place with the name it
  // chose.
  char path[] = "/tmp/protobuf_format_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(fd);
  std::string cmd = std::string("protoc --proto_path=") + src +
                    "/src/prom --decode=io.prometheus.client.MetricFamily metrics.proto < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) decoded.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // Removed only after pclose has waited for the command, since the shell opens the path by
  // itself.
  unlink(path);

  std::string ours;
  encodeProtoText(family, ours);
  EXPECT_EQ(decoded, ours);
}

}  // namespace
}  // namespace prom
