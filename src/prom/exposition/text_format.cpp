#include "prom/exposition/text_format.h"

#include "base/put_text.h"
#include "prom/exposition/format_float.h"

namespace prom {
namespace {

// Writes text at `at`, which has room for twice its size, with a backslash before a backslash, a
// line feed as a backslash and "n" and, when `quote`, a backslash before a double quote; the runs
// between them go out whole. Returns the end.
char* putEscaped(char* at, std::string_view text, bool quote) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    at = base::putText(at, text.substr(run, i - run));
    *at++ = '\\';
    *at++ = (c == '\n' ? 'n' : c);
    run = i + 1;
  }
  return base::putText(at, text.substr(run));
}

// One sample line; `quantile` adds that label after the others. Written in place into room for
// the longest it can be, then cut to its length: the lines of the families that change are
// written at every scrape, and one check of the room per line costs less than one per append.
void putSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
               const double* quantile, double value) {
  constexpr std::string_view kQuantile = "quantile=\"";
  // "{", "}", " " and "\n"; a label "," and "=\"\"" around its name and value, escaped.
  std::size_t room = name.size() + suffix.size() + 4 + maxFloatText;
  for (const auto& l : m.labels) room += 4 + l.name.size() + 2 * l.value.size();
  if (quantile) room += 1 + kQuantile.size() + maxFloatText + 1;

  const std::size_t start = out.size();
  out.resize(start + room);
  char* at = base::putText(out.data() + start, name);
  at = base::putText(at, suffix);
  if (!m.labels.empty() || quantile) {
    *at++ = '{';
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) *at++ = ',';
      first = false;
      at = base::putText(at, l.name);
      at = base::putText(at, "=\"");
      at = putEscaped(at, l.value, true);
      *at++ = '"';
    }
    if (quantile) {
      if (!first) *at++ = ',';
      at = base::putText(at, kQuantile);
      at += formatFloat(*quantile, at);
      *at++ = '"';
    }
    *at++ = '}';
  }
  *at++ = ' ';
  at += formatFloat(value, at);
  *at++ = '\n';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace

void encodeTextHead(const MetricFamily& f, std::string& out) {
  const std::string_view type = typeName(f.type);
  const std::size_t start = out.size();
  out.resize(start + 2 * f.name.size() + 2 * f.help.size() + type.size() + 18);
  char* at = base::putText(out.data() + start, "# HELP ");
  at = base::putText(at, f.name);
  *at++ = ' ';
  at = putEscaped(at, f.help, false);
  at = base::putText(at, "\n# TYPE ");
  at = base::putText(at, f.name);
  *at++ = ' ';
  at = base::putText(at, type);
  *at++ = '\n';
  out.resize(static_cast<std::size_t>(at - out.data()));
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
