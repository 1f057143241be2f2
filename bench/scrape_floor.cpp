// scrape_floor: the least any exporter answering our scrapes must spend, the floor the scrape
// bench compares the exporter with. Per request it reads afresh exactly what the exporter's
// process and runtime families read (the same proc files through descriptors kept open, the same
// directory fstats and calls), then answers a fixed body given at start, plain or gzip-compressed
// at zlib's default level through one stream reset per answer. It parses, gathers and formats
// nothing. One thread, epoll, HTTP/1.1 keep-alive, on 127.0.0.1 only.
//
// Usage: scrape_floor PORT BODY_FILE
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "scrape_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int openOrDie(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) die(path);
  return fd;
}

// A proc file read whole from offset 0, as the exporter reads it: a read that leaves room in the
// buffer ended the file.
struct KeptFile {
  int fd = -1;
  std::string text = std::string(4096, '\0');

  void read() {
    std::size_t got = 0;
    for (;;) {
      if (got == text.size()) text.resize(text.size() * 2);
      const std::size_t room = text.size() - got;
      const ssize_t n = ::pread(fd, text.data() + got, room, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("pread");
      got += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < room) return;
    }
  }
};

struct Sources {
  KeptFile stat, systemStat, limits, netstat, cgroup, memoryMax;
  int fdDir = -1, taskDir = -1;
  bool cgroups = false;
  volatile std::size_t sink = 0;  // keeps what is read from being optimised away

  Sources() {
    stat.fd = openOrDie("/proc/self/stat", O_RDONLY);
    systemStat.fd = openOrDie("/proc/stat", O_RDONLY);
    limits.fd = openOrDie("/proc/self/limits", O_RDONLY);
    netstat.fd = openOrDie("/proc/self/net/netstat", O_RDONLY);
    fdDir = openOrDie("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    taskDir = openOrDie("/proc/self/task", O_RDONLY | O_DIRECTORY);
    struct statfs fs {};
    cgroups = ::statfs("/sys/fs/cgroup", &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
    if (cgroups) {
      cgroup.fd = openOrDie("/proc/self/cgroup", O_RDONLY);
      cgroup.read();
      // The group is looked up once; the exporter looks it up in every scrape's cgroup text.
      std::string_view text(cgroup.text.data(), std::strlen(cgroup.text.data()));
      const std::size_t at = text.find("0::/");
      std::string group(text.substr(at + 3, text.find('\n', at) - at - 3));
      if (group == "/") group.clear();
      memoryMax.fd = ::open(("/sys/fs/cgroup" + group + "/memory.max").c_str(), O_RDONLY);
      if (memoryMax.fd < 0) cgroups = false;
    }
  }

  void listFds() {
    if (::lseek(fdDir, 0, SEEK_SET) != 0) die("lseek");
    alignas(dirent64) char records[8192];
    while (::getdents64(fdDir, records, sizeof records) > 0) {
    }
  }

  // What one scrape of the process and runtime families reads.
  void readAll() {
    stat.read();
    systemStat.read();
    struct stat st {};
    if (::fstat(fdDir, &st) != 0) die("fstat");
    sink = sink + static_cast<std::size_t>(st.st_size);
    if (st.st_size == 0) listFds();  // kernels before 6.2 give no count in the size
    limits.read();
    netstat.read();
    if (::fstat(taskDir, &st) != 0) die("fstat");
    sink = sink + st.st_nlink;
    rlimit rl{};
    if (::getrlimit(RLIMIT_AS, &rl) != 0) die("getrlimit");
    if (cgroups) {
      cgroup.read();
      memoryMax.read();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity");
    const struct mallinfo2 mi = ::mallinfo2();
    sink = sink + mi.arena + static_cast<std::size_t>(CPU_COUNT(&set));
  }
};

// The answer's head up to the Date value, and the Date value itself, made once a second.
class Head {
 public:
  std::string_view make(bool gzip, std::size_t length) {
    const time_t now = ::time(nullptr);
    if (now != dateOf_) {
      struct tm t {};
      ::gmtime_r(&now, &t);
      ::strftime(date_, sizeof date_, "%a, %d %b %Y %H:%M:%S GMT", &t);
      dateOf_ = now;
    }
    text_ = gzip ? kGzipStart : kPlainStart;
    text_ += date_;
    text_ += "\r\nContent-Length: ";
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
    text_ += "\r\n\r\n";
    return text_;
  }

 private:
  static constexpr std::string_view kPlainStart =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain; version=0.0.4; charset=utf-8; escaping=underscores\r\n"
      "Date: ";
  static constexpr std::string_view kGzipStart =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain; version=0.0.4; charset=utf-8; escaping=underscores\r\n"
      "Content-Encoding: gzip\r\n"
      "Date: ";
  time_t dateOf_ = -1;
  char date_[64] = {};
  std::string text_;
};

class Gzip {
 public:
  explicit Gzip(std::size_t bodySize) {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      die("deflateInit2");
    }
    out_.resize(deflateBound(&z_, bodySize));
  }
  std::string_view compress(std::string_view body) {
    if (deflateReset(&z_) != Z_OK) die("deflateReset");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z_.avail_in = static_cast<uInt>(body.size());
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) die("deflate");
    return std::string_view(out_.data(), out_.size() - z_.avail_out);
  }

 private:
  z_stream z_{};
  std::string out_;
};

struct Connection {
  std::string in;       // bytes received and not yet answered
  std::string pending;  // answer bytes the socket did not take yet
};

class Server {
 public:
  Server(int port, std::string body) : body_(std::move(body)), gzip_(body_.size()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) die("socket");
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(listener_, 1024) != 0) die("listen");
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1");
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
  }

  [[noreturn]] void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept();
        } else if (events[i].events & EPOLLOUT) {
          flush(fd);
        } else {
          receive(fd);
        }
      }
    }
  }

 private:
  void watch(int fd, uint32_t what, int op) {
    epoll_event ev{};
    ev.events = what;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, op, fd, &ev) != 0) die("epoll_ctl");
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(fd + 1);
      conns_[fd] = Connection{};
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void close(int fd) {
    ::close(fd);  // also leaves the epoll set
    conns_[fd] = Connection{};
  }

  void receive(int fd) {
    Connection& c = conns_[fd];
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close(fd);
    c.in.append(buf, static_cast<std::size_t>(n));
    answerComplete(fd);
  }

  // Answers every complete request head received; a body is not expected and not read.
  void answerComplete(int fd) {
    Connection& c = conns_[fd];
    std::size_t at = 0;
    while (c.pending.empty()) {
      const std::size_t end = c.in.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const std::string_view head(c.in.data() + at, end - at);
      at = end + 4;
      if (!answer(fd, head.find("gzip") != std::string_view::npos)) return close(fd);
    }
    c.in.erase(0, at);
    if (c.in.size() > 65536) close(fd);
  }

  bool answer(int fd, bool gzip) {
    sources_.readAll();
    const std::string_view body = gzip ? gzip_.compress(body_) : std::string_view(body_);
    const std::string_view head = head_.make(gzip, body.size());
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    ssize_t n;
    do {
      n = ::writev(fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return false;
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == head.size() + body.size()) return true;
    // The socket is full: the rest waits for room, and the next request for the rest.
    Connection& c = conns_[fd];
    if (sent < head.size()) c.pending.assign(head.substr(sent));
    c.pending.append(body.substr(sent > head.size() ? sent - head.size() : 0));
    watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  }

  void flush(int fd) {
    Connection& c = conns_[fd];
    const ssize_t n = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) return close(fd);
    c.pending.erase(0, static_cast<std::size_t>(n));
    if (!c.pending.empty()) return;
    watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    answerComplete(fd);
  }

  const std::string body_;
  Sources sources_;
  Gzip gzip_;
  Head head_;
  int listener_ = -1, epoll_ = -1;
  std::vector<Connection> conns_;
};

std::string readBody(const char* path) {
  const int fd = openOrDie(path, O_RDONLY);
  std::string body;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(path);
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scrape_floor PORT BODY_FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Server server(std::atoi(argv[1]), readBody(argv[2]));
  server.run();
}
