#include "prom/exposition/protobuf_format.h"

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

// The writers below fill space sized beforehand and return the end of what they wrote.
char* putVarint(char* p, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

char* putDouble(char* p, char tag, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  *p++ = tag;
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));  // little-endian
  return p;
}

char* putString(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = putVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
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

char* putMetric(char* p, MetricType type, const Metric& m) {
  for (const LabelPair& l : m.labels) {
    *p++ = metricLabel;
    p = putVarint(p, labelSize(l));
    p = putString(p, labelName, l.name);
    p = putString(p, labelValue, l.value);
  }
  *p++ = valueTag(type);
  p = putVarint(p, valueSize(type, m));
  if (type != MetricType::summary && type != MetricType::histogram) {
    return putDouble(p, valueField, m.value);
  }
  // Count and sum are always set, zero or not; a histogram has no buckets to add.
  *p++ = sampleCountField;
  p = putVarint(p, m.sampleCount);
  p = putDouble(p, sampleSumField, m.sampleSum);
  if (type == MetricType::summary) {
    for (const Quantile& q : m.quantiles) {
      *p++ = quantileField;
      *p++ = static_cast<char>(quantileSize);
      p = putDouble(p, quantileQuantile, q.quantile);
      p = putDouble(p, quantileValue, q.value);
    }
  }
  return p;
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
  static bool plain(unsigned char c) {
    return c >= 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '\\';
  }
  void appendEscaped(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t run = i;
      while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
      out_.append(s.data() + i, run - i);
      if (run == s.size()) break;
      const auto c = static_cast<unsigned char>(s[run]);
      i = run + 1;
      switch (c) {
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '"':
        case '\'':
        case '\\': {
          const char escaped[2] = {'\\', static_cast<char>(c)};
          out_.append(escaped, 2);
          break;
        }
        default: {
          const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                                 static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
          out_.append(octal, sizeof octal);
        }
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

std::string_view enumName(MetricType t) {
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

void printText(const MetricFamily& family, std::string& out, bool singleLine) {
  TextWriter w(out, singleLine);
  w.string("name", family.name);
  w.string("help", family.help);
  w.word("type", enumName(family.type));
  const bool sampled = family.type == MetricType::summary || family.type == MetricType::histogram;
  for (const Metric& m : family.metrics) {
    w.open("metric");
    for (const LabelPair& l : m.labels) {
      w.open("label");
      w.string("name", l.name);
      w.string("value", l.value);
      w.close();
    }
    w.open(prom::typeName(family.type));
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
  // Sizes first (sums over string lengths), then every byte written once in place.
  std::size_t size = delimitedSize(family.name.size()) + delimitedSize(family.help.size()) + 2;
  for (const Metric& m : family.metrics) size += delimitedSize(metricSize(family.type, m));
  const std::size_t at = out.size();
  out.resize(at + varintSize(size) + size);
  char* p = putVarint(out.data() + at, size);
  p = putString(p, familyName, family.name);
  p = putString(p, familyHelp, family.help);
  *p++ = familyType;
  *p++ = wireType(family.type);
  for (const Metric& m : family.metrics) {
    *p++ = familyMetric;
    p = putVarint(p, metricSize(family.type, m));
    p = putMetric(p, family.type, m);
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
