#include "prom/exposition/encoding_cache.h"

#include <cassert>

#include "prom/exposition/protobuf_format.h"
#include "prom/exposition/text_format.h"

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

EncodingCache::Writer::Writer(EncodingCache& cache, Format format, std::size_t families)
    : lock_(cache.mu_),
      kept_(cache.byFormat_[static_cast<std::size_t>(format)]),
      format_(format),
      families_(families) {
  // Entries must not move while the bytes handed out point into them.
  kept_.entries.reserve(families);
}

EncodingCache::Writer::Encoded EncodingCache::Writer::encode(const MetricFamily& f) {
  // Past the families announced, a new entry could move those whose bytes were handed out.
  assert(next_ < families_);
  std::vector<Entry>& entries = kept_.entries;
  const std::size_t at = next_++;
  if (at == entries.size()) entries.emplace_back();
  Entry& e = entries[at];
  if (e.stamp.sameAs(f.stamp)) return {e.text(), true};
  // A source's name, help text and type never change, so of a family from the source encoded
  // here last time, the head lines of the text format stay: most changes are of values alone.
  const bool sameSource = e.stamp.source != nullptr && e.stamp.source == f.stamp.source;
  if (e.shared) {
    // A body may still be sending the shared bytes: they stay with it, and these are new ones,
    // given room for as many.
    e.bytes.reserve(e.shared->size());
    if (format_ == Format::text && sameSource) e.bytes.assign(*e.shared, 0, e.headSize);
    e.shared.reset();
  }
  if (format_ == Format::text && sameSource) {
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
  e.stamp.version = f.stamp.version;
  if (!sameSource) e.stamp.source = f.stamp.source;
  // A tail made of these bytes no longer holds.
  if (at >= kept_.tailFirst) kept_.tailFirst = SIZE_MAX;
  return {e.bytes, false};
}

std::shared_ptr<const std::string> EncodingCache::Writer::shareLast() {
  assert(next_ > 0);
  Entry& e = kept_.entries[next_ - 1];
  if (!e.shared) e.shared = std::make_shared<const std::string>(std::move(e.bytes));
  e.bytes.clear();  // a moved-from string is valid but unspecified
  return e.shared;
}

const DeflatedTail* EncodingCache::Writer::tail(std::size_t first, std::size_t count) const {
  assert(first <= count && count == next_);
  if (kept_.tailFirst != first || kept_.tailCount != count) return nullptr;
  return &kept_.tail;
}

const DeflatedTail* EncodingCache::Writer::makeTail(std::size_t first, std::size_t count,
                                                    std::string_view text) {
  assert(first <= count && count == next_);
  kept_.tailFirst = SIZE_MAX;
  if (!kept_.tail.assign(text).ok()) return nullptr;
  kept_.tailFirst = first;
  kept_.tailCount = count;
  return &kept_.tail;
}

}  // namespace prom
