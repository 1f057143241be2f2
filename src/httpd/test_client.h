#pragma once

// Raw-socket helpers for the server tests (header only, so that the library does not carry
// them). Every wait is bounded, so a server that stops answering fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace httpd::testing {

inline constexpr int kWaitMs = 5000;

// A connected loopback TCP socket (127.0.0.1, or ::1 when ipv6), or -1. A receive buffer size
// other than 0 is fixed before connecting, so that a reader that stops reading soon stalls the
// server's writes.
inline int connectLoopback(std::uint16_t port, bool ipv6 = false, int receiveBuffer = 0) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    ::close(fd);
    return -1;
  }
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data; false on failure.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One read after waiting at most kWaitMs: >0 bytes appended, 0 at the end, -1 on error or
// time-out.
inline ssize_t readSome(int fd, std::string& out) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  char buffer[65536];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  return n;
}

// Bytes already read past the last response, kept per descriptor by the caller.
struct Reader {
  int fd;
  std::string pending;

  // One response: the head up to the empty line, then as many body bytes as its
  // Content-Length says (none when bodyless, as for HEAD). "" when the connection ends first or
  // nothing arrives in time.
  std::string response(bool bodyless = false) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (readSome(fd, pending) <= 0) return "";
    }
    headEnd += 4;
    std::size_t length = 0;
    const std::string_view head(pending.data(), headEnd);
    const std::size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string_view::npos && !bodyless) {
      length = std::strtoull(head.data() + at + 18, nullptr, 10);
    }
    while (pending.size() < headEnd + length) {
      if (readSome(fd, pending) <= 0) return "";
    }
    std::string out = pending.substr(0, headEnd + length);
    pending.erase(0, headEnd + length);
    return out;
  }

  // Everything until the peer closes; "<timeout>" is appended when it does not close in time.
  std::string untilClose() {
    for (;;) {
      const ssize_t n = readSome(fd, pending);
      if (n == 0) break;
      if (n < 0) {
        pending += "<timeout>";
        break;
      }
    }
    std::string out;
    out.swap(pending);
    return out;
  }
};

// The response without its Date line, whose value changes.
inline std::string withoutDate(std::string response) {
  const std::size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos) return response;
  const std::size_t end = response.find("\r\n", at + 2);
  response.erase(at, end - at);
  return response;
}

}  // namespace httpd::testing
