#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "httpd/message.h"
#include "httpd/socket.h"
#include "httpd/waiting_room.h"

namespace httpd {

// How reading a request's head or body ended: with the request, with the connection gone (nobody
// to answer), or refused; a refusal's value is the status of the answer sent before closing.
enum class ReadStatus : unsigned {
  ok,
  closed,
  badRequest = 400,
  headTooLarge = 431,
};

// Reads the requests of one connection one after the other, pipelined ones included: a head of up
// to 1 MiB + 4096 bytes (request line and header fields), then its body, which is dropped. Bytes
// read past a request wait for the next. A head whose transfer coding does not end in chunked is
// a bad request: the body's end is then unknown, and reading on would take body bytes for the
// next request. Used by the connection's task only.
class RequestReader {
 public:
  // Waits for the peer's bytes in room.
  RequestReader(Socket& socket, WaitingRoom& room);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request's head; request() holds it after ok.
  boost::asio::awaitable<ReadStatus> readHead();
  // Whether the request whose head was read has no body left to read, as nearly every one.
  bool bodyDone() const;
  // Reads and drops the body of the request whose head was read, if it has one; answers
  // "100 Continue" first when an HTTP/1.1 client waits for it.
  boost::asio::awaitable<ReadStatus> drainBody();

  // The request whose head was read last.
  const Request& request() const;
  // Whether the connection may carry another request after this one, as its head tells.
  bool keepAlive() const;

 private:
  struct State;
  Socket& socket_;
  WaitingRoom& room_;
  std::unique_ptr<State> state_;
};

}  // namespace httpd
