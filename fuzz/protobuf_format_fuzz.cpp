// Fuzzes the hand-written protocol-buffer encodings: families built from the input bytes must
// come out byte for byte as the protocol-buffer library writes and prints them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "prom/exposition/protobuf_format.h"
#include "prom/exposition/protobuf_oracle_for_tests.h"

namespace {

// Reads the input front to back; past its end every read yields zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  // Short strings, mostly of the bytes that need escaping or are not ASCII.
  std::string text() {
    const std::size_t n = byte() % 24;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }

  // Either one of the values where number forms go wrong, or any 64-bit pattern.
  double number() {
    static const double special[] = {0,
                                     -0.0,
                                     1,
                                     -1,
                                     0.1,
                                     1.0 / 3,
                                     5e-324,
                                     1e21,
                                     18446744073709551616.0,
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::min(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    const std::uint8_t pick = byte();
    if (pick < std::size(special)) return special[pick];
    const std::uint64_t bits = raw();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  std::uint64_t count() { return byte() & 1 ? raw() : byte(); }

 private:
  std::uint64_t raw() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

prom::MetricFamily family(Input& in) {
  prom::MetricFamily f;
  f.type = static_cast<prom::MetricType>(in.byte() % 5);
  f.name = in.text();
  f.help = in.text();
  // Now and then a help long enough for a length of several varint bytes.
  if (f.help.size() == 23) f.help.append(std::size_t{in.byte()} << 8, 'h');
  const int series = in.byte() % 6;
  for (int i = 0; i < series && !in.empty(); ++i) {
    prom::Metric m;
    std::vector<std::string> texts(2 * (in.byte() % 4));
    for (auto& t : texts) t = in.text();
    std::vector<prom::LabelPair> labels;
    for (std::size_t i = 0; i < texts.size(); i += 2) labels.push_back({texts[i], texts[i + 1]});
    m.labels = labels;
    m.value = in.number();
    if (f.type == prom::MetricType::summary || f.type == prom::MetricType::histogram) {
      m.sampleCount = in.count();
      m.sampleSum = in.number();
    }
    if (f.type == prom::MetricType::summary) {
      m.quantiles.resize(in.byte() % 4);
      for (auto& q : m.quantiles) q = {in.number(), in.number()};
    }
    f.metrics.push_back(std::move(m));
  }
  return f;
}

void expectSame(const char* encoding, const std::string& ours, const std::string& library) {
  if (ours == library) return;
  std::fprintf(stderr, "%s differs:\nours:    %s\nlibrary: %s\n", encoding, ours.c_str(),
               library.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  do {
    const prom::MetricFamily f = family(in);
    std::string out = "x";  // the encoders append to what is there
    prom::encodeDelimited(f, out);
    expectSame("delimited", out.substr(1), prom::oracle::delimited(f));
    out.clear();
    prom::encodeProtoText(f, out);
    expectSame("text", out, prom::oracle::text(f, false));
    out.clear();
    prom::encodeProtoCompactText(f, out);
    expectSame("compact-text", out, prom::oracle::text(f, true));
  } while (!in.empty());
  return 0;
}
