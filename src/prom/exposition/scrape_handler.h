#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "prom/counter.h"
#include "prom/exposition/encoding_cache.h"
#include "prom/gauge.h"
#include "prom/registry.h"

namespace prom {

// What the handler reads of a request.
struct ScrapeRequest {
  bool head = false;                               // answer without a body
  std::optional<std::string_view> accept{};        // the first Accept line, if any
  std::vector<std::string_view> acceptEncoding{};  // every Accept-Encoding line, in order
};

// One scrape as the handler's own families count it: in the in-flight gauge from its start
// until finish(), which lowers the gauge and counts the scrape under its status code. An
// unfinished one finishes when destroyed or assigned over, and a finished one never again, so
// the gauge cannot stay raised. Move-only; finish() is safe on any thread.
class InFlightScrape {
 public:
  InFlightScrape() = default;  // counts nothing
  InFlightScrape(InFlightScrape&& other) noexcept;
  InFlightScrape& operator=(InFlightScrape&& other) noexcept;
  ~InFlightScrape() { finish(); }

  void finish() noexcept;

 private:
  friend class ScrapeHandler;
  InFlightScrape(Gauge* inFlight, Counter* code) noexcept;  // raises the gauge

  Gauge* inFlight_ = nullptr;
  Counter* code_ = nullptr;
};

struct ScrapeResponse {
  unsigned status = 200;
  // No Content-Length: the server's. Views of texts that live as long as the program.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The body: this text, then the shared texts in order. The cache's kept encodings of large
  // families are shared rather than copied; none of them changes while an answer holds it.
  std::string body;
  std::vector<std::shared_ptr<const std::string>> sharedBody;
  // Finished by whoever sends the answer, once its last byte is out or sending failed.
  InFlightScrape inFlight;

  // The whole body: its length, and its bytes in one text.
  std::size_t bodySize() const;
  std::string joinedBody() const;
};

// The exposition of one registry, independent of the HTTP server. Safe to call serve() from
// several threads at once; the registry must outlive the handler and every scrape it answered.
class ScrapeHandler {
 public:
  // Registers the handler's two instrumentation families in the registry.
  static base::Result<std::unique_ptr<ScrapeHandler>> create(Registry& registry);

  // REQUIRES: any thread; the registry's collectors may be collected meanwhile.
  ScrapeResponse serve(const ScrapeRequest& request);

 private:
  ScrapeHandler(Registry& registry, Gauge* inFlight, Counter* ok, Counter* failed);

  Registry& registry_;
  Gauge* inFlight_;
  Counter* ok_;      // code "200"
  Counter* failed_;  // code "500"
  EncodingCache encodings_;
  // A little more than the last body's own text (what was copied, not shared) and the last
  // compressed body.
  std::atomic<std::size_t> textHint_ = 0, gzipHint_ = 0;
};

}  // namespace prom
