#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "prom/exposition/gzip.h"
#include "prom/exposition/negotiation.h"
#include "prom/family.h"

namespace prom {

// Appends one family in the given format.
void encodeFamily(Format format, const MetricFamily& f, std::string& out);

// The encoded families of the last scrape, per format, each with the stamp of the family it was
// encoded from. Between two polls the service families, most of a body, are what they were:
// their bytes are copied instead of written anew. A family is taken from the cache by its stamp
// alone (the same source at the same version); a family without a stamp is encoded afresh.
class EncodingCache {
  // One family's bytes in the last body of a format.
  struct Entry {
    Stamp stamp;  // of the family the bytes were encoded from
    std::string bytes;
    std::size_t headSize = 0;  // text only: the bytes of the HELP and TYPE lines
    // The bytes once a body shares them (`bytes` is then empty): they stay as they are for as
    // long as any body holds them, and encoding the family anew starts a new text.
    std::shared_ptr<const std::string> shared;

    std::string_view text() const { return shared ? std::string_view(*shared) : bytes; }
  };
  // Per format: the families of its last body, and the gzip tail made of the last of them.
  struct Kept {
    std::vector<Entry> entries;
    std::size_t tailFirst = SIZE_MAX;  // none
    std::size_t tailCount = 0;
    DeflatedTail tail;
  };

 public:
  // Starts a body: the families then come in the order they are written. Holds the cache until
  // the writer ends, so a writer on another thread waits for it.
  // REQUIRES: no other writer of this cache alive on this thread (the lock is not recursive).
  class Writer {
   public:
    // For a body of `families` families.
    Writer(EncodingCache& cache, Format format, std::size_t families);

    // The next family's bytes, valid while the writer lives, and whether they are those of the
    // last body at this place.
    struct Encoded {
      std::string_view bytes;
      bool unchanged;
    };
    Encoded encode(const MetricFamily& f);
    // Appends the next family's bytes to out.
    void append(const MetricFamily& f, std::string& out) { out += encode(f).bytes; }
    // The bytes the last encode() gave, shared: a body may hold them, unchanged, past the
    // writer's end and while later writers encode that family anew. Costs the first call for
    // those bytes an allocation, not a copy.
    std::shared_ptr<const std::string> shareLast();

    // The gzip tail kept for the families from `first` to the end of a body of `count`, if one
    // was made from their bytes as they are; else one made now from `text`, their bytes joined.
    // Null when compressing fails. Only once the families up to `count` are encoded.
    const DeflatedTail* tail(std::size_t first, std::size_t count) const;
    const DeflatedTail* makeTail(std::size_t first, std::size_t count, std::string_view text);

   private:
    base::MutexLock lock_;
    Kept& kept_;  // of the format, held by lock_
    const Format format_;
    [[maybe_unused]] const std::size_t families_;  // read by assertions
    std::size_t next_ = 0;
  };

 private:
  base::Mutex mu_;
  std::array<Kept, 4> byFormat_ GUARDED_BY(mu_);
};

}  // namespace prom
