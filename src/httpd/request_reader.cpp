#include "httpd/request_reader.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;

// Request line and header fields together, up to the empty line.
constexpr std::size_t kHeadLimit = 1048576 + 4096;
// Connections waiting in the event loop keep at most this much input buffer.
constexpr std::size_t kIdleBuffer = 16384;

// The bytes read from a connection and not yet parsed.
class InputBuffer {
 public:
  const char* data() const { return bytes_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room after the data, at least n bytes.
  asio::mutable_buffer prepare(std::size_t n) {
    if (bytes_.size() - end_ < n && begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (bytes_.size() - end_ < n) bytes_.resize(end_ + n);
    return asio::buffer(bytes_.data() + end_, bytes_.size() - end_);
  }
  void commit(std::size_t n) { end_ += n; }
  // Empty lines before a request line are ignored, as RFC 9112 asks of servers.
  void skipEmptyLines() {
    while (!empty()) {
      if (data()[0] == '\n') {
        consume(1);
      } else if (size() >= 2 && data()[0] == '\r' && data()[1] == '\n') {
        consume(2);
      } else {
        break;
      }
    }
  }
  // Gives the room back once everything read is parsed, all of it or what is above the most an
  // idle connection keeps.
  void releaseWhenEmpty() {
    if (empty() && bytes_.capacity() > 0) std::vector<char>().swap(bytes_);
  }
  void shrinkWhenEmpty() {
    if (empty() && bytes_.capacity() > kIdleBuffer) std::vector<char>().swap(bytes_);
  }
  // How much to read next: more when a large head is arriving.
  std::size_t readSize() const { return std::clamp<std::size_t>(size(), 4096, 65536); }

 private:
  std::vector<char> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects the request line and header fields; body bytes and trailer fields are dropped.
// Refuses a head whose transfer coding does not end in chunked.
// The request is written over in place, keeping the room of its texts and lines from one request
// of the connection to the next.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request(request) {
    header_limit(static_cast<std::uint32_t>(kHeadLimit));
    body_limit(boost::none);
    eager(false);  // stop after the head, so that its size is known
  }

  Request& request;
  bool transferCoded = false;  // a Transfer-Encoding line came

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (is_header_done()) return;  // a trailer
    if (field == bhttp::field::transfer_encoding) transferCoded = true;
    if (fields_ == request.headers.size()) request.headers.emplace_back();
    Header& h = request.headers[fields_++];
    h.name.assign(name.data(), name.size());
    h.value.assign(value.data(), value.size());
  }
  void on_header_impl(beast::error_code& ec) override {
    request.headers.resize(fields_);  // the lines of an earlier request past this one's
    if (transferCoded && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t fields_ = 0;  // the lines of this request in request.headers
};

}  // namespace

struct RequestReader::State {
  InputBuffer in;
  Request request;
  std::optional<RequestParser> parser;  // one per request, writing into request
  bool keepAlive = false;

  // Hands the buffered bytes to the parser; how many it took.
  std::size_t put(beast::error_code& ec) {
    const std::size_t n = parser->put(asio::const_buffer(in.data(), in.size()), ec);
    in.consume(n);
    return n;
  }
};

RequestReader::RequestReader(Socket& socket, WaitingRoom& room)
    : socket_(socket), room_(room), state_(std::make_unique<State>()) {}
RequestReader::~RequestReader() = default;

const Request& RequestReader::request() const { return state_->request; }
bool RequestReader::bodyDone() const { return state_->parser->is_done(); }
bool RequestReader::keepAlive() const { return state_->keepAlive; }

namespace {

// Reads what the peer sent next into the buffer's free room, waiting in the event loop with the
// room taken; how much, n, is left to commit. Not a coroutine of its own, which would cost a
// frame per request.
auto readSome(Socket& socket, InputBuffer& in, boost::system::error_code& ec) {
  in.shrinkWhenEmpty();
  return socket.async_read_some(in.prepare(in.readSize()), asio::redirect_error(use_awaitable, ec));
}

// The same in the waiting room, where thousands of connections may be held open without a
// request: the room is taken only once bytes have arrived. False when the peer closed or the
// connection broke. The socket is non-blocking: the read after the wake-up never blocks.
awaitable<bool> receiveParked(Socket& socket, WaitingRoom& room, InputBuffer& in) {
  for (;;) {
    in.releaseWhenEmpty();
    if (!co_await room.waitReadable(socket)) co_return false;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(in.prepare(in.readSize()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return false;
    in.commit(n);
    co_return true;
  }
}

}  // namespace

awaitable<ReadStatus> RequestReader::readHead() {
  State& s = *state_;
  RequestParser& parser = s.parser.emplace(s.request);
  std::size_t headBytes = 0;
  for (;;) {
    if (headBytes == 0) s.in.skipEmptyLines();
    if (!s.in.empty()) {
      beast::error_code ec;
      const std::size_t n = s.put(ec);
      headBytes += n;
      if (!ec && parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit) co_return ReadStatus::headTooLarge;
      if (ec && ec != bhttp::error::need_more) co_return ReadStatus::badRequest;
      if (!ec && n > 0) continue;
      if (headBytes + s.in.size() > kHeadLimit) co_return ReadStatus::headTooLarge;
    }
    boost::system::error_code ec;
    if (room_.crowded()) {
      if (!co_await receiveParked(socket_, room_, s.in)) co_return ReadStatus::closed;
    } else {
      s.in.commit(co_await readSome(socket_, s.in, ec));  // 0 on an error
      if (ec) co_return ReadStatus::closed;               // the peer closed or the connection broke
    }
  }
  if (headBytes > kHeadLimit) co_return ReadStatus::headTooLarge;
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted past this request.
  s.keepAlive = parser.keep_alive() && !(parser.transferCoded && parser.request.version < 11);
  co_return ReadStatus::ok;
}

awaitable<ReadStatus> RequestReader::drainBody() {
  State& s = *state_;
  RequestParser& parser = *s.parser;
  if (parser.is_done()) co_return ReadStatus::ok;
  const Request& request = parser.request;
  if (request.version >= 11 && sameHeaderName(request.header("Expect"), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ReadStatus::closed;
  }
  parser.eager(true);
  for (;;) {
    if (!s.in.empty()) {
      beast::error_code ec;
      const std::size_t n = s.put(ec);
      if (parser.is_done()) co_return ReadStatus::ok;
      if (ec && ec != bhttp::error::need_more) co_return ReadStatus::badRequest;
      if (!ec && n > 0) continue;
      // Only a chunk line or the trailer waits for more; neither may grow without end.
      if (s.in.size() > kHeadLimit) co_return ReadStatus::badRequest;
    }
    boost::system::error_code ec;
    if (room_.crowded()) {
      if (!co_await receiveParked(socket_, room_, s.in)) co_return ReadStatus::closed;
    } else {
      s.in.commit(co_await readSome(socket_, s.in, ec));  // 0 on an error
      if (ec) co_return ReadStatus::closed;               // the peer closed or the connection broke
    }
  }
}

}  // namespace httpd
