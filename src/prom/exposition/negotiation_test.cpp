/*
 * Checks both negotiations with tables: each row holds header text and the expected answer, and
 * one loop per table runs the public function on it. The rows pin down ranking, ties, fallbacks
 * and malformed input. Rows are independent of each other, so a new case needs only a new row.
 */
#include "prom/exposition/negotiation.h"

#include <gtest/gtest.h>

namespace prom {
namespace {

// The answer when nothing in the header changes a default: text format, escaping "underscores".
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
// Start of an expected protocol buffers Content-Type; rows add the encoding and the escaping. It
// has a space after each semicolon, as the answer does, unlike the request text in kMF.
constexpr const char* kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
// A request's media range without its encoding, which by itself matches no format.
constexpr const char* kMF =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// An empty accept stands for a request without the header, which is a different input from a
// header with empty text.
struct FormatCase {
  std::optional<std::string> accept;
  Format format;
  std::string contentType;
};

TEST(NegotiateFormat, Table) {
  // Strings rather than literals, so that rows can append to them with +.
  const std::string mf = kMF;
  const std::string proto = kProto;
  const FormatCase cases[] = {
      {std::nullopt, Format::text, kText},
      {"", Format::text, kText},
      {"text/plain", Format::text, kText},
      {"text/plain;version=0.0.4", Format::text, kText},
      {" text/plain ; version = 0.0.4 ", Format::text, kText},
      {"text/plain;version=1.0.0", Format::text, kText},  // no match falls back to text
      {"application/openmetrics-text", Format::text, kText},
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5", Format::text,
       kText},
      {mf + ";encoding=delimited", Format::delimited, proto + "delimited; escaping=underscores"},
      {mf + ";encoding=text", Format::protoText, proto + "text; escaping=underscores"},
      {mf + ";encoding=compact-text", Format::protoCompactText,
       proto + "compact-text; escaping=underscores"},
      {mf + ";encoding=Delimited", Format::text, kText},  // case-sensitive
      {mf, Format::text, kText},                          // encoding is required
      {"application/vnd.google.protobuf;proto=io.prometheus.client.Metric;encoding=delimited",
       Format::text, kText},
      {"Text/Plain", Format::text, kText},  // no match, default text anyway
      // Higher q wins regardless of order; equal q keeps header order.
      {"text/plain;q=0.5," + mf + ";encoding=delimited", Format::delimited,
       proto + "delimited; escaping=underscores"},
      {mf + ";encoding=delimited;q=0.3,text/plain;q=0.4", Format::text, kText},
      {mf + ";encoding=text," + mf + ";encoding=delimited", Format::protoText,
       proto + "text; escaping=underscores"},
      // An unparsable q counts as 0.
      {mf + ";encoding=delimited;q=x,text/plain;q=0.1", Format::text, kText},
      {mf + ";encoding=delimited;q=0.1,text/plain;q=bad", Format::delimited,
       proto + "delimited; escaping=underscores"},
      // "+-1" is no number: 0, as much as the delimited range's, so header order decides.
      {"text/plain;q=+-1," + mf + ";encoding=delimited;q=0", Format::text, kText},
      {"text/plain;q=++1," + mf + ";encoding=delimited;q=0", Format::text, kText},
      {"text/plain;q=+0.5," + mf + ";encoding=delimited;q=0.4", Format::text, kText},
      // Wildcards never match; at equal q concrete ranges come before them.
      {"*/*", Format::text, kText},
      {"*", Format::text, kText},
      {"*/*," + mf + ";encoding=delimited", Format::delimited,
       proto + "delimited; escaping=underscores"},
      {"application/*;escaping=dots," + mf + ";encoding=compact-text", Format::protoCompactText,
       proto + "compact-text; escaping=underscores"},
      // An entry without a subtype is skipped.
      {"text," + mf + ";encoding=delimited", Format::delimited,
       proto + "delimited; escaping=underscores"},
      {"text/;escaping=dots,text/plain", Format::text, kText},
      {"*/;escaping=dots," + mf + ";encoding=delimited", Format::delimited,
       proto + "delimited; escaping=underscores"},
      // Escaping: taken from the examined entries up to the deciding one.
      {"text/plain;escaping=allow-utf-8", Format::text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {mf + ";encoding=delimited;escaping=values", Format::delimited,
       proto + "delimited; escaping=values"},
      {"application/openmetrics-text;escaping=dots,text/plain", Format::text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"text/plain,application/openmetrics-text;escaping=dots", Format::text, kText},
      {"text/plain;escaping=bogus", Format::text, kText},
      {"text/plain;escaping=Dots", Format::text, kText},
      {"application/openmetrics-text;escaping=values", Format::text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      {"a/b;escaping=dots,c/d;escaping=underscores", Format::text, kText},
  };
  for (const auto& c : cases) {
    // Names the failing row by its header; the null case needs a text of its own.
    SCOPED_TRACE(c.accept ? std::string(*c.accept) : "(no Accept)");
    auto got = negotiateFormat(c.accept);
    // EXPECT rather than ASSERT, so a wrong format does not hide a wrong Content-Type or stop the
    // rows that follow.
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.contentType, c.contentType);
  }
}

// One element of lines is one Accept-Encoding header line; the views point at string literals,
// which outlive the test.
struct EncodingCase {
  std::vector<std::string_view> lines;
  ContentCoding want;
};

TEST(NegotiateEncoding, Table) {
  using enum ContentCoding;
  // Identity is offered first and gzip needs a strictly higher weight, so "gzip, identity" and "*"
  // both give identity. In "*;q=0.5, gzip" the wildcard gives identity 0.5, then gzip takes over
  // with its default weight 1. In "gzip;q=bad, gzip;q=0.1" the first entry is dropped and the
  // second wins at 0.1, as identity is not listed.
  const EncodingCase cases[] = {
      {{}, identity},
      {{""}, identity},
      {{"gzip"}, gzip},
      {{"GZIP"}, identity},
      {{"gzip, identity"}, identity},
      {{"identity, gzip"}, identity},
      {{"identity;q=0.5, gzip"}, gzip},
      {{"gzip;q=0"}, identity},
      {{"gzip;q=0.0"}, identity},
      {{"*"}, identity},
      {{"*;q=0.5, gzip"}, gzip},
      {{"identity"}, identity},
      {{"deflate"}, identity},
      {{"br"}, identity},
      {{"deflate, gzip;q=1.0, br"}, gzip},
      {{"gzip;q=0.8, identity;q=0.9"}, identity},
      {{"identity;q=0.9", "gzip"}, gzip},  // lines are joined
      {{"identity;q=0.5, gzip;q=0.50"}, identity},
      {{"identity;q=0.5, gzip;q=0.51"}, gzip},
      {{"identity;q=0, gzip;q=0"}, identity},
      // Malformed weights drop their entry only.
      {{"identity;q=0.5, gzip;q=.9"}, identity},
      {{"identity;q=0.5, gzip;q=2"}, identity},
      {{"identity;q=0.5, gzip;q=0.9x"}, identity},
      {{"identity;q=0.5, gzip;level=1"}, identity},
      {{"gzip;q=bad, gzip;q=0.1"}, gzip},
      {{" gzip ; q=1 "}, gzip},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Brackets keep the lines apart: no lines give an empty trace, one empty line gives "[]", and
    // the two-line row gives "[identity;q=0.9][gzip]".
    for (auto l : c.lines) trace.append("[").append(l).append("]");
    SCOPED_TRACE(trace);
    EXPECT_EQ(negotiateEncoding(c.lines), c.want);
  }
}

}  // namespace
}  // namespace prom
