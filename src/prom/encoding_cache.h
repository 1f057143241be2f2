#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "prom/family.h"
#include "prom/gzip.h"
#include "prom/negotiation.h"

namespace prom {

// Appends one family in the given format.
void encodeFamily(Format format, const MetricFamily& f, std::string& out);

// The encoded families of the last scrape, per format, each with the stamp of the family it was
// encoded from. Between two polls the service families, most of a body, are what they were:
// their bytes are copied instead of written anew. A family is taken from the cache by its stamp
// alone (the same source at the same version); a family without a stamp is encoded afresh.
class EncodingCache {
 public:
  // Starts a body: the families then come in the order they are written. Holds the cache until
  // the writer ends; a writer on another thread meanwhile encodes without it.
  class Writer {
   public:
    // For a body of up to `families` families.
    Writer(EncodingCache& cache, Format format, std::size_t families = 0);
    // Appends the next family to out.
    void append(const MetricFamily& f, std::string& out);

    // With the cache held (else append alone serves): the next family's bytes, valid while the
    // writer lives, and whether they are those of the last body at this place.
    bool cached() const noexcept { return kept_ != nullptr; }
    struct Encoded {
      std::string_view bytes;
      bool unchanged;
    };
    Encoded encode(const MetricFamily& f);

    // The gzip tail kept for the families from `first` to the end of a body of `count`, if one
    // was made from their bytes as they are; else one made now from `text`, their bytes joined.
    // Null when the cache is not held or compressing fails.
    const DeflatedTail* tail(std::size_t first, std::size_t count);
    const DeflatedTail* makeTail(std::size_t first, std::size_t count, std::string_view text);

   private:
    struct Entry {
      Stamp stamp;  // of the family the bytes were encoded from
      std::string bytes;
      std::size_t headSize = 0;  // text only: the bytes of the HELP and TYPE lines
    };
    struct Kept;
    std::unique_lock<std::mutex> lock_;
    Format format_;
    Kept* kept_ = nullptr;  // when the lock is held
    std::size_t next_ = 0;
    friend class EncodingCache;
  };

 private:
  // Per format: the families of its last body, and the gzip tail made of the last of them.
  struct Writer::Kept {
    std::vector<Entry> entries;
    std::size_t tailFirst = SIZE_MAX;  // none
    std::size_t tailCount = 0;
    DeflatedTail tail;
  };
  std::mutex mu_;
  std::array<Writer::Kept, 4> byFormat_;  // guarded by mu_
};

}  // namespace prom
