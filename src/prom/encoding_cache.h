#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "prom/family.h"
#include "prom/negotiation.h"

namespace prom {

// Appends one family in the given format.
void encodeFamily(Format format, const MetricFamily& f, std::string& out);

// The encoded families of the last scrape, per format, each with a copy of what it was encoded
// from. Between two polls the service families, most of a body, are what they were: their bytes
// are copied instead of written anew. A family is taken from the cache only when it is the same
// as then in every part the encodings show (name, help, type, the very same label sets, the
// values bit for bit), so the bytes never differ from encoding it.
class EncodingCache {
 public:
  // Starts a body: the families then come in the order they are written. Holds the cache until
  // the writer ends; a writer on another thread meanwhile encodes without it.
  class Writer {
   public:
    Writer(EncodingCache& cache, Format format);
    // Appends the next family to out.
    void append(const MetricFamily& f, std::string& out);

   private:
    struct Entry {
      MetricFamily source;
      std::string bytes;
      std::size_t headSize = 0;  // text only: the bytes of the HELP and TYPE lines, never 0
    };
    std::unique_lock<std::mutex> lock_;
    Format format_;
    std::vector<Entry>* entries_ = nullptr;  // when the lock is held
    std::size_t next_ = 0;
    friend class EncodingCache;
  };

 private:
  std::mutex mu_;
  std::array<std::vector<Writer::Entry>, 4> byFormat_;  // guarded by mu_
};

}  // namespace prom
