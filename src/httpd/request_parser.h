#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpd/message.h"

namespace httpd {

// Request line and header fields together, up to and including the empty line that ends them.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

enum class ParseStatus { needMore, done, bad, tooLarge };
struct ParseStep {
  ParseStatus status;
  std::size_t consumed;  // bytes of the input the caller drops now
};

// Parses the requests of one connection, one after the other, from the bytes the caller has
// buffered. Contract: each call's `in` starts with the bytes the previous call left unconsumed
// (the caller keeps them and appends what it reads next).
class RequestParser {
 public:
  // The head of the next request. Empty lines (CRLF or bare LF) before the request line are skipped
  // and consumed. On done, `request` holds method, target, version and the header lines (the
  // strings and the vector's elements are assigned in place, keeping their capacity from the last
  // request; the vector is resized to this request's line count at the end), and `consumed` is the
  // head's size. On needMore, consumed counts only skipped empty lines. bad: unparsable (the
  // caller answers 400 and closes). tooLarge: no end of head within kHeadLimit bytes (431).
  // Lines are stored as they arrive, so the calls for one head all get the same `request`.
  ParseStep parseHead(std::string_view in, Request& request);
  // After a done head: whether the request has no body left to read (no Content-Length, or 0,
  // and not chunked).
  bool bodyDone() const { return body_ == Body::none; }
  // After a done head: whether the connection may carry another request after this one.
  bool keepAlive() const { return keepAlive_; }
  // After a done head: whether an HTTP/1.1 client waits for "100 Continue" before its body
  // (first Expect line equals "100-continue" ignoring case, and the body is not done).
  bool expectsContinue() const { return expectsContinue_; }
  // Reads and drops body bytes of the request whose head was done; done once the whole body
  // (with a chunked body's trailer section) is consumed; needMore after consuming all it could;
  // bad on a malformed chunked body, or on a chunk line or trailer section of more than kHeadLimit
  // bytes.
  ParseStep drainBody(std::string_view in);

 private:
  // What the lines of the head seen so far say about framing and the connection.
  struct Fields {
    int version = 11;
    std::size_t count = 0;  // header lines stored
    bool hasContentLength = false;
    std::uint64_t contentLength = 0;
    bool hasTransferEncoding = false;
    bool chunked = false;  // "chunked" came, and so far last
    bool close = false;
    bool keepAlive = false;
    bool hasExpect = false;
    bool expectsContinue = false;  // of the first Expect line
  };
  // Where draining a body has got to.
  enum class Body { none, length, chunkLine, chunkData, chunkDataCr, chunkDataLf, trailer };

  bool parseRequestLine(std::string_view line, Request& request);
  bool parseFieldLine(std::string_view line, Request& request);
  bool noteField(std::string_view name, std::string_view value);
  bool finishHead(Request& request);
  ParseStep drainChunked(std::string_view in);

  // The head in progress, as offsets into `in` after the skipped empty lines.
  std::size_t lineStart_ = 0;  // first byte of the first line not yet parsed
  std::size_t searched_ = 0;   // bytes searched for a line end; 0 while nothing of it is seen
  Fields fields_;

  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  Body body_ = Body::none;
  std::uint64_t remaining_ = 0;       // bytes of the body, or of the current chunk, still to drop
  std::size_t bodyLineSearched_ = 0;  // bytes of the current chunk or trailer line searched
  std::size_t trailerSize_ = 0;       // bytes of the trailer lines already dropped
};

}  // namespace httpd
