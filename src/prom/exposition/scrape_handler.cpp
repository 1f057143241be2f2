#include "prom/exposition/scrape_handler.h"

#include <utility>

#include "prom/exposition/gzip.h"
#include "prom/exposition/negotiation.h"
#include "prom/metric_vec.h"

namespace prom {
namespace {

std::string failureBody(const std::vector<base::Error>& errors) {
  std::string body = "An error has occurred while serving metrics:\n\n";
  if (errors.size() == 1) {
    body += errors[0].text();
  } else {
    body += std::to_string(errors.size()) + " error(s) occurred:";
    for (const auto& e : errors) {
      body += "\n* ";
      body += e.text();
    }
  }
  body += '\n';
  return body;
}

// Below this much text, a tail deflated ahead of time saves less than keeping it costs.
constexpr std::size_t kMinTail = 1024;

// From this much text on, a family's kept bytes are shared with the body rather than copied
// into it: the server sends them from where the cache keeps them. Below it, a copy costs less
// than the shared reference and the extra buffer of the write.
constexpr std::size_t kMinShared = 4096;

// The families' bytes in order: copied into the body's own text, or shared with the cache;
// copies after a shared text go into a text of their own. Hints how much text is copied.
void writePlain(EncodingCache::Writer& families, const Registry::Gathered& gathered,
                ScrapeResponse& resp) {
  std::string after;  // copied since the last shared text
  for (const auto& f : gathered.families) {
    const EncodingCache::Writer::Encoded e = families.encode(f);
    if (e.bytes.size() < kMinShared) {
      (resp.sharedBody.empty() ? resp.body : after) += e.bytes;
      continue;
    }
    if (!after.empty()) {
      resp.sharedBody.push_back(std::make_shared<const std::string>(std::move(after)));
      after = std::string();
    }
    resp.sharedBody.push_back(families.shareLast());
  }
  if (!after.empty()) {
    resp.sharedBody.push_back(std::make_shared<const std::string>(std::move(after)));
  }
}

// Between two polls the last families of a body (the service families sort last) are what they
// were: their compressed form is kept and ends the stream, and only the families before them,
// whose values move at every scrape, are compressed anew.
void writeGzip(EncodingCache::Writer& families, const Registry::Gathered& gathered,
               std::string& body) {
  std::vector<EncodingCache::Writer::Encoded> parts;
  parts.reserve(gathered.families.size());
  for (const auto& f : gathered.families) parts.push_back(families.encode(f));
  std::size_t first = parts.size();
  std::size_t tailText = 0;
  while (first > 0 && parts[first - 1].unchanged) tailText += parts[--first].bytes.size();
  const DeflatedTail* tail = families.tail(first, parts.size());
  if (tail == nullptr && tailText >= kMinTail) {
    std::string text;
    text.reserve(tailText);
    for (std::size_t i = first; i < parts.size(); ++i) text += parts[i].bytes;
    tail = families.makeTail(first, parts.size(), text);
  }
  const std::size_t end = tail != nullptr ? first : parts.size();
  GzipWriter writer(body);
  bool writing = true;
  for (std::size_t i = 0; i < end && writing; ++i) writing = writer.write(parts[i].bytes).ok();
  if (tail != nullptr && writing) {
    (void)writer.finishWith(*tail);
  } else {
    (void)writer.finish();
  }
}

}  // namespace

std::size_t ScrapeResponse::bodySize() const {
  std::size_t size = body.size();
  for (const auto& text : sharedBody) size += text->size();
  return size;
}

std::string ScrapeResponse::joinedBody() const {
  std::string joined = body;
  for (const auto& text : sharedBody) joined += *text;
  return joined;
}

base::Result<std::unique_ptr<ScrapeHandler>> ScrapeHandler::create(Registry& registry) {
  auto requests = CounterVec::create("promhttp_metric_handler_requests_total",
                                     "Total number of scrapes by HTTP status code.", {"code"});
  if (!requests) return requests.error();
  auto inFlight = GaugeVec::create("promhttp_metric_handler_requests_in_flight",
                                   "Current number of scrapes being served.", {});
  if (!inFlight) return inFlight.error();
  // Every code a scraper may look for reads 0 from the first scrape on.
  Counter* byCode[3] = {};
  const std::string_view codes[3] = {"200", "500", "503"};
  for (int i = 0; i < 3; ++i) {
    auto c = (*requests)->withLabelValues({codes[i]});
    if (!c) return c.error();
    byCode[i] = *c;
  }
  auto gauge = (*inFlight)->withLabelValues({});
  if (!gauge) return gauge.error();
  if (auto r = registry.registerCollector(*requests); !r) return r.error();
  if (auto r = registry.registerCollector(*inFlight); !r) return r.error();
  // The vecs live on in the registry, and with them the series pointers.
  return std::unique_ptr<ScrapeHandler>(new ScrapeHandler(registry, *gauge, byCode[0], byCode[1]));
}

InFlightScrape::InFlightScrape(Gauge* inFlight, Counter* code) noexcept
    : inFlight_(inFlight), code_(code) {
  inFlight_->inc();
}

InFlightScrape::InFlightScrape(InFlightScrape&& other) noexcept
    : inFlight_(std::exchange(other.inFlight_, nullptr)),
      code_(std::exchange(other.code_, nullptr)) {}

InFlightScrape& InFlightScrape::operator=(InFlightScrape&& other) noexcept {
  if (this != &other) {
    finish();
    inFlight_ = std::exchange(other.inFlight_, nullptr);
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

// Out of flight first, then counted.
void InFlightScrape::finish() noexcept {
  if (inFlight_ == nullptr) return;
  std::exchange(inFlight_, nullptr)->dec();
  std::exchange(code_, nullptr)->inc();
}

ScrapeHandler::ScrapeHandler(Registry& registry, Gauge* inFlight, Counter* ok, Counter* failed)
    : registry_(registry), inFlight_(inFlight), ok_(ok), failed_(failed) {}

ScrapeResponse ScrapeHandler::serve(const ScrapeRequest& request) {
  ScrapeResponse resp;
  // Raised before gathering, so a scrape sees itself in flight but not yet counted; counted
  // only once its answer is sent, so a slow reader stays in flight.
  resp.inFlight = InFlightScrape(inFlight_, ok_);
  Registry::Gathered gathered = registry_.gather();

  if (!gathered.errors.empty()) {
    resp.status = 500;
    resp.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"X-Content-Type-Options", "nosniff"}};
    resp.body = failureBody(gathered.errors);
    if (request.head) resp.body.clear();
    resp.inFlight.code_ = failed_;
    return resp;
  }

  NegotiatedFormat format = negotiateFormat(request.accept);
  resp.headers.emplace_back("Content-Type", format.contentType);
  bool gzip = negotiateEncoding(request.acceptEncoding) == ContentCoding::gzip;
  if (gzip) resp.headers.emplace_back("Content-Encoding", "gzip");

  if (!request.head && !gzip) {
    // Families arrive sorted by name and without empty ones. The body gets room for the last
    // scrape's, so it is written once instead of copied as it grows.
    resp.body.reserve(textHint_.load(std::memory_order_relaxed));
    EncodingCache::Writer writer(encodings_, format.format, gathered.families.size());
    writePlain(writer, gathered, resp);
    textHint_.store(resp.body.size() + resp.body.size() / 16, std::memory_order_relaxed);
  } else if (!request.head) {
    resp.body.reserve(gzipHint_.load(std::memory_order_relaxed));
    EncodingCache::Writer families(encodings_, format.format, gathered.families.size());
    writeGzip(families, gathered, resp.body);
    gzipHint_.store(resp.body.size() + resp.body.size() / 16, std::memory_order_relaxed);
  }
  return resp;
}

}  // namespace prom
