#include "httpd/waiting_room.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kConnections = WaitingRoom::kInLoop + 8;

// Connections whose server ends each wait once in the room and then read what came.
struct Pairs {
  int& framesAlive;  // outside: the frames end with the loop, after the rest of this
  asio::io_context ioc{1};
  WaitingRoom room;
  std::vector<tcp::socket> clients;
  std::vector<std::shared_ptr<Socket>> servers;
  std::vector<std::optional<std::string>> results;  // what each server end read; "" for EOF

  // Counts itself in and out of framesAlive, to show that a frame was destroyed.
  struct Alive {
    int& n;
    explicit Alive(int& count) : n(count) { ++n; }
    ~Alive() { --n; }
  };

  explicit Pairs(int& frames) : framesAlive(frames) {
    EXPECT_TRUE(room.open(ioc, tcp::v4()).ok());
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (std::size_t i = 0; i < kConnections; ++i) {
      clients.emplace_back(ioc).connect(acceptor.local_endpoint());
      servers.push_back(std::make_shared<Socket>(acceptor.accept()));
      servers.back()->non_blocking(true);
      results.emplace_back();
      asio::co_spawn(ioc, wait(i), asio::detached);
    }
    ioc.poll();
  }
  ~Pairs() { room.close(); }

  asio::awaitable<void> wait(std::size_t i) {
    const Alive alive(framesAlive);
    room.connectionAdded();  // as a connection's task counts itself when it starts
    const std::shared_ptr<Socket> socket = servers[i];
    // As a connection waits: in the room when it is crowded, else in the loop.
    boost::system::error_code ec;
    bool ready = false;
    if (room.crowded()) {
      ready = co_await room.waitReadable(*socket);
    } else {
      co_await socket->async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      ready = !ec;
    }
    if (!ready) {
      results[i] = "wait failed";
      co_return;
    }
    char buffer[64];
    const std::size_t n = socket->read_some(asio::buffer(buffer), ec);
    results[i] = ec == asio::error::eof ? "" : ec ? "read failed" : std::string(buffer, n);
  }

  // Runs the loop until result i is in, for at most five seconds.
  bool runUntil(std::size_t i) {
    for (int tries = 0; tries < 500 && !results[i]; ++tries) {
      ioc.run_for(std::chrono::milliseconds(10));
      ioc.restart();
    }
    return results[i].has_value();
  }
};

TEST(WaitingRoomTest, ParksTheWaitsBeyondTheLoopAndWakesThemOnBytesOrClose) {
  int frames = 0;
  Pairs p(frames);
  EXPECT_EQ(p.room.parked(), kConnections - WaitingRoom::kInLoop);

  struct Case {
    const char* name;
    std::size_t connection;
    bool close;        // the peer closes instead of sending
    std::string read;  // sent, and then read at the server end
  };
  const std::vector<Case> cases = {
      {"in the loop, bytes", 0, false, "GET"},
      {"parked, bytes", kConnections - 1, false, "GET /metrics"},
      {"parked, peer closed", kConnections - 2, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.close) {
      p.clients[c.connection].close();
    } else {
      asio::write(p.clients[c.connection], asio::buffer(c.read));
    }
    ASSERT_TRUE(p.runUntil(c.connection));
    EXPECT_EQ(*p.results[c.connection], c.read);
    // Registered in the loop again: the socket is open, and its tries to send or read at once
    // still never block the thread.
    EXPECT_TRUE(p.servers[c.connection]->is_open());
    EXPECT_TRUE(p.servers[c.connection]->non_blocking());
  }
  EXPECT_EQ(p.room.parked(), kConnections - WaitingRoom::kInLoop - 2);
}

TEST(WaitingRoomTest, ClosingDestroysTheParkedWaitsAndClosesTheirConnections) {
  int frames = 0;
  auto p = std::make_unique<Pairs>(frames);
  ASSERT_EQ(frames, static_cast<int>(kConnections));
  const int parkedClient = ::dup(p->clients.back().native_handle());
  p->room.close();
  EXPECT_EQ(p->room.parked(), 0u);
  p.reset();  // the loop's end destroys what the room handed it, and every other wait
  EXPECT_EQ(frames, 0);
  // The parked connection's server end is closed: its peer reads the end of the stream.
  char byte;
  EXPECT_EQ(::recv(parkedClient, &byte, 1, 0), 0);
  ::close(parkedClient);
}

}  // namespace
}  // namespace httpd
