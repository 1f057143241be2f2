// Feeds arbitrary bytes to one connection of an in-process server: it must answer or close,
// never crash, never hang, and whatever it sends back must be HTTP answers.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "httpd/server.h"
#include "httpd/vars.h"

namespace {

// One server for the whole run; it lives until the process ends.
struct Fixture {
  Fixture() {
    router.handle("/metrics", [](const httpd::Request& r, httpd::Response& res) {
      res.set("Content-Type", "text/plain");
      res.body = r.method + " " + r.target + "\n";
      for (const std::string_view v : r.headerValues("Accept-Encoding")) res.body.append(v);
      res.body.append(r.header("Accept"));
    });
    httpd::publishVars(router);
    httpd::Options options;
    options.logError = [](std::string_view) {};
    auto listening = httpd::Server::listen(0, std::move(options));
    if (!listening.ok()) {
      std::fprintf(stderr, "%s\n", listening.error().text().c_str());
      std::abort();
    }
    server = std::move(listening.value());
    thread = std::thread([this] { server->serve(router); });
    thread.detach();
  }
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  std::thread thread;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_conn_fuzz: %s (errno %d)\n", what, errno);
  std::abort();
}

// A connection from a rotating loopback source address, so that closed connections waiting out
// TIME_WAIT never use up the local ports.
int connectToServer(std::uint16_t port) {
  static std::uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F010000u | (next++ & 0xFFFFu));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) fail("bind");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const int fd = connectToServer(f.server->port());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string received;
  bool writing = true;
  // Write the input while reading the answers (pipelined requests could otherwise fill both
  // directions), then half-close and read until the server closes.
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (writing && input.empty()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(10)) {
      fail("the server neither answered nor closed for 10 s");
    }
    if (ready <= 0) continue;
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        lastProgress = std::chrono::steady_clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server closed early, after an error answer
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // reset after an early close
      received.append(buffer, static_cast<std::size_t>(n));
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  ::close(fd);
  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) fail("not an HTTP answer");
  return 0;
}
