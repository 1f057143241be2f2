#pragma once

#include <sys/uio.h>

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "httpd/message.h"
#include "httpd/request_parser.h"
#include "httpd/response_text.h"
#include "httpd/router.h"

namespace httpd {

// What the connections of one server share. They all run on the serving thread, one event at a
// time, so none of it needs a lock.
struct Shared {
  const Router* router = nullptr;
  std::function<void(std::string_view)> log;  // the server's error log
  // Where a connection with nothing buffered reads its peer's next bytes: a request that arrives
  // whole, as nearly every one does, is parsed from here, so that an idle connection holds no
  // input buffer of its own.
  std::array<char, 65536> scratch;
};

// One accepted connection: reads its requests one after the other, pipelined ones included,
// answers each through the router, and closes with a moment's linger when it or the peer ends
// it. Driven by the serving thread's event loop, which watches the descriptor for what want()
// says.
// REQUIRES: the serving thread, for every call.
class Connection {
 public:
  // What the connection waits for next.
  enum class Want {
    read,    // the peer's next bytes
    write,   // room in the socket for the rest of an answer
    linger,  // the peer's end, or the linger period's, reading and dropping what comes
    end,     // nothing: the connection is over and may be destroyed
  };

  Connection(base::UniqueFd fd, Shared& shared);
  // Closes the socket if still open; an answer still held runs its hook.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  Want want() const { return want_; }

  // The socket is ready for what want() said (or has an error or hang-up to report).
  void onReady();
  // Ends the connection at once, unanswered; an answer still held runs its hook.
  void abandon();
  // Closes the socket before the connection is destroyed (fd() is then -1). The event loop
  // stops watching it first: a child process started at that moment may hold a copy of the
  // descriptor, and while one exists the kernel goes on reporting its events.
  void closeSocket();

 private:
  // Reads once, then answers what the buffered bytes hold.
  void readAndAnswer();
  // Parses and answers buffered requests until more bytes are needed or an answer waits for
  // room; returns how many of data's bytes it used.
  std::size_t answerBuffered(std::string_view data);
  // Drops the first `used` bytes of in_, all of them once the connection no longer reads
  // requests; the room goes too when nothing is left.
  void keepUnused(std::size_t used);
  // Runs the handler and starts sending its answer.
  void answer();
  // Starts sending the answer to a request the server refuses (its status), then closes.
  void refuse(unsigned status);
  // Frames response_ into out_ and sends what the socket takes at once.
  void startSending(int version, bool headRequest, bool close);
  // Sends what is left of out_; false when the connection broke.
  bool sendSome();
  // What follows once out_ is sent.
  void afterSent();
  void startLinger();

  base::UniqueFd fd_;
  Shared& shared_;
  Want want_ = Want::read;

  // Input: bytes read and not yet parsed, kept only while a request is incomplete or an answer
  // waits; empty, and without room, otherwise.
  std::vector<char> in_;
  RequestParser parser_;
  Request request_;  // the last head read, written over in place by the next
  bool readingBody_ = false;

  // Output: the answer being sent, its head in head_ and its body in response_.
  Response response_;
  std::string head_;
  std::vector<iovec> out_;
  std::size_t outAt_ = 0;     // the first buffer of out_ not wholly sent
  bool lingerAfter_ = false;  // the answer closes the connection

  HttpDateRoom dateRoom_;
  std::string_view date_;  // in dateRoom_
  std::time_t dateSecond_ = -1;
};

}  // namespace httpd
