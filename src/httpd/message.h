#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/on_sent.h"

namespace httpd {

// One header line: the name as sent or set, and its value.
struct Header {
  std::string name;
  std::string value;
};

// Whether two header names are equal, ignoring ASCII case.
bool sameHeaderName(std::string_view a, std::string_view b) noexcept;

// The head of one request. Its body, if it had one, was read and discarded before routing.
struct Request {
  std::string method;           // as sent, e.g. "GET"; methods are case-sensitive
  std::string target;           // as sent: path and query, "*", or an absolute URI
  int version = 11;             // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<Header> headers;  // in the order received

  // The value of the first line with that name, "" when there is none.
  std::string_view header(std::string_view name) const;
  // The values of all lines with that name, in order.
  std::vector<std::string_view> headerValues(std::string_view name) const;
};

// What a handler answers. The server owns the framing: it writes Content-Length itself (drops
// any Content-Length or Transfer-Encoding set here), closes the connection after the answer when
// a "Connection" header says "close", and leaves the body out for HEAD requests and for statuses
// that have none (1xx, 204, 304).
struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // written in this order
  std::string body;
  // The rest of the body, after `body`: texts shared with whoever made them and sent as they
  // are, in one gathered write with the head, rather than copied into `body`. None may change
  // while the answer holds it.
  std::vector<std::shared_ptr<const std::string>> sharedBody;
  // Run by the server once this answer is written or given up; on a server thread, or on the
  // thread that destroys a stopped server.
  OnSent onSent;

  // Replaces every line with that name by one line.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The bytes of `body` and of the shared texts.
  std::size_t bodySize() const;
};

// Answers one request. Called on a server thread, possibly for several requests at once, so it
// must be safe to call concurrently with itself.
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace httpd
