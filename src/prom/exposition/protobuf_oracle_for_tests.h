/*
 * Builds the expected bytes for a family by way of the generated message. Both delimited and text
 * start from toProto, so the two forms describe the same message and differ only in how it is
 * written out. Nothing is kept between calls.
 */
#pragma once

// The protocol-buffer library's encodings of a family, for tests and the fuzz target to hold
// ours against: the generated message filled as the exporter once filled it, then serialized
// and printed by the library. Links prom_proto; the exporter itself never includes this.

#include <google/protobuf/text_format.h>

#include <string>

#include "metrics.pb.h"
#include "prom/family.h"

namespace prom::oracle {

namespace pb = io::prometheus::client;

inline pb::MetricType protoType(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return pb::COUNTER;
    case MetricType::gauge:
      return pb::GAUGE;
    case MetricType::summary:
      return pb::SUMMARY;
    case MetricType::histogram:
      return pb::HISTOGRAM;
    case MetricType::untyped:
      break;
  }
  return pb::UNTYPED;
}

// Calls the setters even for empty strings and zeros, because setting a field marks it present and
// the library then writes it. Skipping the defaults here would make the expected bytes shorter
// than the encoder's.
inline pb::MetricFamily toProto(const MetricFamily& family) {
  pb::MetricFamily mf;
  mf.set_name(family.name);
  mf.set_help(family.help);
  mf.set_type(protoType(family.type));
  for (const Metric& m : family.metrics) {
    // The message owns what add_metric and add_label return; the pointers are only used to fill it
    // in.
    pb::Metric* pm = mf.add_metric();
    for (const LabelPair& l : m.labels) {
      pb::LabelPair* pl = pm->add_label();
      pl->set_name(std::string(l.name));
      pl->set_value(std::string(l.value));
    }
    // The mutable accessor creates the value message, so each series gets the one that matches the
    // family's type.
    switch (family.type) {
      case MetricType::counter:
        pm->mutable_counter()->set_value(m.value);
        break;
      case MetricType::gauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case MetricType::untyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
      case MetricType::summary: {
        pb::Summary* s = pm->mutable_summary();
        s->set_sample_count(m.sampleCount);
        s->set_sample_sum(m.sampleSum);
        for (const Quantile& q : m.quantiles) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::histogram: {
        pb::Histogram* h = pm->mutable_histogram();
        h->set_sample_count(m.sampleCount);
        h->set_sample_sum(m.sampleSum);
        break;
      }
    }
  }
  return mf;
}

inline std::string delimited(const MetricFamily& family) {
  pb::MetricFamily mf = toProto(family);
  std::string out;
  // Writes the length in groups of seven bits, lowest first, with the high bit set on all but the
  // last: 300 becomes 0xac 0x02.
  for (std::uint64_t v = mf.ByteSizeLong();; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  mf.AppendToString(&out);
  return out;
}

inline std::string text(const MetricFamily& family, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  // Without this the printer would turn bytes above 0x7f into octal escapes, while the encoder
  // leaves them as they are.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(toProto(family), &out);
  // The printer ends a single line with a space and no line feed; encodeProtoCompactText adds one,
  // so it is added here as well.
  if (singleLine) out += '\n';
  return out;
}

}  // namespace prom::oracle
