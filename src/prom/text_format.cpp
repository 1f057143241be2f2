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

// Appends text with a backslash before a backslash, a line feed as a backslash and "n" and, when
// `quote`, a backslash before a double quote; the runs between them go out whole.
void putEscaped(StringOut& out, std::string_view text, bool quote) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.put(text.substr(run, i - run));
    out.put('\\');
    out.put(c == '\n' ? 'n' : c);
    run = i + 1;
  }
  out.put(text.substr(run));
}

void putHelp(StringOut& out, std::string_view help) { putEscaped(out, help, false); }
void putLabelValue(StringOut& out, std::string_view v) { putEscaped(out, v, true); }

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
