#include "httpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "httpd/response_text.h"
#include "httpd/test_client.h"
#include "httpd/vars.h"

namespace httpd {
namespace {

using testing::connectLoopback;
using testing::Reader;
using testing::sendAll;
using testing::withoutDate;

// An answer as the server writes it, Date left out: status line, headers, Content-Length, body.
std::string answer(std::string_view statusLine, std::vector<std::string> headers,
                   std::string_view body) {
  std::string out(statusLine);
  out += "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

const std::string kNotFound =
    answer("HTTP/1.1 404 Not Found",
           {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"},
           "404 page not found\n");

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// What the test route answers: the method and target it saw.
std::string echoed(std::string_view method, std::string_view target) {
  const std::string body = std::string(method) + " " + std::string(target) + "\n";
  return answer("HTTP/1.1 200 OK", {"Content-Type: text/plain"}, body);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/metrics", [](const Request& r, Response& res) {
      res.set("Content-Type", "text/plain");
      res.set("Content-Length", "999");  // stale: the server writes the real one
      res.body = r.method + " " + r.target + "\n";
    });
    router_.handle("/bodyless-head", [](const Request& r, Response& res) {
      if (r.method != "HEAD") res.body = "full\n";
    });
    // Every header line it saw, in order, one a line.
    router_.handle("/fields", [](const Request& r, Response& res) {
      for (const Header& h : r.headers) res.body += h.name + "=" + h.value + "\n";
    });
    router_.handle("/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); });
    // A body of its own text and shared texts, many times what the socket buffers hold.
    router_.handle("/pieces", [this](const Request& r, Response& res) {
      res.body = r.target == "/pieces?shared-only" ? "" : "own text;";
      res.sharedBody = pieces_;
    });
    // An answer far larger than the socket buffers hold, whose hook counts its runs.
    router_.handle("/sent", [this](const Request& r, Response& res) {
      res.body.assign(kLargeBody, 'x');
      res.onSent = [this] { ++sent_; };
      ++handled_;
      if (r.target == "/sent?wait") released_.wait_for(std::chrono::seconds(5));
      if (r.target == "/sent?throw") throw std::runtime_error("after the hook was set");
    });
    publishVars(router_);
    Options options;
    options.logError = [this](std::string_view m) {
      const std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(m);
    };
    auto server = Server::listen(0, std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server.value());
    thread_ = std::thread([this] { served_ = server_->serve(router_).text(); });
  }

  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    if (server_) {
      server_->stop();
      thread_.join();
      EXPECT_EQ(served_, "http: Server closed");
    }
  }

  // A new connection, closed at the end of the test.
  Reader open(bool ipv6 = false, int receiveBuffer = 0) {
    const int fd = connectLoopback(server_->port(), ipv6, receiveBuffer);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return Reader{fd, {}};
  }

  // Closes a connection with a reset, as a client that gives up does.
  void reset(const Reader& r) {
    const linger abort{1, 0};
    ::setsockopt(r.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(r.fd);
    std::erase(fds_, r.fd);
  }

  std::vector<std::string> logs() {
    const std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string served_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::string> logs_;

  // What /pieces shares: texts of sizes on both sides of the socket's buffers, empty ones among
  // them, each of a byte of its own so that a misplaced range shows.
  const std::vector<std::shared_ptr<const std::string>> pieces_ = [] {
    std::vector<std::shared_ptr<const std::string>> texts;
    char fill = 'a';
    for (std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{3 << 20}, std::size_t{7},
                             std::size_t{0}, std::size_t{65536}, std::size_t{1 << 20}}) {
      texts.push_back(std::make_shared<const std::string>(size, fill++));
    }
    return texts;
  }();

  static constexpr std::size_t kLargeBody = 16 << 20;
  std::atomic<int> handled_ = 0;  // requests the /sent route has answered
  std::atomic<int> sent_ = 0;     // runs of its answers' hooks
  std::promise<void> release_;    // lets a waiting /sent?wait answer go
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(ServerTest, AnswersEachRouteExactly) {
  const std::string allowGetHead =
      answer("HTTP/1.1 405 Method Not Allowed",
             {"Allow: GET, HEAD", "Content-Type: text/plain; charset=utf-8",
              "X-Content-Type-Options: nosniff"},
             "Method Not Allowed\n");
  auto moved = [](std::string_view location) {
    return answer("HTTP/1.1 301 Moved Permanently",
                  {"Location: " + std::string(location), "Content-Type: text/html; charset=utf-8"},
                  "<a href=\"" + std::string(location) + "\">Moved Permanently</a>.\n\n");
  };
  struct Case {
    std::string request;
    std::string expected;
    bool closes = false;
  };
  const std::vector<Case> cases = {
      {get("/"), kNotFound},
      {get("/health"), kNotFound},
      {get("/metrics/"), kNotFound},
      {get("/metrics/x"), kNotFound},
      {get("/Metrics"), kNotFound},
      {get("/metrics"), echoed("GET", "/metrics")},
      {get("/metrics?x=1"), echoed("GET", "/metrics?x=1")},
      {get("http://t/metrics"), echoed("GET", "http://t/metrics")},
      {get("/%6detrics"), echoed("GET", "/%6detrics")},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       echoed("POST", "/metrics")},
      {"DELETE /metrics HTTP/1.1\r\nHost: t\r\n\r\n", echoed("DELETE", "/metrics")},
      {"BREW /metrics HTTP/1.1\r\nHost: t\r\n\r\n", echoed("BREW", "/metrics")},
      {get("//metrics"), moved("/metrics")},
      {get("/./metrics"), moved("/metrics")},
      {get("/a/../metrics"), moved("/metrics")},
      {get("/metrics/./?x=1"), moved("/metrics/?x=1")},
      {get("/a/..%2F..%2fmetrics?"), moved("/metrics")},
      {get("/%2e%2e/a%20b/.."), moved("/")},
      {get("//x%3Cy/"), moved("/x%3Cy/")},
      {"POST //metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       answer("HTTP/1.1 301 Moved Permanently", {"Location: /metrics"}, "")},
      {"DELETE /debug/vars HTTP/1.1\r\nHost: t\r\n\r\n", allowGetHead},
      {"POST /debug/vars HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", allowGetHead},
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", answer("HTTP/1.1 200 OK", {}, "")},
      {"GET * HTTP/1.1\r\nHost: t\r\n\r\n",
       answer("HTTP/1.1 400 Bad Request", {"Connection: close"}, ""), true},
  };
  for (const Case& c : cases) {
    Reader r = open();
    ASSERT_TRUE(sendAll(r.fd, c.request));
    EXPECT_EQ(withoutDate(r.response()), c.expected) << c.request;
    if (c.closes) {
      EXPECT_EQ(r.untilClose(), "") << c.request;
    }
  }
}

TEST_F(ServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
  Reader r = open();
  // The second request shows that no body bytes followed the first answer.
  ASSERT_TRUE(sendAll(r.fd, "HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n" + get("/nothing")));
  const std::string full = echoed("GET", "/metrics");
  const std::string headers = full.substr(0, full.find("\r\n\r\n") + 4);
  EXPECT_EQ(withoutDate(r.response(true)),
            headers.substr(0, headers.find("Content-Length")) + "Content-Length: 14\r\n\r\n");
  EXPECT_EQ(withoutDate(r.response()), kNotFound);

  // A handler that leaves the body out for HEAD: its length is unknown, so none is sent.
  Reader bodyless = open();
  ASSERT_TRUE(sendAll(bodyless.fd, "HEAD /bodyless-head HTTP/1.1\r\n\r\n" + get("/x")));
  EXPECT_EQ(withoutDate(bodyless.response(true)), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(withoutDate(bodyless.response()), kNotFound);

  Reader vars = open();
  ASSERT_TRUE(sendAll(vars.fd, "HEAD /debug/vars HTTP/1.1\r\nHost: t\r\n\r\n" + get("/x")));
  const std::string head = withoutDate(vars.response(true));
  EXPECT_EQ(head.substr(0, head.find("Content-Length")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(withoutDate(vars.response()), kNotFound);
}

// A body in pieces goes out as one text, whatever the writes the kernel took cut it into: read
// through a small receive buffer, slowly at first, so that writes end inside and between pieces.
TEST_F(ServerTest, SendsABodyInPiecesAsOneText) {
  std::string shared;
  for (const auto& text : pieces_) shared += *text;
  const std::string whole = answer("HTTP/1.1 200 OK", {}, "own text;" + shared);
  const std::string sharedOnly = answer("HTTP/1.1 200 OK", {}, shared);
  Reader r = open(false, 4096);
  ASSERT_TRUE(sendAll(r.fd, get("/pieces") + "HEAD /pieces HTTP/1.1\r\n\r\n" +
                                get("/pieces?shared-only") + get("/pieces")));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(testing::readSome(r.fd, r.pending), 0);
  }
  EXPECT_EQ(withoutDate(r.response()), whole);
  EXPECT_EQ(withoutDate(r.response(true)), whole.substr(0, whole.find("\r\n\r\n") + 4));
  EXPECT_EQ(withoutDate(r.response()), sharedOnly);
  EXPECT_EQ(withoutDate(r.response()), whole);
}

TEST_F(ServerTest, KeepsConnectionsAliveAsEachVersionSays) {
  struct Case {
    std::string headers;  // after the request line
    std::string version;
    std::string connectionLine;  // in each answer, "" for none
    bool closes;
  };
  const std::vector<Case> cases = {
      {"Host: t\r\n", "HTTP/1.1", "", false},
      {"Host: t\r\nConnection: close\r\n", "HTTP/1.1", "Connection: close", true},
      {"Connection: keep-alive\r\n", "HTTP/1.0", "Connection: keep-alive", false},
      {"Connection: Keep-Alive\r\n", "HTTP/1.0", "Connection: keep-alive", false},
      {"", "HTTP/1.0", "Connection: close", true},
  };
  for (const Case& c : cases) {
    Reader r = open();
    const std::string request = "GET /nothing " + c.version + "\r\n" + c.headers + "\r\n";
    std::vector<std::string> headers = {"Content-Type: text/plain; charset=utf-8",
                                        "X-Content-Type-Options: nosniff"};
    if (!c.connectionLine.empty()) headers.push_back(c.connectionLine);
    const std::string expected = answer("HTTP/1.1 404 Not Found", headers, "404 page not found\n");
    ASSERT_TRUE(sendAll(r.fd, request));
    EXPECT_EQ(withoutDate(r.response()), expected) << request;
    if (c.closes) {
      EXPECT_EQ(r.untilClose(), "") << request;
      continue;
    }
    ASSERT_TRUE(sendAll(r.fd, request));
    EXPECT_EQ(withoutDate(r.response()), expected) << request;
  }
}

// A connection keeps its Date text from one answer to the next only within the same second.
TEST_F(ServerTest, EveryAnswerOfAKeptConnectionIsDatedNow) {
  Reader r = open();
  const auto dateOf = [](const std::string& response) {
    const std::size_t at = response.find("\r\nDate: ");
    if (at == std::string::npos) return std::string();
    return response.substr(at + 8, response.find("\r\n", at + 2) - at - 8);
  };
  for (int answer = 0; answer < 2; ++answer) {
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(sendAll(r.fd, get("/metrics")));
    const std::string date = dateOf(r.response());
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(date == httpDate(before) || date == httpDate(after)) << date;
    // On into the next second.
    while (std::time(nullptr) == after) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  Reader r = open();
  ASSERT_TRUE(sendAll(r.fd, get("/metrics?1") +
                                "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
                                get("/metrics?3")));
  EXPECT_EQ(withoutDate(r.response()), echoed("GET", "/metrics?1"));
  EXPECT_EQ(withoutDate(r.response()), kNotFound);
  EXPECT_EQ(withoutDate(r.response()), echoed("GET", "/metrics?3"));
}

// The reader keeps the room of one request's lines for the next: each must see its own lines
// only, whether it has more, fewer or longer ones than the one before.
TEST_F(ServerTest, GivesEachPipelinedRequestItsOwnHeaderLines) {
  const std::string longValue(100, 'v');
  const std::vector<std::vector<std::string>> heads = {
      {"A: 1", "B: 2", "C: " + longValue},
      {"D: 4"},
      {},
      {"Long-Name-Of-A-Header-Line: " + longValue, "E: 5", "F: 6", "G: 7"},
      {"H: short"},
  };
  std::string requests;
  for (const auto& fields : heads) {
    requests += "GET /fields HTTP/1.1\r\n";
    for (const std::string& f : fields) requests += f + "\r\n";
    requests += "\r\n";
  }
  Reader r = open();
  ASSERT_TRUE(sendAll(r.fd, requests));
  for (const auto& fields : heads) {
    std::string body;
    for (const std::string& f : fields)
      body += f.substr(0, f.find(':')) + "=" + f.substr(f.find(':') + 2) + "\n";
    EXPECT_EQ(withoutDate(r.response()), answer("HTTP/1.1 200 OK", {}, body));
  }
}

// A head of exactly `size` bytes: request line, one filler field, the empty line.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST_F(ServerTest, LimitsTheRequestHead) {
  Reader ok = open();
  ASSERT_TRUE(sendAll(ok.fd, headOfSize(1048576)));
  EXPECT_EQ(withoutDate(ok.response()), echoed("GET", "/metrics"));
  ASSERT_TRUE(sendAll(ok.fd, headOfSize(1048576 + 4096)));
  EXPECT_EQ(withoutDate(ok.response()), echoed("GET", "/metrics"));

  for (const std::size_t size : {1048576 + 4097, 1048576 + 8192, 3 * 1048576}) {
    Reader big = open();
    ASSERT_TRUE(sendAll(big.fd, headOfSize(size)));
    EXPECT_EQ(withoutDate(big.untilClose()),
              answer("HTTP/1.1 431 Request Header Fields Too Large",
                     {"Content-Type: text/plain; charset=utf-8", "Connection: close"},
                     "431 Request Header Fields Too Large"))
        << size;
  }
}

TEST_F(ServerTest, AnswersUnparsableRequestsWith400AndCloses) {
  const std::string badRequest =
      answer("HTTP/1.1 400 Bad Request",
             {"Content-Type: text/plain; charset=utf-8", "Connection: close"}, "400 Bad Request");
  for (const std::string& request : std::vector<std::string>{
           "garbage\r\n\r\n",
           "GET /metrics HTTP/2.0\r\n\r\n",
           "GET /metrics\r\n\r\n",
           "GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n",
           "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
           "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
           "GET metrics HTTP/1.1\r\n\r\n",
           "GET /a%zz HTTP/1.1\r\n\r\n",
           // Codings that leave the body's end unknown; what follows must not pass for a request.
           "POST /metrics HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/metrics"),
           "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + get("/metrics"),
       }) {
    Reader r = open();
    ASSERT_TRUE(sendAll(r.fd, request));
    EXPECT_EQ(withoutDate(r.untilClose()), badRequest) << request;
  }
}

TEST_F(ServerTest, ReadsAndDropsRequestBodies) {
  Reader r = open();
  const std::string big(3 * 1048576, 'b');
  ASSERT_TRUE(sendAll(r.fd, "POST /metrics HTTP/1.1\r\nContent-Length: " +
                                std::to_string(big.size()) + "\r\n\r\n" + big));
  EXPECT_EQ(withoutDate(r.response()), echoed("POST", "/metrics"));
  ASSERT_TRUE(sendAll(r.fd,
                      "PUT /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;ext=1\r\nhello\r\n1000\r\n" +
                          std::string(4096, 'c') + "\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(withoutDate(r.response()), echoed("PUT", "/metrics"));

  // A client that waits for the go-ahead before sending its body gets it.
  ASSERT_TRUE(
      sendAll(r.fd, "POST /metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(r.response(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(r.fd, "body"));
  EXPECT_EQ(withoutDate(r.response()), echoed("POST", "/metrics"));

  // HTTP/1.0 has no transfer codings: such a request is answered, its connection then closed.
  Reader old = open();
  ASSERT_TRUE(sendAll(old.fd,
                      "POST /metrics HTTP/1.0\r\nConnection: keep-alive\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                          get("/metrics")));
  EXPECT_EQ(withoutDate(old.untilClose()),
            answer("HTTP/1.1 200 OK", {"Content-Type: text/plain", "Connection: close"},
                   "POST /metrics\n"));
}

TEST_F(ServerTest, ServesOverIpv6AndIpv4) {
  Reader v6 = open(true);
  ASSERT_TRUE(sendAll(v6.fd, get("/metrics")));
  EXPECT_EQ(withoutDate(v6.response()), echoed("GET", "/metrics"));
}

TEST_F(ServerTest, ServesTheVariablesDocument) {
  Reader r = open();
  ASSERT_TRUE(sendAll(r.fd, get("/debug/vars")));
  const std::string response = withoutDate(r.response());
  const std::size_t bodyAt = response.find("\r\n\r\n") + 4;
  const std::string body = response.substr(bodyAt);
  EXPECT_EQ(response.substr(0, bodyAt),
            answer("HTTP/1.1 200 OK", {"Content-Type: application/json; charset=utf-8"}, body)
                .substr(0, bodyAt));
  EXPECT_EQ(body.substr(0, 13), "{\n\"cmdline\": ");
  EXPECT_NE(body.find("],\n\"memstats\": {"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 4), "}\n}\n");
}

TEST_F(ServerTest, HandlerExceptionIsLoggedAndClosesTheConnection) {
  Reader r = open();
  ASSERT_TRUE(sendAll(r.fd, get("/throw")));
  EXPECT_EQ(r.untilClose(), "");
  const std::vector<std::string> lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": boom")) << lines[0];
}

// Waits up to five seconds for a value; false if it does not come.
bool eventually(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 500 && value.load() != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return value.load() == wanted;
}

// The hook of an answer runs exactly once: after its last byte was written, or when it cannot be
// written or is dropped.
TEST_F(ServerTest, AnAnswersHookRunsOnceWhenTheServerIsDoneWithIt) {
  // A reader that stopped: the server is left writing the answer.
  const auto writing = [this] {
    ASSERT_TRUE(eventually(handled_, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent_.load(), 0);
  };
  const struct {
    const char* name;
    std::string request;
    std::function<void(Reader&)> then;
  } cases[] = {
      {"read to the end", get("/sent"),
       [&](Reader& r) {
         writing();
         std::string start;
         ASSERT_GT(testing::readSome(r.fd, start), 0);
         EXPECT_EQ(sent_.load(), 0);
         r.pending = start;
         const std::string whole = r.response();
         EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, kLargeBody);
         EXPECT_TRUE(eventually(sent_, 1));
       }},
      {"head", "HEAD /sent HTTP/1.1\r\n\r\n",
       [&](Reader& r) {
         EXPECT_NE(r.response(true), "");
         EXPECT_TRUE(eventually(sent_, 1));
       }},
      {"reader resets while the answer is written", get("/sent"),
       [&](Reader& r) {
         writing();
         reset(r);
         EXPECT_TRUE(eventually(sent_, 1));
       }},
      {"reader resets before the answer is written", get("/sent?wait"),
       [&](Reader& r) {
         ASSERT_TRUE(eventually(handled_, 1));
         reset(r);
         release_.set_value();
         EXPECT_TRUE(eventually(sent_, 1));
       }},
      {"handler throws after setting it", get("/sent?throw"),
       [&](Reader& r) {
         EXPECT_EQ(r.untilClose(), "");
         EXPECT_TRUE(eventually(sent_, 1));
       }},
      // Last: the server is gone afterwards.
      {"server stops while the answer is written", get("/sent"),
       [&](Reader&) {
         writing();
         server_->stop();
         thread_.join();
         EXPECT_EQ(served_, "http: Server closed");
         server_.reset();
         EXPECT_EQ(sent_.load(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled_ = 0;
    sent_ = 0;
    Reader r = open(false, 4096);
    ASSERT_TRUE(sendAll(r.fd, c.request));
    c.then(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent_.load(), 1);
  }
}

// A child process started while connections end holds copies of their descriptors until it
// execs, as every probe's child does for a moment; the kernel then goes on reporting events of a
// descriptor the server has closed. Connections that end meanwhile, by the peer's close and
// after the server's linger, must be gone for good, not served again.
TEST_F(ServerTest, ConnectionsEndForGoodWhileAChildHoldsTheirDescriptors) {
  Reader kept = open();
  Reader closing = open();
  for (Reader* r : {&kept, &closing}) {
    ASSERT_TRUE(sendAll(r->fd, get("/metrics")));
    EXPECT_EQ(withoutDate(r->response()), echoed("GET", "/metrics"));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server's ends only: the peers' must close when the test closes them.
    ::close(kept.fd);
    ::close(closing.fd);
    const timespec holdFor{1, 500000000};
    ::nanosleep(&holdFor, nullptr);
    ::_exit(0);
  }
  // One ends while the server lingers after answering it, the other between requests.
  ASSERT_TRUE(sendAll(closing.fd, "GET /metrics HTTP/1.0\r\n\r\n"));
  EXPECT_NE(closing.untilClose(), "");
  reset(closing);
  reset(kept);
  // Past the linger period, while the child still holds the copies.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Reader fresh = open();
  ASSERT_TRUE(sendAll(fresh.fd, get("/metrics")));
  EXPECT_EQ(withoutDate(fresh.response()), echoed("GET", "/metrics"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// Raises the open-file soft limit to what n more descriptors need, as far as the hard limit
// allows; false when it cannot.
bool allowDescriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max < n) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Slow by design: the idle period is the point.
TEST_F(ServerTest, HoldsAThousandIdleConnectionsForFifteenSeconds) {
  // Each connection takes a descriptor here and one in the server.
  if (!allowDescriptors(2 * 1000 + 100)) GTEST_SKIP() << "open-file limit too low";
  std::vector<Reader> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(open());
  ASSERT_TRUE(sendAll(idle[0].fd, get("/metrics")));
  EXPECT_EQ(withoutDate(idle[0].response()), echoed("GET", "/metrics"));

  std::this_thread::sleep_for(std::chrono::seconds(15));
  Reader fresh = open();
  ASSERT_TRUE(sendAll(fresh.fd, get("/metrics")));
  EXPECT_EQ(withoutDate(fresh.response()), echoed("GET", "/metrics"));
  for (const int i : {0, 1, 999}) {
    ASSERT_TRUE(sendAll(idle[i].fd, get("/metrics")));
    EXPECT_EQ(withoutDate(idle[i].response()), echoed("GET", "/metrics")) << i;
  }
}

// Many connections held open between requests are answered alike, and a slow reader among them
// holds up no one.
TEST_F(ServerTest, ServesManyHeldConnectionsAlike) {
  constexpr std::size_t kHeld = 48;
  if (!allowDescriptors(2 * kHeld + 100)) GTEST_SKIP() << "open-file limit too low";
  std::vector<Reader> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(open(false, 4096));
  // Answered in turn, so that every connection's task has started and waits.
  for (Reader& r : held) {
    ASSERT_TRUE(sendAll(r.fd, get("/metrics")));
    EXPECT_EQ(withoutDate(r.response()), echoed("GET", "/metrics"));
  }

  Reader& pieces = held[kHeld - 1];
  const std::string request = get("/metrics?pieces");
  ASSERT_TRUE(sendAll(pieces.fd, request.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sendAll(pieces.fd, request.substr(10)));
  EXPECT_EQ(withoutDate(pieces.response()), echoed("GET", "/metrics?pieces"));

  Reader& pipelined = held[kHeld - 2];
  ASSERT_TRUE(sendAll(pipelined.fd, get("/metrics?1") + get("/metrics?2")));
  EXPECT_EQ(withoutDate(pipelined.response()), echoed("GET", "/metrics?1"));
  EXPECT_EQ(withoutDate(pipelined.response()), echoed("GET", "/metrics?2"));

  // The answer waits for its reader while the server goes on answering others.
  Reader& slow = held[kHeld - 3];
  ASSERT_TRUE(sendAll(slow.fd, get("/sent")));
  ASSERT_TRUE(eventually(handled_, 1));
  Reader& other = held[kHeld - 4];
  ASSERT_TRUE(sendAll(other.fd, get("/metrics?meanwhile")));
  EXPECT_EQ(withoutDate(other.response()), echoed("GET", "/metrics?meanwhile"));
  const std::string whole = slow.response();
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, kLargeBody);
}

TEST(ListenTest, ReportsListenErrors) {
  auto first = Server::listen(0, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string port = std::to_string(first.value()->port());
  struct Case {
    std::int64_t port;
    std::string error;
  };
  std::vector<Case> cases = {
      {first.value()->port(), "listen tcp :" + port + ": bind: address already in use"},
      {70000, "listen tcp: address 70000: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
      {-1, "listen tcp: address -1: invalid port"},
  };
  // Only where binding port 80 really needs a privilege this process lacks.
  const auto unprivilegedStart = base::readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (::geteuid() != 0 && unprivilegedStart && std::atoi(unprivilegedStart->c_str()) > 80) {
    cases.push_back({80, "listen tcp :80: bind: permission denied"});
  }
  for (const Case& c : cases) {
    auto second = Server::listen(c.port, {});
    ASSERT_FALSE(second.ok()) << c.port;
    EXPECT_EQ(second.error().text(), c.error);
  }
}

// Whether a TCP connection with this local port is in TIME_WAIT (state 06 of /proc/net/tcp*).
bool timeWaitOn(std::uint16_t port) {
  char local[8];
  std::snprintf(local, sizeof local, ":%04X ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = base::readFile(table);
    if (!text) continue;
    for (std::size_t at = text->find(local); at != std::string::npos;
         at = text->find(local, at + 1)) {
      // local_address, rem_address, st: the state follows the remote address.
      const std::size_t state = text->find(' ', text->find(' ', at + 1) + 1);
      if (text->compare(state + 1, 2, "06") == 0) return true;
    }
  }
  return false;
}

// A restart must not wait out the connections its predecessor closed (SO_REUSEADDR).
TEST(ListenTest, ListensAgainWhileAClosedConnectionWaitsOnThePort) {
  Router router;
  router.handle("/metrics", [](const Request&, Response& res) { res.body = "ok\n"; });
  auto first = Server::listen(0, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::uint16_t port = first.value()->port();
  std::thread serving([&] { first.value()->serve(router); });
  {
    // HTTP/1.0: the server answers and closes first, so its end of the connection waits.
    Reader r{connectLoopback(port), {}};
    ASSERT_GE(r.fd, 0);
    ASSERT_TRUE(sendAll(r.fd, "GET /metrics HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(r.untilClose().starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(r.fd);
  }
  first.value()->stop();
  serving.join();
  first.value().reset();
  ASSERT_TRUE(timeWaitOn(port)) << "the test needs a connection in TIME_WAIT";
  auto again = Server::listen(port, {});
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// The descriptor of this process that listens on the port.
int listenerOn(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
      continue;
    }
    // The port sits at the same place in both address families.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port) return fd;
  }
  return -1;
}

// Accepting on a listener shut down for reading fails with EINVAL, which no retry mends: serving
// ends with that error, without a retry logged.
TEST(ServeTest, APermanentAcceptErrorEndsServingWithIt) {
  Router router;
  std::vector<std::string> logs;
  std::mutex mu;
  Options options;
  options.logError = [&](std::string_view m) {
    const std::lock_guard<std::mutex> lock(mu);
    logs.emplace_back(m);
  };
  auto server = Server::listen(0, std::move(options));
  ASSERT_TRUE(server.ok()) << server.error().text();
  const std::uint16_t port = server.value()->port();
  const int listener = listenerOn(port);
  ASSERT_GE(listener, 0);
  std::promise<std::string> served;
  std::thread serving([&] { served.set_value(server.value()->serve(router).text()); });
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  auto result = served.get_future();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    server.value()->stop();  // retrying instead of ending
  }
  serving.join();
  EXPECT_EQ(result.get(),
            "accept tcp [::]:" + std::to_string(port) + ": accept4: invalid argument");
  const std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(logs.empty()) << logs.front();
}

}  // namespace
}  // namespace httpd
