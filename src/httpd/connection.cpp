#include "httpd/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace httpd {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How much to read next into a connection's own input buffer: more while a large head arrives.
std::size_t readSize(std::size_t buffered) {
  return std::clamp<std::size_t>(buffered, 4096, 65536);
}

// The peer as the log shows it: "127.0.0.1:40000" or "[::1]:40000", IPv4 for a mapped address.
std::string peerText(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (peer.ss_family != AF_INET6) return "unknown peer";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  const std::string port = std::to_string(ntohs(v6.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + port;
}

}  // namespace

Connection::Connection(base::UniqueFd fd, Shared& shared) : fd_(std::move(fd)), shared_(shared) {}

Connection::~Connection() = default;

void Connection::onReady() {
  switch (want_) {
    case Want::read:
      readAndAnswer();
      return;
    case Want::write:
      if (!sendSome()) return abandon();
      if (outAt_ < out_.size()) return;
      afterSent();
      // Requests that came pipelined behind the answered one.
      keepUnused(want_ == Want::read && !in_.empty() ? answerBuffered({in_.data(), in_.size()})
                                                     : in_.size());
      return;
    case Want::linger: {
      // Drops what the peer still sends, until it ends too.
      const ssize_t n = ::read(fd_.get(), shared_.scratch.data(), shared_.scratch.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) want_ = Want::end;
      return;
    }
    case Want::end:
      return;
  }
}

void Connection::abandon() {
  response_.onSent();
  want_ = Want::end;
}

void Connection::closeSocket() { fd_.reset(); }

void Connection::readAndAnswer() {
  if (in_.empty()) {
    const ssize_t n = ::read(fd_.get(), shared_.scratch.data(), shared_.scratch.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return abandon();  // the peer closed or the connection broke: nobody to answer
    const std::string_view data(shared_.scratch.data(), static_cast<std::size_t>(n));
    const std::size_t used = answerBuffered(data);
    // What is left over must outlive the scratch room.
    if (want_ == Want::read || want_ == Want::write) in_.assign(data.begin() + used, data.end());
    return;
  }
  const std::size_t had = in_.size();
  in_.resize(had + readSize(had));
  const ssize_t n = ::read(fd_.get(), in_.data() + had, in_.size() - had);
  const int err = errno;
  in_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && (err == EAGAIN || err == EINTR)) return;
  if (n <= 0) return abandon();
  keepUnused(answerBuffered({in_.data(), in_.size()}));
}

void Connection::keepUnused(std::size_t used) {
  if (want_ == Want::linger || want_ == Want::end || used == in_.size()) {
    std::vector<char>().swap(in_);
    return;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::size_t Connection::answerBuffered(std::string_view data) {
  const std::size_t size = data.size();
  while (want_ == Want::read) {
    if (!readingBody_) {
      const ParseStep step = parser_.parseHead(data, request_);
      data.remove_prefix(step.consumed);
      if (step.status == ParseStatus::needMore) break;
      if (step.status == ParseStatus::bad) {
        refuse(400);
        break;
      }
      if (step.status == ParseStatus::tooLarge) {
        refuse(431);
        break;
      }
      if (!parser_.bodyDone()) {
        readingBody_ = true;
        if (parser_.expectsContinue()) {
          // The client waits for the go-ahead before it sends its body.
          out_.assign(1, iovec{const_cast<char*>(kContinue.data()), kContinue.size()});
          outAt_ = 0;
          lingerAfter_ = false;
          if (!sendSome()) {
            abandon();
            break;
          }
          if (outAt_ < out_.size()) {
            want_ = Want::write;
            break;
          }
        }
        continue;
      }
    } else {
      const ParseStep step = parser_.drainBody(data);
      data.remove_prefix(step.consumed);
      if (step.status == ParseStatus::needMore) break;
      if (step.status != ParseStatus::done) {
        refuse(400);
        break;
      }
      readingBody_ = false;
    }
    answer();
  }
  return size - data.size();
}

void Connection::answer() {
  response_ = Response();
  try {
    shared_.router->route(request_, response_);
  } catch (const std::exception& e) {
    shared_.log("http: panic serving " + peerText(fd_.get()) + ": " + e.what());
    return abandon();
  } catch (...) {
    shared_.log("http: panic serving " + peerText(fd_.get()) + ": unknown exception");
    return abandon();
  }
  const bool close = !parser_.keepAlive() || wantsClose(response_);
  startSending(request_.version, request_.method == "HEAD", close);
}

void Connection::refuse(unsigned status) {
  response_ = Response();
  closingAnswer(response_, status);
  startSending(11, false, true);
}

void Connection::startSending(int version, bool headRequest, bool close) {
  // The Date text is made once a second rather than once an answer.
  const std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    date_ = httpDate(now, dateRoom_);
    dateSecond_ = now;
  }
  writeResponseHead(head_, response_, version, headRequest, close, date_);
  out_.clear();
  out_.push_back({head_.data(), head_.size()});
  if (!headRequest && statusHasBody(sentStatus(response_.status))) {
    if (!response_.body.empty()) out_.push_back({response_.body.data(), response_.body.size()});
    for (const auto& text : response_.sharedBody) {
      if (!text->empty()) out_.push_back({const_cast<char*>(text->data()), text->size()});
    }
  }
  outAt_ = 0;
  lingerAfter_ = close;
  if (!sendSome()) return abandon();
  if (outAt_ < out_.size()) {
    want_ = Want::write;
    return;
  }
  afterSent();
}

bool Connection::sendSome() {
  while (outAt_ < out_.size()) {
    msghdr message{};
    message.msg_iov = out_.data() + outAt_;
    message.msg_iovlen = std::min<std::size_t>(out_.size() - outAt_, IOV_MAX);
    // A peer that went away must not raise SIGPIPE.
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    auto sent = static_cast<std::size_t>(n);
    while (outAt_ < out_.size() && sent >= out_[outAt_].iov_len) sent -= out_[outAt_++].iov_len;
    if (sent > 0) {
      out_[outAt_].iov_base = static_cast<char*>(out_[outAt_].iov_base) + sent;
      out_[outAt_].iov_len -= sent;
      return true;  // the socket took what it had room for
    }
  }
  return true;
}

void Connection::afterSent() {
  // The handler learns here that its answer is in the kernel's hands.
  response_.onSent();
  if (lingerAfter_) return startLinger();
  want_ = Want::read;  // for the body of the request, or the next request
}

// No more writes; whatever the peer still sends is read and dropped for a moment, so that the
// answer is not lost to a reset.
void Connection::startLinger() {
  ::shutdown(fd_.get(), SHUT_WR);
  want_ = Want::linger;
}

}  // namespace httpd
