/*
 * Builds a scrape body family by family, reusing the bytes kept for the same place in an earlier
 * body of that format. A Writer tries for the lock once; without it, append encodes straight into
 * the output and the tail calls return null. With it, each encode compares the family with the
 * copy kept at the next place, returns the kept bytes on a match, and otherwise rewrites them and
 * drops a compressed tail reaching that place.
 */
#include "prom/encoding_cache.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "prom/protobuf_format.h"
#include "prom/text_format.h"

namespace prom {

void encodeFamily(Format format, const MetricFamily& f, std::string& out) {
  switch (format) {
    case Format::delimited:
      encodeDelimited(f, out);
      return;
    case Format::protoText:
      encodeProtoText(f, out);
      return;
    case Format::protoCompactText:
      encodeProtoCompactText(f, out);
      return;
    case Format::text:
      encodeText(f, out);
      return;
  }
}

namespace {

// Bit for bit: NaN is NaN, and -0 is not 0 (the encodings tell them apart).
bool sameValue(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameSeries(const Metric& a, const Metric& b) noexcept {
  return a.labels.sameAs(b.labels) && sameValue(a.value, b.value) &&
         a.sampleCount == b.sampleCount && sameValue(a.sampleSum, b.sampleSum) &&
         std::equal(a.quantiles.begin(), a.quantiles.end(), b.quantiles.begin(), b.quantiles.end(),
                    [](const Quantile& x, const Quantile& y) {
                      return sameValue(x.quantile, y.quantile) && sameValue(x.value, y.value);
                    });
}

// What the head lines of the text format show.
bool sameHead(const MetricFamily& a, const MetricFamily& b) noexcept {
  // Two null pointers prove nothing, so families without a fixed head are compared by their
  // fields.
  if (a.fixedHead != nullptr && a.fixedHead == b.fixedHead) return true;
  return a.type == b.type && a.name == b.name && a.help == b.help;
}

bool sameFamily(const MetricFamily& a, const MetricFamily& b) noexcept {
  if (a.stamp.sameAs(b.stamp)) return true;
  return sameHead(a, b) && std::equal(a.metrics.begin(), a.metrics.end(), b.metrics.begin(),
                                      b.metrics.end(), sameSeries);
}

}  // namespace

EncodingCache::Writer::Writer(EncodingCache& cache, Format format, std::size_t families)
    : lock_(cache.mu_, std::try_to_lock), format_(format) {
  if (!lock_.owns_lock()) return;
  kept_ = &cache.byFormat_[static_cast<std::size_t>(format)];
  // Entries must not move while the bytes handed out point into them.
  kept_->entries.reserve(families);
}

// Requires cached(), as kept_ is used unchecked.
EncodingCache::Writer::Encoded EncodingCache::Writer::encode(const MetricFamily& f) {
  std::vector<Entry>& entries = kept_->entries;
  const std::size_t at = next_++;
  // A shorter body removes no entries: after bodies of 3 and then 2 families, place 2 still holds
  // the first body's family.
  if (at == entries.size()) entries.emplace_back();
  Entry& e = entries[at];
  if (sameFamily(e.source, f)) return {e.bytes, true};
  // Most changes are of values alone; in the text format the head lines then stay.
  if (format_ == Format::text && e.headSize > 0 && sameHead(e.source, f)) {
    e.bytes.resize(e.headSize);
  } else {
    e.bytes.clear();
    if (format_ == Format::text) {
      encodeTextHead(f, e.bytes);
      e.headSize = e.bytes.size();
    } else {
      encodeFamily(format_, f, e.bytes);
    }
  }
  if (format_ == Format::text) encodeTextSamples(f, e.bytes);
  // Replaced last, since the comparisons above need the family the old bytes came from.
  e.source = f;
  // A tail made of these bytes no longer holds.
  if (at >= kept_->tailFirst) kept_->tailFirst = SIZE_MAX;
  return {e.bytes, false};
}

void EncodingCache::Writer::append(const MetricFamily& f, std::string& out) {
  if (kept_ == nullptr) {
    encodeFamily(format_, f, out);
    return;
  }
  // Copied at once, so a later entry that makes the vector grow does no harm here, even with no
  // room reserved.
  out += encode(f).bytes;
}

// Ask only after encoding the body's families, since encode is what drops an outdated tail. With a
// tail from 2 of 5, a change at place 1 keeps it and one at place 3 drops it.
const DeflatedTail* EncodingCache::Writer::tail(std::size_t first, std::size_t count) {
  if (kept_ == nullptr || kept_->tailFirst != first || kept_->tailCount != count) return nullptr;
  return &kept_->tail;
}

const DeflatedTail* EncodingCache::Writer::makeTail(std::size_t first, std::size_t count,
                                                    std::string_view text) {
  if (kept_ == nullptr) return nullptr;
  // Marked as none first, so that a failed assign leaves no tail to be found under the old range.
  kept_->tailFirst = SIZE_MAX;
  if (!kept_->tail.assign(text).ok()) return nullptr;
  kept_->tailFirst = first;
  kept_->tailCount = count;
  return &kept_->tail;
}

}  // namespace prom
