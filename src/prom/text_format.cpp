#include "prom/text_format.h"

#include "prom/consistency.h"
#include "prom/format_float.h"

namespace prom {
namespace {

// Appends to the body; the answer is sent whole, so there is nothing to hand on midway.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  void put(std::string_view text) { s_.append(text); }
  void put(char c) { s_.push_back(c); }

 private:
  std::string& s_;
};

void putHelp(StringOut& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.put("\\\\");
    } else if (c == '\n') {
      out.put("\\n");
    } else {
      out.put(c);
    }
  }
}

void putLabelValue(StringOut& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out.put("\\\\");
    } else if (c == '\n') {
      out.put("\\n");
    } else if (c == '"') {
      out.put("\\\"");
    } else {
      out.put(c);
    }
  }
}

void putNumber(StringOut& out, double v) {
  char buf[maxFloatText];
  out.put(std::string_view(buf, formatFloat(v, buf)));
}

// One sample line; `quantile` adds that label after the others.
void putSample(StringOut& out, std::string_view name, std::string_view suffix, const Metric& m,
               const double* quantile, double value) {
  out.put(name);
  out.put(suffix);
  if (!m.labels.empty() || quantile) {
    out.put('{');
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out.put(',');
      first = false;
      out.put(l.name);
      out.put("=\"");
      putLabelValue(out, l.value);
      out.put('"');
    }
    if (quantile) {
      if (!first) out.put(',');
      out.put("quantile=\"");
      putNumber(out, *quantile);
      out.put('"');
    }
    out.put('}');
  }
  out.put(' ');
  putNumber(out, value);
  out.put('\n');
}

void render(const MetricFamily& f, StringOut& out) {
  out.put("# HELP ");
  out.put(f.name);
  out.put(' ');
  putHelp(out, f.help);
  out.put("\n# TYPE ");
  out.put(f.name);
  out.put(' ');
  out.put(typeName(f.type));
  out.put('\n');
  for (const auto& m : f.metrics) {
    if (f.type == MetricType::summary) {
      for (const auto& q : m.quantiles) putSample(out, f.name, "", m, &q.quantile, q.value);
      putSample(out, f.name, "_sum", m, nullptr, m.sampleSum);
      putSample(out, f.name, "_count", m, nullptr, static_cast<double>(m.sampleCount));
    } else {
      putSample(out, f.name, "", m, nullptr, m.value);
    }
  }
}

}  // namespace

void encodeText(const MetricFamily& family, std::string& out) {
  StringOut o(out);
  render(family, o);
}

}  // namespace prom
