#include "prom/exposition/text_format.h"

#include "prom/exposition/format_float.h"

namespace prom {
namespace {

// Appends text with a backslash before a backslash, a line feed as a backslash and "n" and, when
// `quote`, a backslash before a double quote; the runs between them go out whole.
void putEscaped(std::string& out, std::string_view text, bool quote) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out += text.substr(run, i - run);
    out += '\\';
    out += (c == '\n' ? 'n' : c);
    run = i + 1;
  }
  out += text.substr(run);
}

void putHelp(std::string& out, std::string_view help) { putEscaped(out, help, false); }
void putLabelValue(std::string& out, std::string_view v) { putEscaped(out, v, true); }

void putNumber(std::string& out, double v) {
  char buf[maxFloatText];
  out += std::string_view(buf, formatFloat(v, buf));
}

// One sample line; `quantile` adds that label after the others.
void putSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
               const double* quantile, double value) {
  out += name;
  out += suffix;
  if (!m.labels.empty() || quantile) {
    out += '{';
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      putLabelValue(out, l.value);
      out += '"';
    }
    if (quantile) {
      if (!first) out += ',';
      out += "quantile=\"";
      putNumber(out, *quantile);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  putNumber(out, value);
  out += '\n';
}

}  // namespace

void encodeTextHead(const MetricFamily& f, std::string& out) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  putHelp(out, f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += typeName(f.type);
  out += '\n';
}

void encodeTextSamples(const MetricFamily& f, std::string& out) {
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

void encodeText(const MetricFamily& f, std::string& out) {
  encodeTextHead(f, out);
  encodeTextSamples(f, out);
}

}  // namespace prom
