#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "base/result.h"
#include "httpd/socket.h"

namespace httpd {

// Where connections wait for their peers' next bytes. The event loop keeps the state of every
// socket it registers for reuse, as many as were ever registered at once, for as long as it
// lives: after a burst of thousands of held connections that state would stay scattered through
// the heap, pinning the pages the burst used, so that the memory never goes back to the system.
// So the first kInLoop connections wait in the event loop itself (scrapers among them: nothing
// is added to their path), and the others are taken out of it while they wait and wait here, in
// an epoll set of the room's own, registered again once they have bytes to read.
// REQUIRES: the event loop's thread, for every call.
class WaitingRoom {
 public:
  static constexpr std::size_t kInLoop = 32;

  WaitingRoom();
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Starts the room's own wait in the event loop; sockets are registered again with protocol.
  base::Result<void> open(boost::asio::io_context& ioc, boost::asio::ip::tcp protocol);
  // Drops the waits still parked, which destroys their connections' tasks through the event
  // loop, and leaves it. Before the event loop is destroyed.
  void close();

  // Counts the connections: one accepted, one ended.
  void connectionAdded() { ++live_; }
  void connectionEnded() { --live_; }
  std::size_t connections() const { return live_; }

  // Whether a connection about to wait for bytes should wait here: more than kInLoop connections
  // would otherwise wait in the event loop.
  bool crowded() const { return live_ - parked() > kInLoop; }
  // Takes the socket out of the event loop and waits here until it has bytes to read, or its
  // peer closed or reset it; then registers it again. False when that failed (the socket is then
  // closed).
  boost::asio::awaitable<bool> waitReadable(Socket& socket);

  // How many connections wait here now.
  std::size_t parked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t live_ = 0;  // connections, parked ones included
};

}  // namespace httpd
