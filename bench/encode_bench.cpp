// Cost of one scrape through the handler of 1,000 watched services (3 gauge families plus the
// standard process and runtime families), plain and gzip-compressed, against copying the same
// number of bytes and against zlib compressing them as the floors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "prom/exposition/gzip.h"
#include "prom/exposition/scrape_handler.h"
#include "prom/exposition/text_format.h"
#include "prom/metric_vec.h"
#include "prom/registry.h"
#include "prom/standard/process_collector.h"
#include "prom/standard/runtime_collector.h"

namespace {

constexpr int kServices = 1000;
constexpr int kRuns = 5;  // repetitions of each benchmark; the summary takes the least

struct Fixture {
  prom::Registry registry;
  std::unique_ptr<prom::ScrapeHandler> handler;
  std::string rendered;  // one whole scrape, for the baseline

  Fixture() {
    const char* names[] = {"systemd_service_status", "systemd_service_last_change",
                           "systemd_service_restarted"};
    for (int f = 0; f < 3; ++f) {
      auto made =
          prom::GaugeVec::create(names[f], "systemd 服务状态 (1=运行, 0=停止)", {"service"});
      if (!made.ok()) std::abort();
      std::shared_ptr<prom::GaugeVec> vec = std::move(made).value();
      for (int s = 0; s < kServices; ++s) {
        const std::string name = "service-" + std::to_string(s) + ".service";
        vec->withLabelValues({name}).value()->set(f == 1 ? 1765833210 + s : s % 2);
      }
      if (!registry.registerCollector(vec).ok()) std::abort();
    }
    if (!registry.registerCollector(std::make_shared<prom::ProcessCollector>()).ok() ||
        !registry.registerCollector(std::make_shared<prom::RuntimeCollector>()).ok()) {
      std::abort();
    }
    auto created = prom::ScrapeHandler::create(registry);
    if (!created.ok()) std::abort();
    handler = std::move(created).value();
    rendered = handler->serve({}).joinedBody();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One scrape through the handler: gather, negotiate, encode every family, count.
void BM_GatherEncode(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    prom::ScrapeResponse answer = fixture().handler->serve({});
    bytes = answer.bodySize();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same for a scraper that asks for gzip, as Prometheus does.
void BM_GatherEncodeGzip(benchmark::State& state) {
  prom::ScrapeRequest request;
  request.acceptEncoding = {"gzip"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    prom::ScrapeResponse answer = fixture().handler->serve(request);
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_GatherOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto g = fixture().registry.gather();
    benchmark::DoNotOptimize(&*g.families.begin());
  }
}

// The floor: the same bytes, already rendered, copied into a fresh body.
void BM_CopyBaseline(benchmark::State& state) {
  const std::string& text = fixture().rendered;
  for (auto _ : state) {
    std::string body(text);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The gzip floor: zlib alone compressing the rendered body at the default level.
void BM_GzipBaseline(benchmark::State& state) {
  const std::string& text = fixture().rendered;
  for (auto _ : state) {
    std::string body;
    prom::GzipWriter writer(body);
    if (!writer.write(text).ok() || !writer.finish().ok()) std::abort();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The two standard collectors alone: what every scrape pays for reading /proc and the allocator,
// whatever the number of services.
template <class CollectorType>
void BM_Collect(benchmark::State& state) {
  CollectorType collector;
  prom::FamilyList out;  // refilled, as a gather does
  for (auto _ : state) {
    out.clear();
    collector.collect(out);
    benchmark::DoNotOptimize(out.begin());
  }
}

// The first poll cycle's series: the three service families' series of n names made, one name
// at a time in the order given, as the cycle makes them. A series insertion that grew with the
// names would show as a cost per name growing from 1,000 to 10,000.
void BM_FirstPollSeries(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i)
    names.push_back("svc" + std::to_string(100 + i % 900) + "-" + std::to_string(i) + ".service");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<prom::GaugeVec>> vecs;
    for (const char* name : {"status", "last_change", "restarted"}) {
      vecs.push_back(prom::GaugeVec::create(name, "help", {"service"}).value());
    }
    state.ResumeTiming();
    for (const std::string& name : names) {
      for (const auto& vec : vecs) vec->withLabelValues({name}).value()->set(1);
    }
    state.PauseTiming();
    vecs.clear();  // freeing the series is not the poll's
    state.ResumeTiming();
  }
}

BENCHMARK(BM_GatherEncode)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_GatherEncodeGzip)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_GatherOnly)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_GzipBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_Collect<prom::ProcessCollector>)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_Collect<prom::RuntimeCollector>)->Unit(benchmark::kMicrosecond)->Repetitions(kRuns);
BENCHMARK(BM_FirstPollSeries)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRuns);

// Keeps each benchmark's least time per iteration (microseconds) over its runs for the summary
// lines: on a shared machine the least is the steadiest figure of what the code costs.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.args.empty()
                                   ? r.run_name.function_name
                                   : r.run_name.function_name + "/" + r.run_name.args;
      auto [it, fresh] = times.try_emplace(name, r.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  const double scrape = rec.times["BM_GatherEncode"];
  const double base = rec.times["BM_CopyBaseline"];
  if (scrape > 0 && base > 0) {
    std::printf(
        "text scrape of %d services (%zu bytes): %.1f us (goal < 1000 us), %.1fx the copy floor of "
        "%.1f us; gather alone %.1f us\n",
        kServices, fixture().rendered.size(), scrape, scrape / base, base,
        rec.times["BM_GatherOnly"]);
    const double gzip = rec.times["BM_GatherEncodeGzip"], zlib = rec.times["BM_GzipBaseline"];
    std::printf(
        "gzip scrape: %.1f us (goal < 1000 us), %.2fx zlib alone compressing the rendered body "
        "(%.1f us)\n",
        gzip, zlib > 0 ? gzip / zlib : 0.0, zlib);
    std::printf(
        "standard collectors, the same for any number of services: process %.1f us, runtime %.1f "
        "us\n",
        rec.times["BM_Collect<prom::ProcessCollector>"],
        rec.times["BM_Collect<prom::RuntimeCollector>"]);
    const double small = rec.times["BM_FirstPollSeries/1000"] / 1000 * 1000;
    const double large = rec.times["BM_FirstPollSeries/10000"] / 10000 * 1000;
    std::printf(
        "first poll's series: %.0f ns a name at 1,000 names, %.0f ns at 10,000 (%.2fx; a "
        "quadratic insertion would be 10x)\n",
        small, large, small > 0 ? large / small : 0.0);
  }
  return 0;
}
