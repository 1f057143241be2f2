// unitpulse: watches the systemd services named on the command line and serves their state to
// Prometheus at /metrics.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/split.h"
#include "base/utf8.h"
#include "base/write_all.h"
#include "clock/ticker.h"
#include "flags/flag_set.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/vars.h"
#include "logging/logger.h"
#include "monitor/metrics.h"
#include "monitor/service.h"
#include "prom/exposition/scrape_handler.h"
#include "prom/standard/default_registry.h"
#include "prom/standard/task_counter.h"

namespace {

// Option errors and the usage text go to standard error as they are, without a date.
void writeUsage(std::string_view text) { (void)base::writeAll(STDERR_FILENO, text); }

constexpr std::chrono::seconds kPollPeriod{10};

// Every piece between commas, untrimmed; empty pieces stay.
std::vector<std::string> splitServices(std::string_view arg) {
  std::vector<std::string> names;
  for (const std::string_view name : base::Split(arg, ',')) names.emplace_back(name);
  return names;
}

void mountMetrics(httpd::Router& router) {
  auto created = prom::ScrapeHandler::create(prom::defaultRegistry());
  if (!created.ok()) logging::fatal(created.error().text());
  std::shared_ptr<prom::ScrapeHandler> handler = std::move(created).value();
  router.handle("/metrics", [handler](const httpd::Request& request, httpd::Response& response) {
    prom::ScrapeRequest scrape;
    scrape.head = request.method == "HEAD";
    if (const auto accepts = request.headerValues("Accept"); !accepts.empty()) {
      scrape.accept = accepts.front();
    }
    scrape.acceptEncoding = request.headerValues("Accept-Encoding");
    prom::ScrapeResponse answer = handler->serve(scrape);
    response.status = answer.status;
    for (auto& [name, value] : answer.headers) response.add(name, value);
    response.body = std::move(answer.body);
    response.sharedBody = std::move(answer.sharedBody);
    // A scrape stays in flight, and uncounted, until the server has written its answer.
    response.onSent = [scrape = std::move(answer.inFlight)]() mutable { scrape.finish(); };
  });
}

// The endpoint task, up to its open port: mounts /metrics, announces the port, listens. The
// caller then serves on the same thread.
std::unique_ptr<httpd::Server> openEndpoint(httpd::Router& router, std::int64_t port) {
  mountMetrics(router);
  logging::print("Exporter 已启动，监听端口 " + std::to_string(port) + "\n");
  httpd::Options options;
  options.logError = [](std::string_view line) { logging::print(line); };
  options.connectionStarted = prom::taskStarted;
  options.connectionEnded = prom::taskEnded;
  base::Result<std::unique_ptr<httpd::Server>> server =
      httpd::Server::listen(port, std::move(options));
  if (!server.ok()) logging::fatal(server.error().text());
  return std::move(server).value();
}

// The rest of the endpoint task: serves until serving fails for good.
[[noreturn]] void serveEndpoint(httpd::Server& server, const httpd::Router& router) {
  const base::Error failure = server.serve(router);
  logging::fatal(failure.text());
}

// The poll task: one cycle per tick; a cycle that outlasts the period delays, never overlaps.
[[noreturn]] void runPoll(clk::Ticker& ticker, const std::vector<std::string>& services,
                          const monitor::ProbeOptions& probe) {
  prom::TaskScope counted;
  for (;;) {
    ticker.waitNext();
    monitor::UpdateServiceStatus(services, probe);
  }
}

// Every connection holds a descriptor, and each probe needs a few more for a moment: at a low
// soft limit, idle connections would fail every probe and make running services read as down.
// So we take what the hard limit allows, while systemctl starts with the soft limit we were
// given (a program may rely on it, one that uses select() on 1024 descriptors for instance).
// Returns that limit when it was raised. Called before the tasks start.
std::optional<std::uint64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return std::nullopt;
  }
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return given;
}

// Ignored dispositions and the blocked-signal mask survive exec, so what started us decides them
// unless we set them. SIGTERM always ends the process, SIGINT and SIGHUP unless they came
// ignored, and a log write to a standard error nobody reads ends it by SIGPIPE. An ignored
// SIGCHLD would make the kernel reap our systemctl children before waitpid sees them, failing
// every probe. Runs before any thread exists, so every thread gets the mask.
void takeSignalDefaults() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t ending;
  ::sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

// The poll thread would otherwise get a heap of its own. With one heap for both threads, each
// scrape's allocator statistics walk one heap's bins and free chunks instead of two, which a
// scrape that finds the processor's caches cold pays for line by line. The two threads rarely
// allocate at the same moment, so sharing the heap's lock costs them little. Runs before any
// thread exists.
void keepOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace

int main(int argc, char** argv) {
  takeSignalDefaults();
  keepOneHeap();
  // The variables document is on the route table before our own start-up runs.
  static httpd::Router router;
  httpd::publishVars(router);

  flags::FlagSet options;
  std::int64_t* port = options.defineInt64("port", 9105, "Prometheus 监听端口，例如：--port=9105");
  std::string* serverArg =
      options.defineString("server", "", "以逗号分隔的服务名，例如：--server=redis,mysqld");

  // Without even a zeroth argument there are no options to read and no program name to show.
  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::ParseOutcome parsed = options.parse(args);
  switch (parsed.kind) {
    case flags::ParseOutcome::Kind::ok:
      break;
    case flags::ParseOutcome::Kind::help:
      writeUsage(options.usage(program));
      return 0;
    case flags::ParseOutcome::Kind::error:
      writeUsage(parsed.message + "\n" + options.usage(program));
      return 2;
  }

  if (serverArg->empty()) logging::fatal("请通过 --server 参数指定需要监控的 systemd 服务");
  static const std::vector<std::string> services = splitServices(*serverArg);
  // A name must be usable as a label value; refuse before anything starts.
  for (const std::string& name : services) {
    if (!base::validUtf8(name)) {
      logging::fatal("服务名 " + base::quote(name) + " 不是合法的 UTF-8，无法用作标签值");
    }
  }
  logging::print("监控以下服务: " + logging::formatList(services) + "\n");

  monitor::InitMetrics();
  const monitor::ProbeOptions probe{.childOpenFiles = raiseOpenFileLimit()};

  // The endpoint task runs on this thread, which would otherwise only wait: a thread started
  // here takes from a few tenths of a millisecond to a few milliseconds to first run on a
  // virtual machine, and the first scrape would wait for it.
  const std::unique_ptr<httpd::Server> server = openEndpoint(router, *port);

  static clk::Ticker ticker(kPollPeriod);
  std::thread([probe] { runPoll(ticker, services, probe); }).detach();

  serveEndpoint(*server, router);
}
