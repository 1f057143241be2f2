#include "prom/text_format.h"

#include <cstring>

#include "prom/consistency.h"
#include "prom/format_float.h"

namespace prom {
namespace {

// Output that collects everything in a string.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  void put(std::string_view text) { s_.append(text); }
  void put(char c) { s_.push_back(c); }
  bool failed() const noexcept { return false; }
  void finish() {}

 private:
  std::string& s_;
};

// Output that assembles a family in a fixed buffer and hands each full buffer, and the rest at
// the end, to the sink; after a failed piece everything else is dropped.
class ChunkOut {
 public:
  explicit ChunkOut(const TextSink& sink) : sink_(sink) {}
  void put(std::string_view text) {
    while (!text.empty()) {
      const std::size_t n = std::min(text.size(), textBufferSize - used_);
      std::memcpy(buf_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
      if (used_ == textBufferSize) flush();
    }
  }
  void put(char c) {
    buf_[used_++] = c;
    if (used_ == textBufferSize) flush();
  }
  bool failed() const noexcept { return failed_; }
  void finish() {
    if (used_ > 0) flush();
  }

 private:
  void flush() {
    if (!failed_ && !sink_(std::string_view(buf_, used_))) failed_ = true;
    used_ = 0;
  }

  const TextSink& sink_;
  char buf_[textBufferSize];
  std::size_t used_ = 0;
  bool failed_ = false;
};

template <class Out>
void putHelp(Out& out, std::string_view help) {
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

template <class Out>
void putLabelValue(Out& out, std::string_view v) {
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

template <class Out>
void putNumber(Out& out, double v) {
  char buf[maxFloatText];
  out.put(std::string_view(buf, formatFloat(v, buf)));
}

// One sample line; `quantile` adds that label after the others.
template <class Out>
void putSample(Out& out, std::string_view name, std::string_view suffix, const Metric& m,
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

template <class Out>
void render(const MetricFamily& f, Out& out) {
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
    if (out.failed()) break;
    if (f.type == MetricType::summary) {
      for (const auto& q : m.quantiles) putSample(out, f.name, "", m, &q.quantile, q.value);
      putSample(out, f.name, "_sum", m, nullptr, m.sampleSum);
      putSample(out, f.name, "_count", m, nullptr, static_cast<double>(m.sampleCount));
    } else {
      putSample(out, f.name, "", m, nullptr, m.value);
    }
  }
  out.finish();
}

}  // namespace

void encodeText(const MetricFamily& family, std::string& out) {
  StringOut o(out);
  render(family, o);
}

bool encodeText(const MetricFamily& family, const TextSink& sink) {
  ChunkOut o(sink);
  render(family, o);
  return !o.failed();
}

}  // namespace prom
