/*
 * These tests drive the scrape handler without an HTTP server: a registry is filled, a handler is
 * created on it, and serve() is called with hand-made requests. Bodies are joined or decompressed,
 * then compared with fixed text or with the registry's families encoded afresh at the same moment.
 * A scrape counts under its status code only when it is finished, so the tests finish, drop or
 * hold each answer on purpose, and the expected gauge and counter values follow from that. Answers
 * are declared after the registry they came from, so they are destroyed before it.
 */
#include "prom/exposition/scrape_handler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "metrics.pb.h"
#include "prom/exposition/gunzip_for_tests.h"
#include "prom/exposition/text_format.h"
#include "prom/fixed_collector_for_tests.h"
#include "prom/metric_vec.h"

namespace prom {
namespace {

// Makes one metric without labels per value. Two or more values therefore give series that
// collide, which the failure test uses: {1, 2} holds one duplicate and {1, 2, 3} holds two.
MetricFamily gaugeFamily(std::string name, std::vector<double> values) {
  MetricFamily f{std::move(name), "help", MetricType::gauge, {}};
  for (double v : values) f.metrics.emplace_back().value = v;
  return f;
}

// The text of the registry's families now, encoded afresh.
std::string textNow(const Registry& registry) {
  // Gathering again includes the handler's own two families. The result equals an answer's body
  // only while that answer is unfinished, because finishing it lowers the gauge and raises a
  // counter.
  std::string text;
  for (const auto& f : registry.gather().families) encodeText(f, text);
  return text;
}

// What a body reads as: its bytes, or the text they decompress to (or why they do not).
std::string bodyText(const ScrapeResponse& r, bool gzip) {
  // A compressed answer is read from its own text alone, while a plain one may continue in the
  // shared texts. A decompression error is returned as text, so the caller's comparison fails and
  // shows the reason.
  if (!gzip) return r.joinedBody();
  auto body = gunzip(r.body);
  return body.ok() ? *body : "not gzip: " + body.error().text();
}

// Gives the first match, comparing names exactly, case included. The "(none)" for an absent header
// lets a test expect absence in the same way as a value.
std::string header(const ScrapeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return std::string(v);
  }
  return "(none)";
}

// What the first scrape of a default Exporter reads. The gauge is already 1, since a scrape is
// raised before the families are gathered, while code 200 is still 0, since it is counted only at
// the finish.
const char* kFirstScrape =
    "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
    "promhttp_metric_handler_requests_in_flight 1\n"
    "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE promhttp_metric_handler_requests_total counter\n"
    "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
    "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
    "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"
    "# HELP systemd_service_status help\n"
    "# TYPE systemd_service_status gauge\n"
    "systemd_service_status 1\n";

// A registry with one fixed collector and a handler on it. The registry is declared first and so
// destroyed last, as the handler must not outlive it.
struct Exporter {
  Registry registry;
  std::unique_ptr<ScrapeHandler> handler;

  explicit Exporter(std::vector<MetricFamily> families = {
                        gaugeFamily("systemd_service_status", {1})}) {
    // The names are copied out before the families are moved into the collector; afterwards the
    // vector can no longer be relied on to hold them.
    std::vector<std::string> names;
    for (const auto& f : families) names.push_back(f.name);
    EXPECT_TRUE(
        registry.registerCollector(std::make_shared<FixedCollector>(names, std::move(families)))
            .ok());
    auto h = ScrapeHandler::create(registry);
    EXPECT_TRUE(h.ok());
    if (h.ok()) handler = std::move(*h);
  }

  // Reads the counter by gathering directly instead of scraping, so that looking does not add a
  // scrape. The result is -1, which no count can be, when the family or the code is absent.
  double requests(const std::string& code) {
    for (const auto& f : registry.gather().families) {
      if (f.name != "promhttp_metric_handler_requests_total") continue;
      for (const auto& m : f.metrics) {
        if (m.labels[0].value == code) return m.value;
      }
    }
    return -1;
  }

  // This family has a single series without labels, so the first metric is the whole gauge. As
  // above, -1 means that the family is absent.
  double inFlight() {
    for (const auto& f : registry.gather().families) {
      if (f.name == "promhttp_metric_handler_requests_in_flight") return f.metrics[0].value;
    }
    return -1;
  }
};

TEST(ScrapeHandler, ScrapeSeesItselfInFlightAndEarlierScrapesCounted) {
  Exporter s;
  auto first = s.handler->serve({});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.joinedBody(), kFirstScrape);
  using Headers = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(first.headers,
            (Headers{{"Content-Type",
                      "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"}}));

  first.inFlight.finish();  // its answer was sent

  auto second = s.handler->serve({});
  // The gauge reads 1 and not 2 because the first scrape was finished before this one began; this
  // scrape sees only itself.
  EXPECT_NE(second.joinedBody().find("promhttp_metric_handler_requests_in_flight 1\n"),
            std::string::npos);
  EXPECT_NE(second.joinedBody().find("{code=\"200\"} 1\n"), std::string::npos);
  EXPECT_NE(second.joinedBody().find("{code=\"503\"} 0\n"), std::string::npos);
  second.inFlight.finish();

  auto head = s.handler->serve({.head = true});
  EXPECT_EQ(head.status, 200u);
  // An answer to HEAD carries the same headers as the full one and differs only in its empty body.
  EXPECT_EQ(head.headers, first.headers);
  EXPECT_TRUE(head.joinedBody().empty());
  head.inFlight.finish();
  // Two full scrapes and one HEAD: a scrape without a body counts under its status code like the
  // others.
  EXPECT_EQ(s.requests("200"), 3);
}

// A scrape is counted when its answer has been sent, however that ends, and only once; until
// then it is in flight, so a scraper that reads slowly shows in later scrapes.
TEST(ScrapeHandler, AScrapeStaysInFlightUntilItsAnswerIsSent) {
  // Each entry ends the slow scrape in a different way, and all must lead to the same counts. The
  // lambdas capture nothing, which is what lets them convert to plain function pointers.
  const struct {
    const char* name;
    void (*end)(ScrapeResponse&);
  } cases[] = {
      {"finished", [](ScrapeResponse& r) { r.inFlight.finish(); }},
      {"finished twice",
       [](ScrapeResponse& r) {
         r.inFlight.finish();
         r.inFlight.finish();
       }},
      {"dropped unfinished", [](ScrapeResponse& r) { ScrapeResponse gone = std::move(r); }},
      {"assigned over", [](ScrapeResponse& r) { r.inFlight = InFlightScrape(); }},
      {"moved, then finished",
       [](ScrapeResponse& r) {
         // Moving hands over the duty to count, so exactly one of the two objects may lower the
         // gauge.
         InFlightScrape moved = std::move(r.inFlight);
         r.inFlight.finish();  // the moved-from one counts nothing
         moved.finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exporter s;
    ScrapeResponse slow = s.handler->serve({});
    ScrapeResponse during = s.handler->serve({});
    // The slow scrape and this one are both in flight, hence 2. Neither is finished, so code 200
    // still reads 0 below.
    EXPECT_NE(during.joinedBody().find("requests_in_flight 2\n"), std::string::npos)
        << during.joinedBody();
    EXPECT_NE(during.joinedBody().find("{code=\"200\"} 0\n"), std::string::npos)
        << during.joinedBody();
    during.inFlight.finish();
    // Finishing the later scrape first takes only its own share off the gauge; the slow one keeps
    // it at 1.
    EXPECT_EQ(s.inFlight(), 1);
    EXPECT_EQ(s.requests("200"), 1);

    c.end(slow);
    EXPECT_EQ(s.inFlight(), 0);
    EXPECT_EQ(s.requests("200"), 2);
    // Assigning over an answer whose scrape has already ended must change nothing. A second finish
    // here would take the gauge to -1 and the counter to 3.
    slow = ScrapeResponse();
    EXPECT_EQ(s.inFlight(), 0);
    EXPECT_EQ(s.requests("200"), 2);
  }
}

// Exporter has already created a handler on this registry, so the two instrumentation families are
// taken and the second create() must return an error.
TEST(ScrapeHandler, RegisteringTwiceInOneRegistryFails) {
  Exporter s;
  EXPECT_FALSE(ScrapeHandler::create(s.registry).ok());
}

TEST(ScrapeHandler, NegotiatesFormatAndCoding) {
  const std::string mf = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  const std::string text = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
  const std::string delimited =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited; escaping=underscores";
  // The Accept text is owned here because the request holds only a view of it; the table outlives
  // every request made from it.
  struct Case {
    std::optional<std::string> accept;
    std::vector<std::string_view> encoding;
    std::string contentType;
    bool gzip;
  };
  // Gzip is expected only where it is named in lower case and preferred: "GZIP" and "*" give a
  // plain body, as does "gzip, identity" with equal weights, while "identity;q=0.5, gzip"
  // compresses. A request for OpenMetrics falls back to the text format. A protobuf request
  // without an escaping parameter is answered with underscores.
  const Case cases[] = {
      {std::nullopt, {}, text, false},
      {std::nullopt, {"gzip"}, text, true},
      {std::nullopt, {"GZIP"}, text, false},
      {std::nullopt, {"gzip, identity"}, text, false},
      {std::nullopt, {"identity;q=0.5, gzip"}, text, true},
      {std::nullopt, {"gzip;q=0"}, text, false},
      {std::nullopt, {"*"}, text, false},
      {std::nullopt, {"deflate", "br"}, text, false},
      {"application/openmetrics-text", {"gzip"}, text, true},
      {mf + ";encoding=delimited", {}, delimited, false},
      {mf + ";encoding=delimited", {"gzip"}, delimited, true},
      {mf + ";encoding=compact-text;escaping=values",
       {"gzip"},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.accept ? *c.accept : "(no Accept)") + " / " +
                 (c.encoding.empty() ? "" : std::string(c.encoding[0])));
    // A fresh registry for every case keeps this the first scrape, so the body can be compared
    // with kFirstScrape.
    Exporter s;
    ScrapeRequest req;
    if (c.accept) req.accept = *c.accept;
    req.acceptEncoding = c.encoding;
    auto r = s.handler->serve(req);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), c.contentType);
    EXPECT_EQ(header(r, "Content-Encoding"), c.gzip ? "gzip" : "(none)");
    std::string body = r.joinedBody();
    if (c.gzip) {
      auto plain = gunzip(r.body);
      ASSERT_TRUE(plain.ok()) << plain.error().text();
      body = *plain;
    }
    if (c.contentType == text) {
      EXPECT_EQ(body, kFirstScrape);
    } else if (c.contentType == delimited) {
      // Delimited messages each follow their own length. The parse loop also stops on a damaged or
      // cut-off message, and only the clean flag tells that from an end exactly between two
      // messages.
      google::protobuf::io::ArrayInputStream in(body.data(), static_cast<int>(body.size()));
      std::vector<std::string> names;
      io::prometheus::client::MetricFamily f;
      bool clean = false;
      while (google::protobuf::util::ParseDelimitedFromZeroCopyStream(&f, &in, &clean)) {
        names.push_back(f.name());
      }
      EXPECT_TRUE(clean);
      // The families come in order of name, with the handler's own among the collector's.
      EXPECT_EQ(names, (std::vector<std::string>{"promhttp_metric_handler_requests_in_flight",
                                                 "promhttp_metric_handler_requests_total",
                                                 "systemd_service_status"}));
    } else {
      // What remains is the compact-text case, where only the presence of the family's name is
      // checked, not the exact layout.
      EXPECT_NE(body.find("name: \"systemd_service_status\""), std::string::npos) << body;
    }
  }
}

// A body of many families, many times the piece handed to zlib at once: the compressed body is
// still the whole text.
TEST(ScrapeHandler, ALargeCompressedBodyIsTheWholeText) {
  // Four families of 1500 series make 6000 sample lines. The shortest line, for systemd_service_z,
  // has 54 characters, so the text passes 300,000 and clears the bound asserted below.
  std::vector<MetricFamily> families;
  for (const char* name : {"systemd_service_last_change", "systemd_service_restarted",
                           "systemd_service_status", "systemd_service_z"}) {
    MetricFamily& f = families.emplace_back(MetricFamily{name, "help", MetricType::gauge, {}});
    for (int i = 0; i < 1500; ++i) {
      Metric& m = f.metrics.emplace_back();
      // Starting at 100000 keeps the names equally long, so their order as text is also their
      // order as numbers.
      m.labels = {{"service", "service-" + std::to_string(100000 + i) + ".service"}};
      m.value = i % 2;
    }
  }
  Exporter s(std::move(families));
  // The answer is a temporary, so its scrape finishes at the end of this statement. The next
  // scrape therefore sees the gauge at 1 again but code 200 at 1 instead of 0.
  const std::string plain = s.handler->serve({}).joinedBody();
  ASSERT_GT(plain.size(), 200'000u);
  auto r = s.handler->serve({.acceptEncoding = {"gzip"}});
  ASSERT_EQ(header(r, "Content-Encoding"), "gzip");
  auto decoded = gunzip(r.body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  // One scrape later, the counter of earlier scrapes reads one more.
  std::string want = plain;
  const std::string counted = "requests_total{code=\"200\"} ";
  // Only the digit after the code 200 label is exchanged. Every other byte must be the same in
  // both scrapes.
  want.replace(want.find(counted + "0"), counted.size() + 1, counted + "1");
  EXPECT_EQ(*decoded, want);
}

// Compressed bodies keep the compressed form of their unchanged last families between scrapes.
// Whatever changes between them, and whichever format the scrapes in between asked for, each
// compressed body must read back as the text of the families at that moment.
TEST(ScrapeHandler, CompressedBodiesFollowEveryChange) {
  // The registry is declared before the handler and so outlives it. By name, a_counter comes first
  // and z_status last, with the handler's families between them: what moves is at the front and
  // the large still family is the tail.
  Registry registry;
  auto counter = CounterVec::create("a_counter", "moves every scrape", {}).value();
  auto status = GaugeVec::create("z_status", "large and mostly still", {"service"}).value();
  ASSERT_TRUE(registry.registerCollector(counter).ok());
  ASSERT_TRUE(registry.registerCollector(status).ok());
  std::vector<Gauge*> series;
  for (int i = 0; i < 60; ++i) {
    series.push_back(status->withLabelValues({"service-" + std::to_string(100 + i)}).value());
  }
  auto handler = ScrapeHandler::create(registry).value();
  // Each change runs just before its scrape. The step to note is the plain scrape that sees
  // series[0] become 2: the compressed scrape after it has no change of its own, yet must not
  // reuse compressed bytes in which that series still reads 0.
  const struct {
    const char* what;
    std::function<void()> change;
    bool gzip;
  } steps[] = {
      {"first", [] {}, true},
      {"tail made", [] {}, true},
      {"tail kept", [] {}, true},
      {"a still series moves", [&] { series[59]->set(1); }, true},
      {"tail made again", [] {}, true},
      {"a change seen by a plain scrape only", [&] { series[0]->set(2); }, false},
      {"after it, compressed", [] {}, true},
      {"a series more", [&] { (void)status->withLabelValues({"service-999"}); }, true},
      {"kept again", [] {}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Makes the first family differ in every scrape, so that no two bodies are equal and only the
    // tail can be reused.
    counter->withLabelValues({}).value()->inc();
    step.change();
    ScrapeRequest request;
    if (step.gzip) request.acceptEncoding = {"gzip"};
    ScrapeResponse r = handler->serve(request);
    // Read while the scrape is still in flight, as its body was written.
    EXPECT_EQ(bodyText(r, step.gzip), textNow(registry));
  }
}

// A large family's kept bytes go out shared with the cache rather than copied. An answer still
// being sent holds them while later scrapes see changes and encode the family anew: each body
// must stay the text of the families at its own moment.
TEST(ScrapeHandler, AnAnswerBeingSentKeepsItsBodyThroughLaterChanges) {
  Registry registry;
  auto status = GaugeVec::create("z_status", "large", {"service"}).value();
  ASSERT_TRUE(registry.registerCollector(status).ok());
  std::vector<Gauge*> series;
  // Each line, such as the one for service-1000 at 0, has 35 characters. The 400 lines come to
  // 14,000, which must be enough for the family to be shared.
  for (int i = 0; i < 400; ++i) {
    series.push_back(status->withLabelValues({"service-" + std::to_string(1000 + i)}).value());
  }
  auto handler = ScrapeHandler::create(registry).value();
  // The steps cover an unchanged family, one changed value, a compressed scrape, an added series
  // and a change to every value. Each one after the first runs while all earlier answers are still
  // held.
  const struct {
    const char* what;
    std::function<void()> change;
    bool gzip;
  } steps[] = {
      {"first", [] {}, false},
      {"unchanged: the same bytes shared again", [] {}, false},
      {"a value", [&] { series[7]->set(1); }, false},
      {"compressed, after the change", [] {}, true},
      {"a series more", [&] { (void)status->withLabelValues({"service-0"}); }, false},
      {"every value",
       [&] {
         for (Gauge* g : series) g->set(2);
       },
       false},
  };
  // Holds every answer to the end of the test, so no scrape finishes: the gauge reads 1 at the
  // first step and 6 at the last, and code 200 stays 0. Declared after the registry and the
  // handler, the answers are destroyed first, while the gauge they lower still exists.
  std::vector<std::pair<std::string, ScrapeResponse>> sending;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ScrapeRequest request;
    if (step.gzip) request.acceptEncoding = {"gzip"};
    ScrapeResponse r = handler->serve(request);
    // Only a plain body is expected to carry shared texts; a compressed one is read from the
    // answer's own text.
    if (!step.gzip) {
      EXPECT_FALSE(r.sharedBody.empty()) << "the family was copied";
    }
    // The wanted text is taken at once, before the next step changes the registry. Moving the
    // answer into the list does not finish its scrape.
    sending.emplace_back(textNow(registry), std::move(r));
  }
  // Compared only after the last change, so an answer whose shared bytes had been rewritten by a
  // later scrape would show here.
  for (std::size_t i = 0; i < sending.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    const auto& [want, r] = sending[i];
    EXPECT_EQ(bodyText(r, steps[i].gzip), want);
  }
}

TEST(ScrapeHandler, InconsistentCollectorGetsTheFailureAnswer) {
  const std::string prefix = "An error has occurred while serving metrics:\n\n";
  struct Case {
    const char* name;
    std::vector<MetricFamily> families;
    std::string body;
  };
  // The byte 0xff occurs in no valid UTF-8 text, so this label value is invalid by itself.
  MetricFamily labelled = gaugeFamily("bad_label", {1});
  labelled.metrics[0].labels = {{"x", "\xff"}};
  // A single error is written alone, while several get a line with their number and one "* " line
  // each. With {1, 2, 3} the second and third series each repeat the first, hence two errors.
  const Case cases[] = {
      {"one duplicate series",
       {gaugeFamily("dup", {1, 2})},
       prefix + "collected metric \"dup\" {} was collected before with the same name and label "
                "values\n"},
      {"two errors",
       {gaugeFamily("dup", {1, 2, 3})},
       prefix + "2 error(s) occurred:\n"
                "* collected metric \"dup\" {} was collected before with the same name and label "
                "values\n"
                "* collected metric \"dup\" {} was collected before with the same name and label "
                "values\n"},
      {"label value not UTF-8",
       {labelled},
       prefix + "collected metric \"bad_label\" {x=\"\\xff\"} has a label value \"\\xff\" that is "
                "not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exporter s(c.families);
    ScrapeRequest req;
    req.acceptEncoding = {"gzip"};  // never compressed
    auto r = s.handler->serve(req);
    EXPECT_EQ(r.status, 500u);
    using Headers = std::vector<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(r.body, c.body);
    // The counts are read by gathering the same inconsistent registry, so the handler's own
    // families must still come out of it beside the errors.
    EXPECT_EQ(s.requests("500"), 0);  // not yet sent
    r.inFlight.finish();
    EXPECT_EQ(s.inFlight(), 0);
    EXPECT_EQ(s.requests("500"), 1);
    EXPECT_EQ(s.requests("200"), 0);
  }
}

TEST(ScrapeHandler, ConcurrentScrapesAreAllCounted) {
  Exporter s;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The answer is dropped unfinished at the end of each round, and its destruction counts the
      // scrape. A failed ASSERT leaves only this thread's lambda, after which the total below
      // falls short as well.
      for (int i = 0; i < kEach; ++i) {
        auto r = s.handler->serve({.acceptEncoding = {"gzip"}});
        EXPECT_EQ(r.status, 200u);
        auto body = gunzip(r.body);
        ASSERT_TRUE(body.ok());
        // Each sees itself, and at most every scrape at once.
        const std::string sample = "\npromhttp_metric_handler_requests_in_flight ";
        // The leading line feed and the trailing space in the sample keep the search off the HELP
        // and TYPE lines, where the same name follows other words.
        auto pos = body->find(sample);
        ASSERT_NE(pos, std::string::npos);
        int inFlight = std::stoi(body->substr(pos + sample.size()));
        EXPECT_GE(inFlight, 1);
        // A thread drops its answer before asking for the next, so it has at most one scrape in
        // flight and four threads have at most 4.
        EXPECT_LE(inFlight, kThreads);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read only after every thread has joined: 4 times 50 scrapes make exactly 200. A lost update
  // would leave it lower.
  EXPECT_EQ(s.requests("200"), kThreads * kEach);
  auto after = s.handler->serve({});
  // The gauge is back to counting this scrape alone, so none of the 200 left it raised.
  EXPECT_NE(after.joinedBody().find("requests_in_flight 1\n"), std::string::npos);
}

}  // namespace
}  // namespace prom
