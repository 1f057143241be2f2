#include "httpd/waiting_room.h"

#include <sys/epoll.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace httpd {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Wake = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitingRoom::Impl {
  asio::io_context& ioc;
  asio::ip::tcp protocol;
  asio::posix::stream_descriptor watch;  // the room's epoll set, waited for in the event loop
  bool watching = false;
  std::unordered_map<int, Wake> waits;  // by descriptor

  Impl(asio::io_context& c, asio::ip::tcp p) : ioc(c), protocol(p), watch(c) {}
  int set() { return watch.native_handle(); }

  // Parks a descriptor until it is readable; the wake comes with the error of the parking.
  void park(int fd, Wake wake) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(set(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      const boost::system::error_code ec(errno, boost::system::system_category());
      asio::post(ioc, [w = std::move(wake), ec]() mutable { std::move(w)(ec); });
      return;
    }
    waits.emplace(fd, std::move(wake));
    watchSet();
  }

  // The epoll set's readiness is awaited only while someone waits in it.
  void watchSet() {
    if (watching || waits.empty()) return;
    watching = true;
    // The handler reads nothing of the room when the wait was cancelled: the room may be gone.
    watch.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) {
                       if (ec) return;
                       watching = false;
                       wakeReady();
                       watchSet();
                     });
  }

  // Takes the descriptors that became readable out of the set and wakes their waits.
  void wakeReady() {
    std::array<epoll_event, 64> ready;
    const int n = ::epoll_wait(set(), ready.data(), static_cast<int>(ready.size()), 0);
    std::vector<Wake> woken;
    woken.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      ::epoll_ctl(set(), EPOLL_CTL_DEL, fd, nullptr);
      auto it = waits.find(fd);
      if (it == waits.end()) continue;
      woken.push_back(std::move(it->second));
      waits.erase(it);
    }
    // Only now: a woken connection may park again, or end.
    for (Wake& w : woken) std::move(w)(boost::system::error_code());
  }
};

WaitingRoom::WaitingRoom() = default;
WaitingRoom::~WaitingRoom() = default;

base::Result<void> WaitingRoom::open(asio::io_context& ioc, asio::ip::tcp protocol) {
  base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return base::errnoError("epoll_create1", errno);
  auto impl = std::make_unique<Impl>(ioc, protocol);
  boost::system::error_code ec;
  impl->watch.assign(set.get(), ec);
  if (ec) return base::Error("epoll: " + ec.message());
  (void)set.release();  // the watch's now
  impl_ = std::move(impl);
  return {};
}

void WaitingRoom::close() {
  if (!impl_) return;
  impl_->waits.clear();
  boost::system::error_code ignored;
  impl_->watch.close(ignored);
  impl_.reset();
}

std::size_t WaitingRoom::parked() const { return impl_ ? impl_->waits.size() : 0; }

awaitable<bool> WaitingRoom::waitReadable(Socket& socket) {
  boost::system::error_code ec;
  if (!impl_) co_return false;
  base::UniqueFd fd(socket.release(ec));
  if (ec) co_return false;
  Impl& room = *impl_;
  auto token = asio::redirect_error(use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&room, raw = fd.get()](Wake wake) { room.park(raw, std::move(wake)); }, token);
  if (ec) co_return false;
  socket.assign(room.protocol, fd.get(), ec);
  if (ec) co_return false;
  (void)fd.release();  // the socket's again
  // The mode lives on in the descriptor, but asio forgets it was asked for: its synchronous
  // tries (a send at once, the read after a wake-up) would then wait in poll() when the socket
  // is not ready, holding up every other connection.
  socket.non_blocking(true, ec);
  co_return !ec;
}

}  // namespace httpd
