#include "httpd/server.h"

#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "httpd/connection.h"
#include "httpd/listen_socket.h"

namespace httpd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a connection the server closes reads and drops what its peer still sends.
constexpr auto kLinger = 500ms;
constexpr auto kFirstRetry = 5ms;
constexpr auto kLastRetry = 1000ms;
// A burst: this many connections more than are open now were open at once since the last time
// memory was given back. Their memory goes back to the system a moment after they have gone.
constexpr std::size_t kBurst = 64;
constexpr auto kTrimDelay = 1s;
// Connections accepted per wake-up, so that a flood of new ones cannot starve the open ones.
constexpr int kAcceptsPerWake = 64;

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
    case ETIMEDOUT:
    case ECONNRESET:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// The events a connection's descriptor is watched for, by what it waits for.
std::uint32_t eventsFor(Connection::Want want) {
  return want == Connection::Want::write ? EPOLLOUT : EPOLLIN;
}

// Milliseconds from now until a deadline, rounded up, for epoll_wait.
int millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60000));
}

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Options options;
  base::UniqueFd listener;
  base::UniqueFd events;  // the epoll set
  base::UniqueFd wake;    // an eventfd that stop() writes to
  std::string address;    // as accept errors show it, "[::]:9105" or "0.0.0.0:9105"
  std::uint16_t port = 0;

  base::Mutex mu;
  std::optional<base::Error> result GUARDED_BY(mu);
  std::atomic<bool> stopping = false;

  // The rest belongs to the serving thread.
  Shared shared;
  std::unordered_set<Connection*> connections;  // owned; the lingering ones too
  struct Linger {
    Clock::time_point until;
    Connection* connection;
  };
  std::deque<Linger> lingering;  // by deadline: every linger lasts the same
  std::optional<Clock::time_point> acceptAgainAt;
  std::chrono::milliseconds retryDelay{0};
  std::optional<Clock::time_point> trimAt;
  std::size_t peak = 0;  // connections open at once, at most, since memory was last given back

  // Tags of the two descriptors in the epoll set that are not connections.
  char listenerTag = 0;
  char wakeTag = 0;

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
    stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  bool watch(int op, int fd, std::uint32_t flags, void* tag) {
    epoll_event ev{};
    ev.events = flags;
    ev.data.ptr = tag;
    return ::epoll_ctl(events.get(), op, fd, &ev) == 0;
  }

  void unwatch(const Connection& connection) {
    if (connection.fd() >= 0) ::epoll_ctl(events.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
  }

  void acceptSome(Clock::time_point now);
  void startConnection(base::UniqueFd fd);
  void serveEvent(Connection& connection);
  void endConnection(Connection* connection);
  void runTimers(Clock::time_point now);
  // How long the loop may wait for events, in milliseconds (-1: no timer runs).
  int timeout() const;
  void dropAll();
};

void Server::Impl::acceptSome(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    // Children started by the program must not inherit connections; writes are tried at once
    // and must never block the thread.
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      retryDelay = 0ms;
      startConnection(base::UniqueFd(fd));
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (retryAtOnce(err)) continue;
    // Flat rather than wrapped: descriptors may have run out here, and under UBSan the type
    // check of a newly shared cause needs a spare one.
    base::Error error("accept tcp " + address + ": " + base::errnoError("accept4", err).text());
    if (!temporary(err)) return finish(std::move(error));
    // Connections accepted just now may be ending already and give their descriptors back:
    // the next wake-up serves their events first, then tries again.
    if (i > 0) return;
    retryDelay = retryDelay == 0ms ? kFirstRetry : std::min(retryDelay * 2, kLastRetry);
    // The delays are 5ms doubling up to 1s, written as durations are: "5ms", "640ms", "1s".
    const std::string shown = retryDelay < 1s ? std::to_string(retryDelay.count()) + "ms" : "1s";
    log("http: Accept error: " + error.text() + "; retrying in " + shown);
    // The listener stays readable while the cause lasts: unwatched until the retry.
    watch(EPOLL_CTL_MOD, listener.get(), 0, &listenerTag);
    acceptAgainAt = now + retryDelay;
    return;
  }
}

void Server::Impl::startConnection(base::UniqueFd fd) {
  // Answers go out whole at once; keep-alive probes let connections to vanished peers end
  // (a live idle connection stays open for good).
  const int on = 1;
  const int idle = 15;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  Connection* connection = nullptr;
  try {
    auto made = std::make_unique<Connection>(std::move(fd), shared);
    connections.insert(made.get());
    connection = made.release();  // the set's now
  } catch (const std::exception& e) {
    log(std::string("http: ") + e.what());
    return;  // closed unanswered
  }
  peak = std::max(peak, connections.size());
  if (options.connectionStarted) options.connectionStarted();
  if (!watch(EPOLL_CTL_ADD, connection->fd(), EPOLLIN, connection)) endConnection(connection);
}

void Server::Impl::serveEvent(Connection& connection) {
  const Connection::Want before = connection.want();
  if (before == Connection::Want::end) return;  // ended while waiting out its linger period
  try {
    connection.onReady();
  } catch (const std::exception& e) {
    // Out of memory, most likely: that connection is dropped, the others go on.
    log(std::string("http: ") + e.what());
    connection.abandon();
  }
  const Connection::Want after = connection.want();
  if (after == Connection::Want::end) {
    if (before != Connection::Want::linger) return endConnection(&connection);
    // Destroyed when its linger period is over.
    unwatch(connection);
    connection.closeSocket();
    return;
  }
  if (after == Connection::Want::linger && before != Connection::Want::linger) {
    lingering.push_back({Clock::now() + kLinger, &connection});
  }
  if (eventsFor(after) != eventsFor(before) &&
      !watch(EPOLL_CTL_MOD, connection.fd(), eventsFor(after), &connection)) {
    if (after != Connection::Want::linger) return endConnection(&connection);
    connection.abandon();
    unwatch(connection);
    connection.closeSocket();
  }
}

// Every connection is destroyed here but those still open when serving ends.
void Server::Impl::endConnection(Connection* connection) {
  unwatch(*connection);
  connections.erase(connection);
  delete connection;
  if (options.connectionEnded) options.connectionEnded();
  if (!trimAt && peak >= connections.size() + kBurst) trimAt = Clock::now() + kTrimDelay;
}

void Server::Impl::runTimers(Clock::time_point now) {
  while (!lingering.empty() && lingering.front().until <= now) {
    Connection* connection = lingering.front().connection;
    lingering.pop_front();
    endConnection(connection);
  }
  if (acceptAgainAt && *acceptAgainAt <= now) {
    acceptAgainAt.reset();
    watch(EPOLL_CTL_MOD, listener.get(), EPOLLIN, &listenerTag);
  }
  // What a burst of connections took, the allocator keeps for reuse; but their memory is free
  // only once the last of them has gone, and it is scattered, so trimming the heap's top, as
  // free() does, leaves most of it resident. malloc_trim gives back every free page.
  if (trimAt && *trimAt <= now) {
    trimAt.reset();
    ::malloc_trim(0);
    peak = connections.size();
  }
}

int Server::Impl::timeout() const {
  if (!trimAt && !acceptAgainAt && lingering.empty()) return -1;  // no clock read then
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next = trimAt;
  if (acceptAgainAt && (!next || *acceptAgainAt < *next)) next = acceptAgainAt;
  if (!lingering.empty() && (!next || lingering.front().until < *next)) {
    next = lingering.front().until;
  }
  return millisecondsUntil(*next, now);
}

void Server::Impl::dropAll() {
  for (Connection* connection : connections) {
    delete connection;
    if (options.connectionEnded) options.connectionEnded();
  }
  connections.clear();
  lingering.clear();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { impl_->dropAll(); }

base::Result<std::unique_ptr<Server>> Server::listen(std::int64_t port, Options options) {
  base::Result<ListenSocket> listening = openListenSocket(port);
  if (!listening.ok()) return listening.error();
  auto impl = std::make_unique<Impl>(std::move(options));
  ListenSocket& s = listening.value();
  impl->listener = std::move(s.fd);
  impl->events.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->events.valid()) return base::errnoError("epoll_create1", errno);
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) return base::errnoError("eventfd", errno);
  if (!impl->watch(EPOLL_CTL_ADD, impl->listener.get(), EPOLLIN, &impl->listenerTag) ||
      !impl->watch(EPOLL_CTL_ADD, impl->wake.get(), EPOLLIN, &impl->wakeTag)) {
    return base::errnoError("epoll_ctl", errno);
  }
  impl->port = s.port;
  impl->address = (s.dualStack ? "[::]:" : "0.0.0.0:") + std::to_string(s.port);
  impl->shared.log = [raw = impl.get()](std::string_view message) { raw->log(message); };
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

base::Error Server::serve(const Router& router) {
  Impl& impl = *impl_;
  impl.shared.router = &router;
  std::array<epoll_event, 64> ready;
  while (!impl.stopping) {
    const int n = ::epoll_wait(impl.events.get(), ready.data(), ready.size(), impl.timeout());
    if (n < 0 && errno != EINTR) {
      impl.finish(base::errnoError("epoll_wait", errno));
      break;
    }
    bool acceptable = false;
    for (int i = 0; i < n && !impl.stopping; ++i) {
      void* tag = ready[static_cast<std::size_t>(i)].data.ptr;
      if (tag == &impl.listenerTag) {
        acceptable = true;
      } else if (tag != &impl.wakeTag) {
        impl.serveEvent(*static_cast<Connection*>(tag));
      }
    }
    // After the connections: those that end give their descriptors back first.
    if (acceptable && !impl.stopping) impl.acceptSome(Clock::now());
    if (impl.trimAt || impl.acceptAgainAt || !impl.lingering.empty()) impl.runTimers(Clock::now());
  }
  impl.dropAll();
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
