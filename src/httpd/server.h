#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "httpd/router.h"

namespace httpd {

struct Options {
  // Where the server's own errors go, one message per call, without a line feed; called from the
  // serving thread. Unset: standard error.
  std::function<void(std::string_view)> logError;
  // Called when a connection's task starts and when it ends, e.g. to count live tasks; from the
  // serving thread. Either may be unset.
  std::function<void()> connectionStarted;
  std::function<void()> connectionEnded;
};

// An HTTP/1.0 and HTTP/1.1 server on one listening socket: keep-alive, pipelining, no
// time-outs, request heads of up to 1 MiB + 4096 bytes, request bodies read and discarded, every
// request answered through a Router. serve() runs it; stop() may be called from any thread.
class Server {
 public:
  // Listens on ":" + port (see openListenSocket for the errors).
  static base::Result<std::unique_ptr<Server>> listen(std::int64_t port, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the system's choice when 0 was asked for).
  std::uint16_t port() const;

  // Serves until accepting fails for good or stop() is called; returns that error ("http: Server
  // closed" after stop()). Temporary accept failures are logged and retried. The router must
  // outlive the call. Call once. Every connection runs on this thread, as a task of its own: an
  // answer is a few hundred microseconds of work, and a second thread handed each connection's
  // requests from thread to thread (futex wake-ups, extra epoll calls), costing more CPU per
  // scrape than it gave in parallelism (bench/scrape_load_bench.py).
  // REQUIRES: called once, on the thread that is to serve; handlers then run on it.
  base::Error serve(const Router& router);

  // Makes serve() return soon; open connections are dropped.
  // REQUIRES: any thread.
  void stop();

  struct Impl;  // the state, private to server.cpp

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on ":" + port and serves until that fails; returns the error.
base::Error listenAndServe(std::int64_t port, const Router& router, Options options);

}  // namespace httpd
