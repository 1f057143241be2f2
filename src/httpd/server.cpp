#include "httpd/server.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/write_all.h"
#include "httpd/listen_socket.h"
#include "httpd/request_reader.h"
#include "httpd/response_text.h"
#include "httpd/waiting_room.h"

// Asio sends with MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE; the signal keeps
// its default action for everything else the process writes.
#if !defined(BOOST_ASIO_HAS_MSG_NOSIGNAL)
#error "socket writes must not raise SIGPIPE"
#endif

namespace httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Request bytes buffered while the peer reads the answer of a connection being closed, so that
// closing does not reset the connection before the answer arrives.
constexpr auto kLinger = 500ms;
constexpr auto kFirstRetry = 5ms;
constexpr auto kLastRetry = 1000ms;
// A burst: this many connections more than are open now were open at once since the last time
// memory was given back. Their memory goes back to the system a moment after they have gone.
constexpr std::size_t kBurst = 64;
constexpr auto kTrimDelay = 1s;

std::string peerText(const Socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(peer.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port
                         : address.to_string() + ":" + port;
}

// Accept errors that concern one connection only: try the next at once, like accept(2) asks.
bool retryAtOnce(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accept errors that may go away: running out of descriptors, buffers or memory, and the like.
bool temporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)), ioc(1) {}
  // The parked waits first, while the event loop that destroys their tasks is there; the tasks
  // then end without asking for memory to be given back.
  ~Impl() {
    closing = true;
    room.close();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Before ioc: destroying ioc destroys waiting connection frames, whose ends call the hooks
  // and count themselves out of the room.
  Options options;
  WaitingRoom room;
  bool closing = false;
  std::size_t peak = 0;  // connections open at once, at most, since memory was last given back
  bool trimWaiting = false;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;  // as accept errors show it, "[::]:9105" or "0.0.0.0:9105"
  std::uint16_t port = 0;
  const Router* router = nullptr;
  base::Mutex mu;
  std::optional<base::Error> result GUARDED_BY(mu);
  asio::steady_timer trimTimer{ioc};

  void log(std::string_view message) {
    if (options.logError) {
      options.logError(message);
      return;
    }
    std::string line(message);
    line.push_back('\n');
    (void)base::writeAll(STDERR_FILENO, line);
  }

  void finish(base::Error error) {
    {
      const base::MutexLock lock(mu);
      if (!result) result = std::move(error);
    }
    ioc.stop();
  }

  void startConnection(Socket socket);

  void connectionStarted() {
    room.connectionAdded();
    peak = std::max(peak, room.connections());
    if (options.connectionStarted) options.connectionStarted();
  }
  void connectionEnded() {
    room.connectionEnded();
    if (options.connectionEnded) options.connectionEnded();
    if (!closing && !trimWaiting && peak >= room.connections() + kBurst) giveMemoryBackSoon();
  }

  // What a burst of connections took, the allocator keeps for reuse; but their memory is free
  // only once the last of them has gone, and it is scattered, so trimming the heap's top, as
  // free() does, leaves most of it resident. malloc_trim gives back every free page.
  void giveMemoryBackSoon() {
    trimWaiting = true;
    trimTimer.expires_after(kTrimDelay);
    // Touches nothing when cancelled: the server may be gone.
    trimTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      trimWaiting = false;
      ::malloc_trim(0);
      peak = room.connections();
    });
  }
};

namespace {

// Tells the server, and the program's hooks, how long a connection's task lives.
class ConnectionTask {
 public:
  explicit ConnectionTask(Server::Impl& server) : server_(server) { server_.connectionStarted(); }
  ~ConnectionTask() { server_.connectionEnded(); }
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;

 private:
  Server::Impl& server_;
};

// The buffers of one answer, its head and then its body's pieces, in the order they go out.
using Buffers = std::vector<asio::const_buffer>;

// Drops the first n bytes of the buffers, with every buffer they empty.
void consume(Buffers& buffers, std::size_t n) {
  auto sent = buffers.begin();
  while (sent != buffers.end() && n >= sent->size()) n -= (sent++)->size();
  buffers.erase(buffers.begin(), sent);
  if (n > 0) buffers.front() += n;
}

// Tries a send at once, all buffers in one gathered write, leaving in them what the kernel did
// not take; false when the connection broke. An answer that fits the socket's buffer, as nearly
// every one does, then needs no completion handler queued behind it, which would cost the event
// loop an extra poll, nor a coroutine. The socket is in non-blocking mode, so the try never
// blocks the thread.
bool sendAtOnce(Socket& socket, Buffers& buffers) {
  boost::system::error_code ec;
  const std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return false;
  consume(buffers, sent);
  return true;
}

// Waits until what the kernel did not take at once is sent; false when the connection broke.
// The buffers must stay as they are until then.
awaitable<bool> sendRest(Socket& socket, const Buffers& rest) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, rest, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// The whole answer, at once or after waiting for the rest; false when the connection broke.
awaitable<bool> writeAll(Socket& socket, std::string_view head, std::string_view body) {
  Buffers buffers{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
  if (!sendAtOnce(socket, buffers)) co_return false;
  if (buffers.empty()) co_return true;
  co_return co_await sendRest(socket, buffers);
}

// Ends a connection the server decided to close: no more writes, then whatever the peer still
// sends is read and dropped for a moment, so the answer is not lost to a reset.
awaitable<void> lingerClose(std::shared_ptr<Socket> socket) {
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket->get_executor(), kLinger);
  timer.async_wait([socket](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    if (!e) socket->cancel(ignored);
  });
  std::array<char, 4096> scratch;
  while (!ec) {
    co_await socket->async_read_some(asio::buffer(scratch),
                                     asio::redirect_error(use_awaitable, ec));
  }
  timer.cancel();
  socket->close(ec);
}

awaitable<void> answerAndClose(std::shared_ptr<Socket> socket, unsigned status) {
  Response response;
  closingAnswer(response, status);
  const std::string head = responseHead(response, 11, false, true, httpDate(std::time(nullptr)));
  if (co_await writeAll(*socket, head, response.body)) co_await lingerClose(socket);
}

// Runs the handler; false when it threw, which is logged and ends the connection unanswered.
bool runHandler(Server::Impl& server, const Socket& socket, const Request& request,
                Response& response) {
  try {
    server.router->route(request, response);
    return true;
  } catch (const std::exception& e) {
    server.log("http: panic serving " + peerText(socket) + ": " + e.what());
  } catch (...) {
    server.log("http: panic serving " + peerText(socket) + ": unknown exception");
  }
  return false;
}

// Frames one connection's answers: the head in room kept from one answer to the next, with the
// Date text made once a second rather than once an answer; the body, its own text and the texts
// it shares, unless the request was HEAD or the status has none.
class Framer {
 public:
  // The answer's buffers, for the caller to send and consume; they point into the framer and
  // the response, so they hold until the next call and while the response lives unchanged.
  Buffers& frame(const Request& request, const Response& response, bool close) {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond_) {
      date_ = httpDate(now, dateRoom_);
      dateSecond_ = now;
    }
    const bool headRequest = request.method == "HEAD";
    writeResponseHead(head_, response, request.version, headRequest, close, date_);
    buffers_.clear();
    buffers_.push_back(asio::buffer(head_));
    if (!headRequest && statusHasBody(sentStatus(response.status))) {
      if (!response.body.empty()) buffers_.push_back(asio::buffer(response.body));
      for (const auto& text : response.sharedBody) {
        if (!text->empty()) buffers_.push_back(asio::buffer(*text));
      }
    }
    return buffers_;
  }

 private:
  std::string head_;
  HttpDateRoom dateRoom_;
  std::string_view date_;  // in dateRoom_
  std::time_t dateSecond_ = -1;
  Buffers buffers_;
};

awaitable<void> serveConnection(std::shared_ptr<Socket> socket, Server::Impl& server) {
  const ConnectionTask task(server);
  RequestReader reader(*socket, server.room);
  Framer framer;
  for (;;) {
    ReadStatus read = co_await reader.readHead();
    if (read == ReadStatus::ok && !reader.bodyDone()) read = co_await reader.drainBody();
    if (read == ReadStatus::closed) co_return;
    if (read != ReadStatus::ok) {
      co_await answerAndClose(socket, static_cast<unsigned>(read));
      co_return;
    }

    const Request& request = reader.request();
    Response response;
    if (!runHandler(server, *socket, request, response)) co_return;
    const bool close = !reader.keepAlive() || wantsClose(response);
    Buffers& answer = framer.frame(request, response, close);
    const bool written =
        sendAtOnce(*socket, answer) && (answer.empty() || co_await sendRest(*socket, answer));
    // The handler learns here that its answer is in the kernel's hands, or lost.
    response.onSent();
    if (!written) co_return;
    if (close) {
      co_await lingerClose(socket);
      co_return;
    }
  }
}

awaitable<void> acceptLoop(Server::Impl& server) {
  asio::steady_timer timer(server.ioc);
  std::chrono::milliseconds delay{0};
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await server.acceptor.async_accept(server.ioc.get_executor(),
                                                          asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      delay = 0ms;
      server.startConnection(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (retryAtOnce(err)) continue;
    const base::Error cause =
        err != 0 ? base::errnoError("accept4", err) : base::Error("accept4: " + ec.message());
    // Flat rather than wrapped: descriptors may have run out here, and under UBSan the type
    // check of a newly shared cause needs a spare one.
    base::Error error("accept tcp " + server.address + ": " + cause.text());
    if (!temporary(err)) {
      server.finish(std::move(error));
      co_return;
    }
    delay = delay == 0ms ? kFirstRetry : std::min<std::chrono::milliseconds>(delay * 2, kLastRetry);
    // The delays are 5ms doubling up to 1s, written as durations are: "5ms", "640ms", "1s".
    const std::string shown = delay < 1s ? std::to_string(delay.count()) + "ms" : "1s";
    server.log("http: Accept error: " + error.text() + "; retrying in " + shown);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

void Server::Impl::startConnection(Socket socket) {
  const int fd = socket.native_handle();
  // Children started by the program must not inherit connections.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // Answers go out whole at once; keep-alive probes let connections to vanished peers end
  // (a live idle connection stays open for good).
  const int on = 1;
  const int idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Writes are tried at once and must never block the thread (writeAll); asio would make the
  // socket non-blocking for its own operations anyway, so this costs no extra call.
  boost::system::error_code ec;
  if (socket.non_blocking(true, ec); ec) return;  // not a usable socket: closed unanswered
  auto shared = std::make_shared<Socket>(std::move(socket));
  asio::co_spawn(shared->get_executor(), serveConnection(shared, *this), asio::detached);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::listen(std::int64_t port, Options options) {
  base::Result<ListenSocket> listening = openListenSocket(port);
  if (!listening.ok()) return listening.error();
  auto impl = std::make_unique<Impl>(std::move(options));
  ListenSocket& s = listening.value();
  boost::system::error_code ec;
  impl->acceptor.assign(s.dualStack ? tcp::v6() : tcp::v4(), s.fd.get(), ec);
  if (ec) return base::Error("listen tcp :" + std::to_string(port) + ": " + ec.message());
  s.fd.release();  // the acceptor's now
  if (auto opened = impl->room.open(impl->ioc, s.dualStack ? tcp::v6() : tcp::v4()); !opened) {
    return opened.error();
  }
  impl->port = s.port;
  impl->address = (s.dualStack ? "[::]:" : "0.0.0.0:") + std::to_string(s.port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

base::Error Server::serve(const Router& router) {
  Impl& impl = *impl_;
  impl.router = &router;
  asio::co_spawn(impl.ioc, acceptLoop(impl), asio::detached);
  for (;;) {
    try {
      impl.ioc.run();
      break;
    } catch (const std::exception& e) {
      impl.log(std::string("http: ") + e.what());
    }
  }
  const base::MutexLock lock(impl.mu);
  return impl.result.value_or(base::Error("http: Server closed"));
}

void Server::stop() { impl_->finish(base::Error("http: Server closed")); }

base::Error listenAndServe(std::int64_t port, const Router& router, Options options) {
  base::Result<std::unique_ptr<Server>> server = Server::listen(port, std::move(options));
  if (!server.ok()) return server.error();
  return server.value()->serve(router);
}

}  // namespace httpd
