#include "prom/protobuf_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace prom {
namespace {

// Written by hand for the one fixed schema (metrics.proto) so that the binary carries no
// protocol-buffer library; the tests hold every byte against that library.

// ---- Wire form ----

// Tags: field number << 3 | wire type (0 varint, 1 fixed64, 2 length-delimited).
constexpr char familyName = 0x0a, familyHelp = 0x12, familyType = 0x18, familyMetric = 0x22;
constexpr char metricLabel = 0x0a, metricGauge = 0x12, metricCounter = 0x1a, metricSummary = 0x22,
               metricUntyped = 0x2a, metricHistogram = 0x3a;
constexpr char labelName = 0x0a, labelValue = 0x12;
// Gauge, Counter and Untyped value; Summary and Histogram count and sum; Summary quantile;
// Quantile quantile and value.
constexpr char valueField = 0x09;
constexpr char sampleCountField = 0x08, sampleSumField = 0x11, quantileField = 0x1a;
constexpr char quantileQuantile = 0x09, quantileValue = 0x11;

// Bytes of a double field with its tag, and of a Quantile (two of them).
constexpr std::size_t doubleField = 9;
constexpr std::size_t quantileSize = 2 * doubleField;

// The enum numbers of io.prometheus.client.MetricType.
char wireType(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return 0;
    case MetricType::gauge:
      return 1;
    case MetricType::summary:
      return 2;
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return 4;
  }
  return 3;
}

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A length-delimited field of `len` bytes with its one-byte tag.
std::size_t delimitedSize(std::size_t len) { return 1 + varintSize(len) + len; }

void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void appendDouble(std::string& out, char tag, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char b[doubleField];
  b[0] = tag;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (8 * i));  // little-endian
  out.append(b, sizeof b);
}

void appendString(std::string& out, char tag, std::string_view s) {
  out.push_back(tag);
  appendVarint(out, s.size());
  out.append(s);
}

std::size_t labelSize(const LabelPair& l) {
  return delimitedSize(l.name.size()) + delimitedSize(l.value.size());
}

// The body of the Gauge, Counter, Untyped, Summary or Histogram message of one series.
std::size_t valueSize(MetricType type, const Metric& m) {
  switch (type) {
    case MetricType::counter:
    case MetricType::gauge:
    case MetricType::untyped:
      break;
    case MetricType::summary:
      return 1 + varintSize(m.sampleCount) + doubleField +
             m.quantiles.size() * delimitedSize(quantileSize);
    case MetricType::histogram:
      return 1 + varintSize(m.sampleCount) + doubleField;
  }
  return doubleField;
}

std::size_t metricSize(MetricType type, const Metric& m) {
  std::size_t n = delimitedSize(valueSize(type, m));
  for (const LabelPair& l : m.labels) n += delimitedSize(labelSize(l));
  return n;
}

char valueTag(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return metricCounter;
    case MetricType::gauge:
      return metricGauge;
    case MetricType::summary:
      return metricSummary;
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return metricHistogram;
  }
  return metricUntyped;
}

void appendMetric(std::string& out, MetricType type, const Metric& m) {
  for (const LabelPair& l : m.labels) {
    out.push_back(metricLabel);
    appendVarint(out, labelSize(l));
    appendString(out, labelName, l.name);
    appendString(out, labelValue, l.value);
  }
  out.push_back(valueTag(type));
  appendVarint(out, valueSize(type, m));
  if (type == MetricType::summary || type == MetricType::histogram) {
    // Count and sum are always set, zero or not; a histogram has no buckets to add.
    out.push_back(sampleCountField);
    appendVarint(out, m.sampleCount);
    appendDouble(out, sampleSumField, m.sampleSum);
    if (type == MetricType::summary) {
      for (const Quantile& q : m.quantiles) {
        out.push_back(quantileField);
        out.push_back(static_cast<char>(quantileSize));
        appendDouble(out, quantileQuantile, q.quantile);
        appendDouble(out, quantileValue, q.value);
      }
    }
  } else {
    appendDouble(out, valueField, m.value);
  }
}

// ---- Text form ----

// The library's text printer: one field a line indented two spaces a level, or all on one line
// with every field and brace followed by a space.
class TextWriter {
 public:
  TextWriter(std::string& out, bool singleLine) : out_(out), singleLine_(singleLine) {}

  void open(std::string_view name) {
    indent();
    out_ += name;
    out_ += singleLine_ ? " { " : " {\n";
    ++depth_;
  }
  void close() {
    --depth_;
    indent();
    out_ += singleLine_ ? "} " : "}\n";
  }
  void string(std::string_view name, std::string_view value) {
    start(name);
    out_ += '"';
    appendEscaped(value);
    out_ += '"';
    end();
  }
  void number(std::string_view name, double v) {
    start(name);
    appendDouble(v);
    end();
  }
  void number(std::string_view name, std::uint64_t v) {
    start(name);
    char buf[20];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    end();
  }
  void word(std::string_view name, std::string_view value) {
    start(name);
    out_ += value;
    end();
  }

 private:
  void indent() {
    if (!singleLine_) out_.append(2 * depth_, ' ');
  }
  void start(std::string_view name) {
    indent();
    out_ += name;
    out_ += ": ";
  }
  void end() { out_ += singleLine_ ? ' ' : '\n'; }

  // C escapes for the printable specials, three-digit octal for other control bytes and DEL;
  // bytes above 0x7f go out as they are, valid UTF-8 or not.
  void appendEscaped(std::string_view s) {
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '\n':
          out_ += "\\n";
          continue;
        case '\r':
          out_ += "\\r";
          continue;
        case '\t':
          out_ += "\\t";
          continue;
        case '"':
          out_ += "\\\"";
          continue;
        case '\'':
          out_ += "\\'";
          continue;
        case '\\':
          out_ += "\\\\";
          continue;
        default:
          break;
      }
      if (u < 0x20 || u == 0x7f) {
        const char octal[4] = {'\\', static_cast<char>('0' + (u >> 6)),
                               static_cast<char>('0' + ((u >> 3) & 7)),
                               static_cast<char>('0' + (u & 7))};
        out_.append(octal, sizeof octal);
      } else {
        out_ += c;
      }
    }
  }

  // "%.15g" when that reads back to the same double, else "%.17g"; "nan", "inf", "-inf".
  void appendDouble(double v) {
    if (std::isnan(v)) {
      out_ += "nan";
      return;
    }
    if (std::isinf(v)) {
      out_ += v > 0 ? "inf" : "-inf";
      return;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    double back = 0;
    std::from_chars(buf, res.ptr, back);
    if (back != v) res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out_.append(buf, res.ptr);
  }

  std::string& out_;
  const bool singleLine_;
  std::size_t depth_ = 0;
};

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "COUNTER";
    case MetricType::gauge:
      return "GAUGE";
    case MetricType::summary:
      return "SUMMARY";
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return "HISTOGRAM";
  }
  return "UNTYPED";
}

std::string_view valueName(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::summary:
      return "summary";
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

void printText(const MetricFamily& family, std::string& out, bool singleLine) {
  TextWriter w(out, singleLine);
  w.string("name", family.name);
  w.string("help", family.help);
  w.word("type", typeName(family.type));
  const bool sampled = family.type == MetricType::summary || family.type == MetricType::histogram;
  for (const Metric& m : family.metrics) {
    w.open("metric");
    for (const LabelPair& l : m.labels) {
      w.open("label");
      w.string("name", l.name);
      w.string("value", l.value);
      w.close();
    }
    w.open(valueName(family.type));
    if (sampled) {
      w.number("sample_count", m.sampleCount);
      w.number("sample_sum", m.sampleSum);
      if (family.type == MetricType::summary) {
        for (const Quantile& q : m.quantiles) {
          w.open("quantile");
          w.number("quantile", q.quantile);
          w.number("value", q.value);
          w.close();
        }
      }
    } else {
      w.number("value", m.value);
    }
    w.close();
    w.close();
  }
}

}  // namespace

void encodeDelimited(const MetricFamily& family, std::string& out) {
  std::size_t size = delimitedSize(family.name.size()) + delimitedSize(family.help.size()) + 2;
  for (const Metric& m : family.metrics) size += delimitedSize(metricSize(family.type, m));
  appendVarint(out, size);
  appendString(out, familyName, family.name);
  appendString(out, familyHelp, family.help);
  out.push_back(familyType);
  out.push_back(wireType(family.type));
  for (const Metric& m : family.metrics) {
    out.push_back(familyMetric);
    appendVarint(out, metricSize(family.type, m));
    appendMetric(out, family.type, m);
  }
}

void encodeProtoText(const MetricFamily& family, std::string& out) {
  printText(family, out, false);
}

void encodeProtoCompactText(const MetricFamily& family, std::string& out) {
  printText(family, out, true);
  out += '\n';
}

}  // namespace prom
