#include "prom/protobuf_format.h"

#include <google/protobuf/text_format.h>

#include "metrics.pb.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

pb::MetricType protoType(MetricType t) {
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

pb::MetricFamily toProto(const MetricFamily& family) {
  pb::MetricFamily mf;
  mf.set_name(family.name);
  mf.set_help(family.help);
  mf.set_type(protoType(family.type));
  for (const Metric& m : family.metrics) {
    pb::Metric* pm = mf.add_metric();
    for (const LabelPair& l : m.labels) {
      pb::LabelPair* pl = pm->add_label();
      pl->set_name(l.name);
      pl->set_value(l.value);
    }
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
        // The gathered model carries no buckets; count and sum are what there is.
        pb::Histogram* h = pm->mutable_histogram();
        h->set_sample_count(m.sampleCount);
        h->set_sample_sum(m.sampleSum);
        break;
      }
    }
  }
  return mf;
}

void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void printText(const MetricFamily& family, std::string& out, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  // Help texts are UTF-8 (some in Chinese): keep them readable rather than octal-escaped.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(toProto(family), &text);
  out += text;
}

}  // namespace

void encodeDelimited(const MetricFamily& family, std::string& out) {
  pb::MetricFamily mf = toProto(family);
  appendVarint(out, mf.ByteSizeLong());
  mf.AppendToString(&out);
}

void encodeProtoText(const MetricFamily& family, std::string& out) {
  printText(family, out, false);
}

void encodeProtoCompactText(const MetricFamily& family, std::string& out) {
  printText(family, out, true);
  out += '\n';
}

}  // namespace prom
