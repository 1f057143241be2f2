#include "httpd/request_parser.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/split.h"

namespace httpd {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// Classes of bytes, as bits in a table by byte, so that a check is one load.
constexpr unsigned char kToken = 1;      // may be in a method or a field name
constexpr unsigned char kTarget = 2;     // may be in a request target
constexpr unsigned char kFieldText = 4;  // may be in a field value or a chunk extension

constexpr std::array<unsigned char, 256> byteClasses() {
  std::array<unsigned char, 256> classes{};
  for (unsigned c = 0x21; c <= 0xFF; ++c) {
    if (c == 0x7F) continue;
    classes[c] = kTarget | kFieldText;
  }
  classes[' '] = classes['\t'] = kFieldText;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    classes[static_cast<unsigned char>(c)] |= kToken;
  for (unsigned c = '0'; c <= '9'; ++c) classes[c] |= kToken;
  for (unsigned c = 'a'; c <= 'z'; ++c) classes[c] |= kToken;
  for (unsigned c = 'A'; c <= 'Z'; ++c) classes[c] |= kToken;
  return classes;
}
constexpr std::array<unsigned char, 256> kClasses = byteClasses();

bool is(char c, unsigned char byteClass) {
  return (kClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaceAndTab(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// The first LF in bytes at or after `from`.
std::size_t findLf(std::string_view bytes, std::size_t from) {
  if (from >= bytes.size()) return kNotFound;
  const void* lf = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
  return lf == nullptr ? kNotFound
                       : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
}

// A Content-Length value: equal decimal numbers separated by commas (a proxy may have joined
// repeated lines).
bool parseContentLength(std::string_view value, std::uint64_t& length) {
  bool first = true;
  for (const std::string_view element : base::Split(value, ',')) {
    const std::string_view digits = trimSpaceAndTab(element);
    if (digits.empty()) return false;
    std::uint64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      const unsigned digit = static_cast<unsigned>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (!first && n != length) return false;
    length = n;
    first = false;
  }
  return true;
}

// A field line without its CRLF: the name (as sent) and the value without the white space
// around it. Lines that start with white space continue the last one in old messages; such
// folding is refused rather than guessed at.
bool splitFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  std::size_t colon = 0;
  while (colon < line.size() && is(line[colon], kToken)) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
  name = line.substr(0, colon);
  // One pass both checks the value's bytes and finds its ends.
  std::size_t first = kNotFound;
  std::size_t last = 0;
  for (std::size_t i = colon + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (!is(c, kFieldText)) return false;
    if (isSpaceOrTab(c)) continue;
    if (first == kNotFound) first = i;
    last = i;
  }
  value = first == kNotFound ? std::string_view() : line.substr(first, last + 1 - first);
  return true;
}

// A chunk line without its CRLF: the size in hex, then possibly extensions, which are dropped.
bool parseChunkLine(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (i == 16) return false;  // more than 64 bits
    size = size << 4 | digit;
  }
  if (i == 0) return false;
  // White space may come before the ";" of an extension, and only there.
  std::size_t ext = i;
  while (ext < line.size() && isSpaceOrTab(line[ext])) ++ext;
  if (ext == line.size()) return ext == i;
  if (line[ext] != ';') return false;
  for (std::size_t k = ext + 1; k < line.size(); ++k) {
    if (!is(line[k], kFieldText)) return false;
  }
  return true;
}

}  // namespace

ParseStep RequestParser::parseHead(std::string_view in, Request& request) {
  std::size_t skipped = 0;
  if (searched_ == 0) {
    while (skipped < in.size()) {
      if (in[skipped] == '\n') {
        ++skipped;
      } else if (in[skipped] == '\r') {
        if (skipped + 1 == in.size()) return {ParseStatus::needMore, skipped};
        // No request line starts with CR, so this one is bad as soon as it is not an empty line.
        if (in[skipped + 1] != '\n') return {ParseStatus::bad, skipped};
        skipped += 2;
      } else {
        break;
      }
    }
  }
  // Bytes past the limit cannot belong to a head we accept, so they are not searched.
  const std::string_view head = in.substr(skipped, kHeadLimit);
  for (;;) {
    const std::size_t lf = findLf(head, searched_);
    if (lf == kNotFound) {
      searched_ = head.size();
      if (in.size() - skipped > kHeadLimit) return {ParseStatus::tooLarge, skipped};
      return {ParseStatus::needMore, skipped};
    }
    if (lf == lineStart_ || head[lf - 1] != '\r') return {ParseStatus::bad, skipped};
    const std::string_view line = head.substr(lineStart_, lf - 1 - lineStart_);
    const bool requestLine = lineStart_ == 0;
    lineStart_ = searched_ = lf + 1;
    if (line.empty()) {
      // Empty lines before the request line were skipped, so this one ends the head.
      if (!finishHead(request)) return {ParseStatus::bad, skipped};
      return {ParseStatus::done, skipped + lf + 1};
    }
    if (!(requestLine ? parseRequestLine(line, request) : parseFieldLine(line, request))) {
      return {ParseStatus::bad, skipped};
    }
  }
}

bool RequestParser::parseRequestLine(std::string_view line, Request& request) {
  std::size_t methodEnd = 0;
  while (methodEnd < line.size() && is(line[methodEnd], kToken)) ++methodEnd;
  if (methodEnd == 0 || methodEnd == line.size() || line[methodEnd] != ' ') return false;
  std::size_t targetEnd = methodEnd + 1;
  while (targetEnd < line.size() && is(line[targetEnd], kTarget)) ++targetEnd;
  if (targetEnd == methodEnd + 1 || targetEnd == line.size() || line[targetEnd] != ' ') {
    return false;
  }
  const std::string_view version = line.substr(targetEnd + 1);
  if (version == "HTTP/1.1") {
    fields_.version = 11;
  } else if (version == "HTTP/1.0") {
    fields_.version = 10;
  } else {
    return false;
  }
  request.method.assign(line.data(), methodEnd);
  request.target.assign(line.data() + methodEnd + 1, targetEnd - methodEnd - 1);
  request.version = fields_.version;
  return true;
}

bool RequestParser::parseFieldLine(std::string_view line, Request& request) {
  std::string_view name;
  std::string_view value;
  if (!splitFieldLine(line, name, value) || !noteField(name, value)) return false;
  std::vector<Header>& headers = request.headers;
  if (fields_.count < headers.size()) {
    headers[fields_.count].name.assign(name);
    headers[fields_.count].value.assign(value);
  } else {
    headers.push_back(Header{std::string(name), std::string(value)});
  }
  ++fields_.count;
  return true;
}

bool RequestParser::noteField(std::string_view name, std::string_view value) {
  if (sameHeaderName(name, "content-length")) {
    std::uint64_t length = 0;
    if (!parseContentLength(value, length)) return false;
    if (fields_.hasContentLength && length != fields_.contentLength) return false;
    fields_.hasContentLength = true;
    fields_.contentLength = length;
  } else if (sameHeaderName(name, "transfer-encoding")) {
    // The codings of all lines form one list; it must end in "chunked", which may come once,
    // or the body's end is unknown.
    fields_.hasTransferEncoding = true;
    for (const std::string_view element : base::Split(value, ',')) {
      const std::string_view coding = trimSpaceAndTab(element);
      if (coding.empty()) continue;
      if (fields_.chunked) return false;
      fields_.chunked = sameHeaderName(coding, "chunked");
    }
  } else if (sameHeaderName(name, "connection")) {
    for (const std::string_view element : base::Split(value, ',')) {
      const std::string_view option = trimSpaceAndTab(element);
      if (sameHeaderName(option, "close")) fields_.close = true;
      if (sameHeaderName(option, "keep-alive")) fields_.keepAlive = true;
    }
  } else if (sameHeaderName(name, "expect") && !fields_.hasExpect) {
    fields_.hasExpect = true;
    fields_.expectsContinue = sameHeaderName(value, "100-continue");
  }
  return true;
}

bool RequestParser::finishHead(Request& request) {
  const Fields fields = fields_;
  fields_ = Fields();
  lineStart_ = searched_ = 0;
  if (fields.hasTransferEncoding && (!fields.chunked || fields.hasContentLength)) return false;
  request.headers.resize(fields.count);
  if (fields.chunked) {
    body_ = Body::chunkLine;
    bodyLineSearched_ = 0;
  } else if (fields.contentLength > 0) {
    body_ = Body::length;
    remaining_ = fields.contentLength;
  } else {
    body_ = Body::none;
  }
  // HTTP/1.0 has no transfer codings: one sent anyway says the framing of what follows cannot be
  // trusted.
  keepAlive_ = fields.version == 11
                   ? !fields.close
                   : fields.keepAlive && !fields.close && !fields.hasTransferEncoding;
  expectsContinue_ = fields.version == 11 && fields.expectsContinue && body_ != Body::none;
  return true;
}

ParseStep RequestParser::drainBody(std::string_view in) {
  if (body_ == Body::length) {
    const std::size_t take =
        in.size() < remaining_ ? in.size() : static_cast<std::size_t>(remaining_);
    remaining_ -= take;
    if (remaining_ > 0) return {ParseStatus::needMore, take};
    body_ = Body::none;
    return {ParseStatus::done, take};
  }
  if (body_ == Body::none) return {ParseStatus::done, 0};
  return drainChunked(in);
}

ParseStep RequestParser::drainChunked(std::string_view in) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (body_) {
      case Body::chunkData: {
        const std::size_t take =
            rest.size() < remaining_ ? rest.size() : static_cast<std::size_t>(remaining_);
        used += take;
        remaining_ -= take;
        if (remaining_ > 0) return {ParseStatus::needMore, used};
        body_ = Body::chunkDataCr;
        break;
      }
      case Body::chunkDataCr:
      case Body::chunkDataLf: {
        if (rest.empty()) return {ParseStatus::needMore, used};
        if (rest[0] != (body_ == Body::chunkDataCr ? '\r' : '\n')) return {ParseStatus::bad, used};
        ++used;
        body_ = body_ == Body::chunkDataCr ? Body::chunkDataLf : Body::chunkLine;
        break;
      }
      case Body::chunkLine:
      case Body::trailer: {
        // A chunk line may be kHeadLimit bytes long, the trailer lines together as much.
        const std::size_t limit = body_ == Body::chunkLine ? kHeadLimit : kHeadLimit - trailerSize_;
        const std::string_view window = rest.substr(0, limit);
        const std::size_t lf = findLf(window, bodyLineSearched_);
        if (lf == kNotFound) {
          bodyLineSearched_ = window.size();
          if (rest.size() > limit) return {ParseStatus::bad, used};
          return {ParseStatus::needMore, used};
        }
        if (lf == 0 || rest[lf - 1] != '\r') return {ParseStatus::bad, used};
        const std::string_view line = rest.substr(0, lf - 1);
        used += lf + 1;
        bodyLineSearched_ = 0;
        if (body_ == Body::chunkLine) {
          if (!parseChunkLine(line, remaining_)) return {ParseStatus::bad, used};
          if (remaining_ > 0) {
            body_ = Body::chunkData;
          } else {
            body_ = Body::trailer;
            trailerSize_ = 0;
          }
        } else if (line.empty()) {
          body_ = Body::none;
          return {ParseStatus::done, used};
        } else {
          std::string_view name;
          std::string_view value;
          if (!splitFieldLine(line, name, value)) return {ParseStatus::bad, used};
          trailerSize_ += lf + 1;
        }
        break;
      }
      case Body::length:
      case Body::none:
        return {ParseStatus::done, used};
    }
  }
}

}  // namespace httpd
