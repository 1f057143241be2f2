/*
 * Runs the request parser over literal byte strings and compares status, bytes consumed and the
 * stored request with what each input must give. Many tests go through parseBothWays, which calls
 * feed twice, once with the whole input and once a byte at a time, so that a result depending on
 * where reads happen to split shows up as a mismatch. feed plays the part of the connection: it
 * keeps unconsumed bytes, appends new ones, and moves from parseHead to drainBody once the head is
 * done. Tests about reuse between requests or about bodies too big to build call the parser
 * directly, because feed makes a new parser for each input and stops after one request.
 */
#include "httpd/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpd {

// GoogleTest finds this by argument-dependent lookup and uses it to print a status by name in a
// failure. It therefore has to stay in the namespace of ParseStatus; inside the unnamed namespace
// below, that lookup would not see it.
void PrintTo(ParseStatus status, std::ostream* out) {
  switch (status) {
    case ParseStatus::needMore:
      *out << "needMore";
      return;
    case ParseStatus::done:
      *out << "done";
      return;
    case ParseStatus::bad:
      *out << "bad";
      return;
    case ParseStatus::tooLarge:
      *out << "tooLarge";
      return;
  }
}

namespace {

using ParseStatus::bad;
using ParseStatus::done;
using ParseStatus::needMore;
using ParseStatus::tooLarge;

using Lines = std::vector<std::pair<std::string, std::string>>;

// Header has no equality operator, so the lines are turned into pairs of strings, which compare
// and print without further help. Order and repeated names are kept, so a comparison also catches
// swapped or merged lines.
Lines linesOf(const Request& request) {
  Lines lines;
  for (const Header& h : request.headers) lines.emplace_back(h.name, h.value);
  return lines;
}

// The start of an input, readable in a failure message.
std::string shown(std::string_view input) {
  std::string out;
  for (const char c : input.substr(0, 120)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // CR and LF are written as escapes because many cases differ just in their line ends, which
      // would otherwise be invisible in the trace.
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // The conversion to unsigned char matters where char is signed: a byte such as 0xC3 would be
      // negative, count as below 0x20 and give a negative table index. With it, bytes from 0x80 up
      // go out unchanged.
      const auto code = static_cast<unsigned char>(c);
      out += "\\x";
      // The high four bits pick the first digit and the low four the second: 0x1F gives 1 and 15,
      // hence "\x1F".
      out += "0123456789ABCDEF"[code >> 4];
      out += "0123456789ABCDEF"[code & 15];
    } else {
      out += c;
    }
  }
  // The count is the size of the full input, not of the part left out.
  if (input.size() > 120) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

// What came of one request's bytes.
struct Outcome {
  // When headDone is false this is parseHead's last status. When it is true it is drainBody's, or
  // still the head's "done" if there was no body to drain.
  ParseStatus status = needMore;  // of the head, or of the body once the head was done
  // Counts skipped empty lines, the head and the drained body, so it equals the input's size
  // exactly when nothing was left over.
  std::size_t consumed = 0;       // by all calls together
  Request request;
  // Needed beside status, since needMore or bad alone does not tell whether the head or the body
  // stopped.
  bool headDone = false;
  // As the done head left them.
  bool bodyDone = false;
  bool keepAlive = false;
  bool expectsContinue = false;
};

// Feeds `input` the way a connection does, `piece` new bytes at a time: each call gets what the
// previous one left unconsumed plus the new bytes. Goes through the head and then the body, and
// stops at the end of the input or at the first step that is neither needMore nor a done head.
Outcome feed(std::string_view input, std::size_t piece) {
  // `piece` must be at least 1: with 0, `next` would never advance, and a needMore on a non-empty
  // input would repeat without end.
  RequestParser parser;
  Outcome out;
  std::string pending;
  std::size_t next = 0;
  // The last piece is cut to what is left: 10 bytes in pieces of 4 arrive as 4, 4 and 2.
  const auto append = [&] {
    const std::size_t n = std::min(piece, input.size() - next);
    pending.append(input.substr(next, n));
    next += n;
  };
  // The first piece is added before the loop, so even an empty input makes one call to the parser,
  // with an empty view.
  append();
  for (;;) {
    const ParseStep step =
        out.headDone ? parser.drainBody(pending) : parser.parseHead(pending, out.request);
    // A parser claiming more bytes than it was given would make the sums below meaningless, so
    // this is checked on each step.
    EXPECT_LE(step.consumed, pending.size());
    // Dropping just the consumed bytes keeps the parser's contract. Its saved search offsets count
    // from the start of the unconsumed bytes, so dropping more or fewer would make them point at
    // the wrong place.
    if (step.consumed > 0) pending.erase(0, step.consumed);
    out.consumed += step.consumed;
    out.status = step.status;
    if (step.status == needMore) {
      // The end of the input is tested after the parser has seen the last byte, so the final
      // needMore is a verdict on the complete input.
      if (next == input.size()) return out;
      append();
    } else if (step.status == done && !out.headDone) {
      // No bytes are appended here: the next turn gives drainBody what is left in `pending`,
      // possibly nothing. With one-byte pieces it is empty at this point, and drainBody has to
      // answer needMore rather than fail.
      out.headDone = true;
      // These are copied now because draining changes the parser's state: bodyDone() turns true
      // once the body has been dropped.
      out.bodyDone = parser.bodyDone();
      out.keepAlive = parser.keepAlive();
      out.expectsContinue = parser.expectsContinue();
      // Stopping here leaves the bytes of a following request unconsumed, so a test can check that
      // the head took no more than its own.
      if (out.bodyDone) return out;
    } else {
      return out;
    }
  }
}

// The outcome of `input` given all at once, after checking that the same bytes arriving one at a
// time come to the same.
Outcome parseBothWays(std::string_view input) {
  // The piece is the size of the input, so a single append delivers everything; the lower bound of
  // 1 keeps feed's precondition for an empty input.
  Outcome whole = feed(input, std::max<std::size_t>(input.size(), 1));
  const Outcome bytewise = feed(input, 1);
  EXPECT_EQ(bytewise.status, whole.status) << "a byte at a time";
  // Holds for refused inputs too: for "\r\nGET / HTTP/1.1\n" both ways consume the 2 bytes of the
  // empty line and nothing of the bad head.
  EXPECT_EQ(bytewise.consumed, whole.consumed) << "a byte at a time";
  EXPECT_EQ(bytewise.headDone, whole.headDone) << "a byte at a time";
  // The request is compared only after a done head, as one that was refused or is still incomplete
  // may hold just some of its lines.
  if (whole.headDone && bytewise.headDone) {
    EXPECT_EQ(bytewise.request.method, whole.request.method) << "a byte at a time";
    EXPECT_EQ(bytewise.request.target, whole.request.target) << "a byte at a time";
    EXPECT_EQ(bytewise.request.version, whole.request.version) << "a byte at a time";
    EXPECT_EQ(linesOf(bytewise.request), linesOf(whole.request)) << "a byte at a time";
    EXPECT_EQ(bytewise.bodyDone, whole.bodyDone) << "a byte at a time";
    EXPECT_EQ(bytewise.keepAlive, whole.keepAlive) << "a byte at a time";
    EXPECT_EQ(bytewise.expectsContinue, whole.expectsContinue) << "a byte at a time";
  }
  return whole;
}

// Has five header lines, more than the head that follows it in the test on reusing storage, where
// this one provides the room.
const std::string kScrape =
    "GET /metrics HTTP/1.1\r\n"
    "Host: x\r\n"
    "User-Agent: Prometheus/2.53.0\r\n"
    "Accept: application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3\r\n"
    "Accept-Encoding: gzip\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n"
    "\r\n";

// Each input is exactly one request, so the consumed count must equal its size, with leading empty
// lines and the body included.
TEST(ParseHeadTest, ReadsWellFormedHeadsWithTheirBodies) {
  struct Case {
    std::string input;  // one whole request
    std::string method;
    std::string target;
    int version;
    Lines headers;
    bool keepAlive;
    bool bodyDone;
  };
  // The second case skips CRLF, LF, CRLF, LF, 6 bytes, before its request line. The HEAD case
  // shows that repeated names stay separate lines, and that white space is trimmed around a value
  // but kept inside it. The next one uses every punctuation mark a method may hold, and bytes from
  // 0x80 up in target and value.
  const std::vector<Case> cases = {
      {kScrape,
       "GET",
       "/metrics",
       11,
       {{"Host", "x"},
        {"User-Agent", "Prometheus/2.53.0"},
        {"Accept",
         "application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3"},
        {"Accept-Encoding", "gzip"},
        {"X-Prometheus-Scrape-Timeout-Seconds", "10"}},
       true,
       true},
      {"\r\n\n\r\n\nGET / HTTP/1.1\r\n\r\n", "GET", "/", 11, {}, true, true},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", 10, {}, false, true},
      {"HEAD * HTTP/1.1\r\nX-Empty:\r\nx-padded: \t a \t b \t\r\nX-Empty:   \r\n\r\n",
       "HEAD",
       "*",
       11,
       {{"X-Empty", ""}, {"x-padded", "a \t b"}, {"X-Empty", ""}},
       true,
       true},
      {"!#$%&'*+-.^_`|~09azAZ http://h:9105/a?b=%20~\xC3\xA9 HTTP/1.1\r\n"
       "X-Text: caf\xC3\xA9 \"q\" (c) \x80\xFF\r\n\r\n",
       "!#$%&'*+-.^_`|~09azAZ",
       "http://h:9105/a?b=%20~\xC3\xA9",
       11,
       {{"X-Text", "caf\xC3\xA9 \"q\" (c) \x80\xFF"}},
       true,
       true},
      {"POST /a HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "POST",
       "/a",
       11,
       {{"Content-Length", "5"}, {"Connection", "close"}},
       false,
       false},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST",
       "/a",
       11,
       {{"Transfer-Encoding", "chunked"}},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.input));
    const Outcome out = parseBothWays(c.input);
    ASSERT_EQ(out.status, done);
    ASSERT_TRUE(out.headDone);
    EXPECT_EQ(out.consumed, c.input.size());
    EXPECT_EQ(out.request.method, c.method);
    EXPECT_EQ(out.request.target, c.target);
    EXPECT_EQ(out.request.version, c.version);
    EXPECT_EQ(linesOf(out.request), c.headers);
    EXPECT_EQ(out.keepAlive, c.keepAlive);
    // False for the two POST cases although their final status is done: it tells how things stood
    // right after the head, before feed drained the body.
    EXPECT_EQ(out.bodyDone, c.bodyDone);
  }
}

TEST(ParseHeadTest, WaitsForTheEndOfTheHeadConsumingOnlyEmptyLinesBeforeIt) {
  struct Case {
    std::string input;
    std::size_t consumed;
  };
  // In "\r\n\n\r" the first 3 bytes are two empty lines. The last CR is held back, because an LF
  // may still follow and make it a third one; consuming it early would lose half of a line end.
  const std::vector<Case> cases = {
      {"", 0},
      {"\r", 0},
      {"\r\n\n\r", 3},
      {"\r\n\nGET / HT", 3},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.input));
    const Outcome out = parseBothWays(c.input);
    EXPECT_EQ(out.status, needMore);
    EXPECT_EQ(out.consumed, c.consumed);
  }
}

// Some of these end before the head does: what is wrong must be refused without more bytes.
TEST(ParseHeadTest, RejectsMalformedHeads) {
  // The two inputs with a NUL byte give their length, 20 and 26, because a string built from a
  // plain literal would end at the NUL and test something else. A CR inside a line is not a line
  // end: "HTTP/1.1\rX: y" is read as one version text and refused. An LF directly after a CRLF is
  // refused as well, rather than taken for the empty line that ends the head.
  const std::vector<std::string> inputs = {
      // Request line.
      " GET / HTTP/1.1\r\n\r\n",
      "\rGET / HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET /  HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "GET\t/ HTTP/1.1\r\n\r\n",
      "GET /\tHTTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /a\x7F HTTP/1.1\r\n\r\n",
      std::string("GET /a\0 HTTP/1.1\r\n\r\n", 20),
      "GET HTTP/1.1\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.2\r\n\r\n",
      "GET / HTTP/1.10\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET / HTTP/1\r\n\r\n",
      "GET / HTTP/1.1\rX: y\r\n\r\n",
      // LF without CR.
      "\r\nGET / HTTP/1.1\n",
      "GET / HTTP/1.1\r\nHost: x\n",
      "GET / HTTP/1.1\r\nHo\nst",
      "GET / HTTP/1.1\r\nHost: x\r\n\n",
      // Field lines.
      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost x\r\n\r\n",
      "GET / HTTP/1.1\r\n: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHo(st: x\r\n\r\n",
      "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\tfolded: y\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26),
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x7F\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\x1F\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(shown(input));
    // Only the status is listed; that both ways of feeding refuse after the same number of bytes
    // is checked in parseBothWays.
    EXPECT_EQ(parseBothWays(input).status, bad);
  }
}

// Content-Length and Transfer-Encoding decide where the body ends; anything unclear is refused.
TEST(ParseHeadTest, FramesTheBodyByContentLengthOrChunkedOnly) {
  struct Case {
    std::string fields;  // header lines of a POST, each with its CRLF
    std::string body;    // the bytes after the head
    ParseStatus status;  // of the head, or of the body when the head is done
    bool bodyDone;       // right after a done head
  };
  // 18446744073709551615 is the largest 64-bit number, and one more must be refused rather than
  // wrap to 0. Repeated lengths are compared as numbers, so 005 agrees with 5. Empty list elements
  // are refused in Content-Length but skipped in Transfer-Encoding. A Content-Length beside
  // chunked is refused even when it is 0, since its presence counts and not its value.
  const std::vector<Case> cases = {
      {"", "", done, true},
      {"Content-Length: 0\r\n", "", done, true},
      {"Content-Length: 5\r\n", "hello", done, false},
      {"Content-Length: 5\r\n", "hell", needMore, false},
      {"content-length: 5, 5,\t5 \r\n", "hello", done, false},
      {"Content-Length: 5\r\nContent-Length: 005\r\n", "hello", done, false},
      {"Content-Length: 18446744073709551615\r\n", "abc", needMore, false},
      {"Content-Length: 18446744073709551616\r\n", "", bad, false},
      {"Content-Length: \r\n", "", bad, false},
      {"Content-Length: 5,\r\n", "", bad, false},
      {"Content-Length: ,5\r\n", "", bad, false},
      {"Content-Length: 5,,5\r\n", "", bad, false},
      {"Content-Length: 5, 6\r\n", "", bad, false},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "", bad, false},
      {"Content-Length: 5 5\r\n", "", bad, false},
      {"Content-Length: +5\r\n", "", bad, false},
      {"Content-Length: -1\r\n", "", bad, false},
      {"Content-Length: 0x5\r\n", "", bad, false},
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", done, false},
      {"transfer-encoding: CHUNKED\r\n", "0\r\n\r\n", done, false},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", done, false},
      {"Transfer-Encoding: , gzip ,, chunked ,\r\n", "0\r\n\r\n", done, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", done, false},
      {"Transfer-Encoding: gzip\r\n", "", bad, false},
      {"Transfer-Encoding: \r\n", "", bad, false},
      {"Transfer-Encoding: chunked, gzip\r\n", "", bad, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "", bad, false},
      {"Transfer-Encoding: chunked, chunked\r\n", "", bad, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "", bad, false},
      {"Transfer-Encoding: xchunked\r\n", "", bad, false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "", bad, false},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "", bad, false},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", "", bad, false},
  };
  for (const Case& c : cases) {
    const std::string input = "POST / HTTP/1.1\r\n" + c.fields + "\r\n" + c.body;
    SCOPED_TRACE(shown(input));
    const Outcome out = parseBothWays(input);
    EXPECT_EQ(out.status, c.status);
    // The bad cases fail in the head, so there is no body state to compare. In the others all
    // input is consumed, even on needMore: "hell" is dropped at once while the parser waits for
    // the fifth byte.
    if (c.status != bad) {
      EXPECT_TRUE(out.headDone);
      EXPECT_EQ(out.bodyDone, c.bodyDone);
      EXPECT_EQ(out.consumed, input.size());
    }
  }
}

TEST(ParseHeadTest, KeepsTheConnectionAliveAsTheVersionAndConnectionTokensSay) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  // Options are compared whole and without regard to case, so "closed" is not "close". When both
  // options come, "close" wins whatever their order or line.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: te\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: closed, xclose\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: upgrade ,KEEP-ALIVE\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alives\r\n\r\n", false},
      // HTTP/1.0 has no transfer codings, so what follows such a request is not trusted; the
      // request itself is read as chunked.
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.head));
    const Outcome out = parseBothWays(c.head);
    // The final status is not checked: the chunked cases have no body bytes, so they end in
    // needMore, yet the head's answers are already known.
    ASSERT_TRUE(out.headDone);
    EXPECT_EQ(out.keepAlive, c.keepAlive);
  }
}

TEST(ParseHeadTest, ExpectsContinueOnlyForAnHttp11BodyAfterTheFirstExpectLine) {
  struct Case {
    std::string head;
    bool expectsContinue;
  };
  // The Expect value is compared as one text, not as a list, so "100-continue, x" does not count.
  // The last two cases have the same two lines in opposite order, and the first line decides.
  const std::vector<Case> cases = {
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true},
      {"PUT / HTTP/1.1\r\nexpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue, x\r\nContent-Length: 5\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x\r\nContent-Length: 5\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.head));
    const Outcome out = parseBothWays(c.head);
    // Cases with a body end in needMore because its bytes are not supplied; the expectation was
    // recorded when the head was done.
    ASSERT_TRUE(out.headDone);
    EXPECT_EQ(out.expectsContinue, c.expectsContinue);
  }
}

// A head of `size` bytes, through its empty line, with one long field line.
std::string headOfSize(std::size_t size) {
  // `start` is 19 bytes long and the two line ends take 4, so a size of 30 gets 7 letters. The
  // size must be at least 23, or the unsigned subtraction below wraps round to a huge count.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST(ParseHeadTest, RefusesAHeadLongerThanTheLimitOnceTheLimitIsPassed) {
  struct Case {
    std::string label;
    std::string input;
    ParseStatus status;
    std::size_t consumed;
  };
  // The final LF of limitHead is the last byte the parser searches, while that of overHead lies
  // one byte further and is never found.
  const std::string limitHead = headOfSize(kHeadLimit);
  const std::string overHead = headOfSize(kHeadLimit + 1);
  // Leading empty lines do not count towards the limit, though they do count as consumed. A head
  // with exactly kHeadLimit bytes and no end yet is still needMore; tooLarge takes one byte more.
  const std::vector<Case> cases = {
      {"exactly the limit", limitHead, done, kHeadLimit},
      {"the limit after empty lines", "\r\n\r\n" + limitHead, done, kHeadLimit + 4},
      {"the limit, then the next request", limitHead + "GET / HTTP/1.1\r\n\r\n", done, kHeadLimit},
      {"the limit without its end", limitHead.substr(0, kHeadLimit - 1) + "a", needMore, 0},
      {"one byte over, before its end", overHead.substr(0, kHeadLimit + 1), tooLarge, 0},
      {"one byte over", overHead, tooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome out = parseBothWays(c.input);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.consumed, c.consumed);
  }
}

// Not timed: a parser that searched or parsed the head from its start on every call would take
// minutes here rather than a fraction of a second.
TEST(ParseHeadTest, TakesAMebibyteHeadAByteAtATimeInLinearTime) {
  std::string manyLines = "GET / HTTP/1.1\r\n";
  std::size_t lines = 0;
  // Each line is 15 bytes, so the loop passes 1048576 by at most 14. With the closing empty line
  // the head stays well within kHeadLimit, which is 4096 bytes larger.
  for (; manyLines.size() < 1048576; ++lines) manyLines += "X-Line: value\r\n";
  manyLines += "\r\n";
  struct Case {
    std::string label;
    std::string head;
    std::size_t lines;
  };
  // The two shapes catch different repeated work: many lines would be slow if finished lines were
  // parsed again, one long line if its bytes were searched again for the LF. Starting over on each
  // call would touch about 1048576² / 2, or 5.5e11, bytes.
  const std::vector<Case> cases = {
      {"many short lines", manyLines, lines},
      {"one long line", headOfSize(1048576), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Uses feed directly, as the whole-input run of parseBothWays would add nothing to a check of
    // growing input.
    const Outcome out = feed(c.head, 1);
    EXPECT_EQ(out.status, done);
    EXPECT_EQ(out.consumed, c.head.size());
    EXPECT_EQ(out.request.headers.size(), c.lines);
  }
}

// One parser and one Request serve all three requests, so anything not reset between heads shows.
// The first sets a length, an expectation, "close" and five lines; the second must show none of
// these.
TEST(ParseHeadTest, ReadsPipelinedRequestsIntoOneRequestSeeingOnlyEachOnesLines) {
  const std::string first =
      "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
      "Connection: close\r\nX-Extra: 1\r\n\r\n";
  const std::string second = "GET /second HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string third = "GET /third HTTP/1.1\r\n\r\n";
  std::string buffer = first + "abc" + second + third;
  RequestParser parser;
  Request request;

  ParseStep step = parser.parseHead(buffer, request);
  ASSERT_EQ(step.status, done);
  EXPECT_EQ(step.consumed, first.size());
  EXPECT_EQ(request.headers.size(), 5u);
  EXPECT_FALSE(parser.bodyDone());
  EXPECT_TRUE(parser.expectsContinue());
  EXPECT_FALSE(parser.keepAlive());
  // The test does the caller's share of the contract here: the next call's input must start at the
  // first byte not consumed, now the body "abc".
  buffer.erase(0, step.consumed);
  step = parser.drainBody(buffer);
  ASSERT_EQ(step.status, done);
  // The buffer already holds the later requests, so taking exactly 3 shows that draining stops at
  // the body's end.
  EXPECT_EQ(step.consumed, 3u);
  buffer.erase(0, step.consumed);

  step = parser.parseHead(buffer, request);
  ASSERT_EQ(step.status, done);
  EXPECT_EQ(step.consumed, second.size());
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/second");
  EXPECT_EQ(request.version, 10);
  // The parentheses keep the comma within the braces from splitting the macro's arguments. The
  // four further elements left from the first request must be gone.
  EXPECT_EQ(linesOf(request), (Lines{{"Connection", "keep-alive"}}));
  EXPECT_TRUE(parser.bodyDone());
  EXPECT_FALSE(parser.expectsContinue());
  EXPECT_TRUE(parser.keepAlive());
  buffer.erase(0, step.consumed);

  step = parser.parseHead(buffer, request);
  ASSERT_EQ(step.status, done);
  EXPECT_EQ(step.consumed, third.size());
  EXPECT_EQ(request.target, "/third");
  EXPECT_EQ(request.version, 11);
  EXPECT_TRUE(request.headers.empty());
  // True by the HTTP/1.1 default, without a Connection line; the "keep-alive" seen in the second
  // request plays no part.
  EXPECT_TRUE(parser.keepAlive());
}

// A scrape's head fits in the room the previous scrape's left, asking for no memory.
TEST(ParseHeadTest, StoresTheNextHeadInTheRoomOfTheLast) {
  RequestParser parser;
  Request request;
  ASSERT_EQ(parser.parseHead(kScrape, request).status, done);
  // Lists capacities by position: method, target, then name and value of each line. It refers to
  // the request rather than copying it, so each call measures the current state.
  const auto room = [&request] {
    std::vector<std::size_t> out = {request.method.capacity(), request.target.capacity()};
    for (const Header& h : request.headers) {
      out.push_back(h.name.capacity());
      out.push_back(h.value.capacity());
    }
    return out;
  };
  const std::vector<std::size_t> before = room();
  const std::size_t lines = request.headers.capacity();
  // Shorter, but with values too long to be kept inside the string objects themselves.
  const std::string_view next =
      "GET / HTTP/1.1\r\nHost: y\r\nUser-Agent: Prometheus/2.0.0\r\n"
      "Accept: text/plain;version=0.0.4\r\n\r\n";
  ASSERT_EQ(parser.parseHead(next, request).status, done);
  ASSERT_EQ(request.headers.size(), 3u);
  // Three lines overwrite the first three of five elements, and shrinking a vector leaves its
  // capacity alone, so an equal number means no new element storage was needed.
  EXPECT_EQ(request.headers.capacity(), lines);
  const std::vector<std::size_t> after = room();
  // `after` has 8 entries and `before` 12, so the index stays in range, and equal indexes mean the
  // same string object. A smaller capacity would mean that a string was replaced instead of
  // assigned in place.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_GE(after[i], before[i]) << i;
}

// Complete through its empty line, so whatever a test appends is read as the chunked body.
const std::string kChunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(DrainBodyTest, DropsAChunkedBodyWithExtensionsAndTrailersInAnyPieces) {
  // The size 1A is 26 in decimal, the length of the alphabet chunk, and has the white space that
  // is allowed before a ";". The zero chunk is followed by two trailer lines and the empty line
  // that ends the body.
  const std::string body =
      "5;name=value;quoted=\"a \\\" b\"\r\nhello\r\n"
      "1A ; x\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0;last\r\nX-Trailer: a\r\nOther:b\r\n\r\n";
  const std::string input = kChunkedHead + body + "GET /next HTTP/1.1\r\n\r\n";
  // The small sizes cut sizes, line ends and data at varying places; 1000 exceeds the whole input,
  // so everything arrives at once.
  for (const std::size_t piece : {1, 2, 3, 5, 7, 16, 64, 1000}) {
    SCOPED_TRACE(piece);
    const Outcome out = feed(input, piece);
    EXPECT_EQ(out.status, done);
    // The request after the body must remain: consuming any of it would damage the next head on
    // the connection.
    EXPECT_EQ(out.consumed, kChunkedHead.size() + body.size());
  }
}

TEST(DrainBodyTest, ReadsChunkLinesAndTrailersStrictly) {
  struct Case {
    std::string body;
    ParseStatus status;
  };
  // Sixteen F digits are the largest size that fits 64 bits; the 17-digit number is refused. The
  // limit counts digits, not value, so leading zeros use it up too. White space after a size is
  // refused unless a ";" follows, and after a chunk's data nothing but CRLF will do.
  const std::vector<Case> cases = {
      {"0\r\n\r\n", done},
      {"000\r\n\r\n", done},
      {"0;\r\n\r\n", done},
      {"a\r\n0123456789\r\n0\r\n\r\n", done},
      {"FFFFFFFFFFFFFFFF\r\nabc", needMore},
      {"0\r\nX: a\r\n", needMore},
      {"\r\n", bad},
      {"g\r\n", bad},
      {"-5\r\n", bad},
      {"0x5\r\n", bad},
      {"5 \r\n", bad},
      {"5 x\r\n", bad},
      {"10000000000000000\r\n", bad},
      {"5;a\x01\r\n", bad},
      {"5;a\rb\r\n", bad},
      {"5;a\x7F\r\n", bad},
      {"5\n", bad},
      {"5;a\n", bad},
      {"5\r\nhelloX", bad},
      {"5\r\nhello\rX", bad},
      {"5\r\nhello\n", bad},
      {"0\r\nX: a\n", bad},
      {"0\r\n\n", bad},
      {"0\r\nno colon\r\n\r\n", bad},
      {"0\r\nX: a\r\n folded\r\n\r\n", bad},
      {"0\r\nX: a\x01\r\n\r\n", bad},
  };
  for (const Case& c : cases) {
    const std::string input = kChunkedHead + c.body;
    SCOPED_TRACE(shown(c.body));
    EXPECT_EQ(parseBothWays(input).status, c.status);
  }
}

TEST(DrainBodyTest, LimitsAChunkLineAndTheTrailerSectionToTheHeadLimit) {
  // A chunk line of kHeadLimit bytes with its CRLF, and the same without its end.
  const std::string longLine = "1;" + std::string(kHeadLimit - 4, 'e') + "\r\n";
  // Two bytes of "1;" and kHeadLimit - 2 letters fill the limit without a line end, the longest
  // input that may still wait for more.
  const std::string endless = "1;" + std::string(kHeadLimit - 2, 'e');
  // A trailer section of kHeadLimit bytes with its empty line, in many lines.
  std::string trailer;
  while (trailer.size() + 14 + 9 <= kHeadLimit) trailer += "X: 123456789\r\n";
  // The loop stops with 9 to 22 bytes to go, so this subtraction cannot wrap. Here 75190 lines of
  // 14 bytes make 1052660, leaving 12: five letters and 7 bytes for "X: " and the two line ends.
  trailer += "X: " + std::string(kHeadLimit - trailer.size() - 7, 'v') + "\r\n\r\n";
  ASSERT_EQ(longLine.size(), kHeadLimit);
  ASSERT_EQ(trailer.size(), kHeadLimit);
  struct Case {
    std::string label;
    std::string body;
    ParseStatus status;
  };
  // The trailer cases put a 6-byte line in front of a section that already fills the limit. No
  // single line is too long there, so they pass only if the parser adds up the sizes of the lines.
  // Cutting 5 bytes off the last one leaves a section one byte over the limit with its final line
  // unfinished.
  const std::vector<Case> cases = {
      {"a chunk line at the limit", longLine + "x\r\n0\r\n\r\n", done},
      {"a chunk line over it", "1;e" + longLine.substr(2), bad},
      {"a chunk line at the limit without its end", endless, needMore},
      {"a chunk line over it without its end", endless + "e", bad},
      {"a trailer at the limit", "0\r\n" + trailer, done},
      {"a trailer over it", "0\r\nX: a\r\n" + trailer, bad},
      {"a trailer over it without its end", "0\r\nX: a\r\n" + trailer.substr(0, kHeadLimit - 5),
       bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseBothWays(kChunkedHead + c.body).status, c.status);
  }
}

TEST(DrainBodyTest, DropsAHugeContentLengthBodyPieceByPieceAndNoFurther) {
  // The braces make the shift 64 bits wide; 3 << 30 does not fit a 32-bit int.
  constexpr std::uint64_t kLength = std::uint64_t{3} << 30;
  RequestParser parser;
  Request request;
  const std::string head =
      "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
  ASSERT_EQ(parser.parseHead(head, request).status, done);
  ASSERT_FALSE(parser.bodyDone());
  // The same 1 MiB string stands for each part of the body, so 3 GiB are drained without being
  // held in memory. Nothing has to be carried over between calls because each piece is consumed
  // whole.
  const std::string piece(1 << 20, 'b');
  std::uint64_t left = kLength;
  // Of 3072 pieces, 3071 go through the loop with needMore; the last, which reaches the length
  // exactly, is left for the call after it.
  while (left > piece.size()) {
    const ParseStep step = parser.drainBody(piece);
    ASSERT_EQ(step.status, needMore);
    ASSERT_EQ(step.consumed, piece.size());
    left -= step.consumed;
  }
  const ParseStep last = parser.drainBody(piece);
  EXPECT_EQ(last.status, done);
  EXPECT_EQ(last.consumed, left);
  // A new head is accepted straight away, so draining left no state behind that would affect the
  // next request.
  EXPECT_EQ(parser.parseHead("GET / HTTP/1.1\r\n\r\n", request).status, done);
}

}  // namespace
}  // namespace httpd
