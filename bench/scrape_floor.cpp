// scrape_floor: the least any exporter answering our scrapes must spend, the floor the scrape
// bench compares the exporter with. Per request it reads what any conforming exporter must:
// the request line and the Accept and Accept-Encoding headers; afresh, what the exporter's
// process and runtime families read (the same proc files through descriptors kept open, the same
// directory fstats and calls); and it answers the body given at start with the values of those
// families, and of the scrape counter, put in anew: each read out of its proc text and formatted,
// the rest of the body as given. Plain, or gzip-compressed at zlib's default level through one
// stream reset per answer. It keeps no family, no name and no encoding of its own: the body's
// text is its template. One thread, epoll, HTTP/1.1 keep-alive, on 127.0.0.1 only.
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

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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
  std::size_t size = 0;

  std::string_view read() {
    std::size_t got = 0;
    for (;;) {
      if (got == text.size()) text.resize(text.size() * 2);
      const std::size_t room = text.size() - got;
      const ssize_t n = ::pread(fd, text.data() + got, room, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("pread");
      got += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < room) break;
    }
    size = got;
    return std::string_view(text.data(), size);
  }
};

// The first number at the start of text (after blanks); 0 if there is none.
double numberAt(std::string_view text) {
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), n);
  return static_cast<double>(n);
}

// The value after a line's key ("Max open files"), or "unlimited": the soft limit column.
double limitOf(std::string_view limits, std::string_view key) {
  const std::size_t at = limits.find(key);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = limits.substr(at + key.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.substr(0, 9) == "unlimited") return 18446744073709551615.0;
  return numberAt(rest);
}

// The figures a scrape reports afresh, read out of what readAll() read.
struct Figures {
  double cpuSeconds = 0, virtualBytes = 0, residentBytes = 0, startSeconds = 0, threads = 0;
  double openFds = 0, maxFds = 0, virtualMax = 0, received = 0, transmitted = 0;
  double tasks = 0, processors = 0, memoryLimit = 0, scrapes = 0, inFlight = 1;
  // The allocator's, as mallinfo2 names them.
  double arena = 0, fsmblks = 0, smblks = 0, fordblks = 0, ordblks = 0, uordblks = 0;
  double hblkhd = 0, hblks = 0, keepcost = 0;
};

struct Sources {
  KeptFile stat, systemStat, limits, netstat, cgroup, memoryMax;
  int fdDir = -1, taskDir = -1;
  bool cgroups = false;
  long pageSize = ::sysconf(_SC_PAGESIZE);
  std::string ipExtNames;
  std::size_t receivedColumn = SIZE_MAX, transmittedColumn = SIZE_MAX;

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
      // The group is looked up once; the exporter looks it up in every scrape's cgroup text.
      const std::string_view text = cgroup.read();
      const std::size_t at = text.find("0::/");
      std::string group(text.substr(at + 3, text.find('\n', at) - at - 3));
      if (group == "/") group.clear();
      memoryMax.fd = ::open(("/sys/fs/cgroup" + group + "/memory.max").c_str(), O_RDONLY);
      if (memoryMax.fd < 0) cgroups = false;
    }
  }

  double countFds() {
    if (::lseek(fdDir, 0, SEEK_SET) != 0) die("lseek");
    alignas(dirent64) char records[8192];
    double n = 0;
    for (;;) {
      const ssize_t got = ::getdents64(fdDir, records, sizeof records);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* d = reinterpret_cast<const dirent64*>(records + at);
        if (d->d_name[0] != '.') ++n;
        at += d->d_reclen;
      }
    }
    return n - 1;  // the directory's own descriptor
  }

  // What one scrape of the process and runtime families reads, read out into f.
  void readAll(Figures& f) {
    // The fields after the command's closing parenthesis, the state first, in one pass.
    const std::string_view st = stat.read();
    std::uint64_t fields[22] = {};
    std::size_t field = 0;
    const void* paren = ::memrchr(st.data(), ')', st.size());
    const std::size_t after = paren ? static_cast<const char*>(paren) - st.data() + 2 : st.size();
    for (std::size_t i = std::min(after, st.size()); i < st.size() && field < 22; ++i) {
      const char ch = st[i];
      if (ch == ' ') {
        ++field;
      } else if (ch >= '0' && ch <= '9') {
        fields[field] = fields[field] * 10 + static_cast<unsigned>(ch - '0');
      }
    }
    f.cpuSeconds = static_cast<double>(fields[11] + fields[12]) / 100;
    f.threads = static_cast<double>(fields[17]);
    f.virtualBytes = static_cast<double>(fields[20]);
    f.residentBytes = static_cast<double>(fields[21]) * static_cast<double>(pageSize);
    const std::string_view system = systemStat.read();
    const std::size_t btime = system.find("\nbtime ");
    const double boot = btime == std::string_view::npos ? 0 : numberAt(system.substr(btime + 7));
    f.startSeconds = boot + static_cast<double>(fields[19]) / 100;

    struct stat sb {};
    if (::fstat(fdDir, &sb) != 0) die("fstat");
    // Kernels before 6.2 give no count in the size.
    f.openFds = sb.st_size > 0 ? static_cast<double>(sb.st_size) : countFds();
    const std::string_view limitText = limits.read();
    f.maxFds = limitOf(limitText, "Max open files");

    // "IpExt: names...\nIpExt: values...": the two octet counters by their columns, which are
    // looked up again only when the names change.
    const std::string_view net = netstat.read();
    const std::size_t names = net.find("IpExt: ");
    const std::size_t values =
        names == std::string_view::npos ? names : net.find("IpExt: ", names + 7);
    if (values != std::string_view::npos) {
      const std::string_view nameLine = net.substr(names, values - names);
      if (nameLine != ipExtNames) {
        ipExtNames.assign(nameLine);
        std::size_t column = 0;
        for (std::size_t i = 7; i < nameLine.size(); ++column) {
          const std::size_t end = std::min(nameLine.find_first_of(" \n", i), nameLine.size());
          const std::string_view name = nameLine.substr(i, end - i);
          if (name == "InOctets") receivedColumn = column;
          if (name == "OutOctets") transmittedColumn = column;
          i = end + 1;
        }
      }
      std::size_t column = 0;
      for (std::size_t i = values + 7; i < net.size() && net[i] != '\n'; ++i) {
        if (net[i] == ' ') {
          ++column;
        } else if (column == receivedColumn || column == transmittedColumn) {
          double& to = column == receivedColumn ? f.received : f.transmitted;
          if (net[i - 1] == ' ') to = 0;  // a column's first digit
          to = to * 10 + (net[i] - '0');
        }
      }
    }

    if (::fstat(taskDir, &sb) != 0) die("fstat");
    f.tasks = static_cast<double>(sb.st_nlink - 2);
    rlimit rl{};
    if (::getrlimit(RLIMIT_AS, &rl) != 0) die("getrlimit");
    f.virtualMax =
        rl.rlim_cur == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(rl.rlim_cur);
    f.memoryLimit = f.virtualMax;
    if (cgroups) {
      (void)cgroup.read();
      const std::string_view max = memoryMax.read();
      if (max.substr(0, 3) != "max") f.memoryLimit = std::min(f.memoryLimit, numberAt(max));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity");
    f.processors = CPU_COUNT(&set);
    const struct mallinfo2 m = ::mallinfo2();
    f.arena = static_cast<double>(m.arena);
    f.fsmblks = static_cast<double>(m.fsmblks);
    f.smblks = static_cast<double>(m.smblks);
    f.fordblks = static_cast<double>(m.fordblks);
    f.ordblks = static_cast<double>(m.ordblks);
    f.uordblks = static_cast<double>(m.uordblks);
    f.hblkhd = static_cast<double>(m.hblkhd);
    f.hblks = static_cast<double>(m.hblks);
    f.keepcost = static_cast<double>(m.keepcost);
  }
};

// A value as the text format writes it: the shortest digits that read back to it, plain when
// its exponent is in [-4, 6), else "d.ddde±XX".
std::size_t formatValue(double v, char* out) {
  if (v == 0) return out[0] = '0', 1;
  char sci[32];
  int exp = 0;
  std::size_t nd = 0;
  char digits[32] = {};
  if (v > 0 && v < 9007199254740992.0 && static_cast<double>(static_cast<std::uint64_t>(v)) == v) {
    // A whole number's digits are its own.
    const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(v));
    nd = static_cast<std::size_t>(res.ptr - digits);
    exp = static_cast<int>(nd) - 1;
    while (digits[nd - 1] == '0') --nd;
  } else {
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', res.ptr - sci));
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp);
    for (const char* p = sci + (v < 0 ? 1 : 0); p < e; ++p) {
      if (*p != '.') digits[nd++] = *p;
    }
  }
  char* o = out;
  if (v < 0) *o++ = '-';
  if (exp >= -4 && exp < 6) {
    const int point = exp + 1;  // digits before the point
    if (point <= 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = point; i < 0; ++i) *o++ = '0';
      for (std::size_t i = 0; i < nd; ++i) *o++ = digits[i];
    } else {
      for (int i = 0; i < point; ++i) *o++ = static_cast<std::size_t>(i) < nd ? digits[i] : '0';
      if (nd > static_cast<std::size_t>(point)) {
        *o++ = '.';
        for (std::size_t i = static_cast<std::size_t>(point); i < nd; ++i) *o++ = digits[i];
      }
    }
    return static_cast<std::size_t>(o - out);
  }
  *o++ = digits[0];
  if (nd > 1) {
    *o++ = '.';
    for (std::size_t i = 1; i < nd; ++i) *o++ = digits[i];
  }
  *o++ = 'e';
  *o++ = exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a >= 100) *o++ = static_cast<char>('0' + a / 100);
  *o++ = static_cast<char>('0' + a / 10 % 10);
  *o++ = static_cast<char>('0' + a % 10);
  return static_cast<std::size_t>(o - out);
}

// Where a figure stands in Figures.
using Figure = double Figures::*;

// The series whose values a scrape reads afresh, by their names with labels as the body writes
// them, and their figures. Every other series (the service families, the build information, the
// settings) stays as the body was given.
Figure liveSeries(std::string_view series) {
  static const std::pair<std::string_view, Figure> kLive[] = {
      {"cpp_malloc_arena_bytes", &Figures::arena},
      {"cpp_malloc_fastbin_free_bytes", &Figures::fsmblks},
      {"cpp_malloc_fastbin_free_chunks", &Figures::smblks},
      {"cpp_malloc_free_bytes", &Figures::fordblks},
      {"cpp_malloc_free_chunks", &Figures::ordblks},
      {"cpp_malloc_in_use_bytes", &Figures::uordblks},
      {"cpp_malloc_mmap_bytes", &Figures::hblkhd},
      {"cpp_malloc_mmap_regions", &Figures::hblks},
      {"cpp_malloc_releasable_bytes", &Figures::keepcost},
      {"cpp_memory_limit_bytes", &Figures::memoryLimit},
      {"cpp_processors", &Figures::processors},
      {"cpp_tasks", &Figures::tasks},
      {"cpp_threads", &Figures::threads},
      {"process_cpu_seconds_total", &Figures::cpuSeconds},
      {"process_max_fds", &Figures::maxFds},
      {"process_network_receive_bytes_total", &Figures::received},
      {"process_network_transmit_bytes_total", &Figures::transmitted},
      {"process_open_fds", &Figures::openFds},
      {"process_resident_memory_bytes", &Figures::residentBytes},
      {"process_start_time_seconds", &Figures::startSeconds},
      {"process_virtual_memory_bytes", &Figures::virtualBytes},
      {"process_virtual_memory_max_bytes", &Figures::virtualMax},
      {"promhttp_metric_handler_requests_in_flight", &Figures::inFlight},
      {"promhttp_metric_handler_requests_total{code=\"200\"}", &Figures::scrapes},
  };
  for (const auto& [name, figure] : kLive) {
    if (name == series) return figure;
  }
  return nullptr;
}

// The body given at start as a template: up to the end of its last live series, its text in
// pieces between the live values, each value put in anew per answer; after it, the rest as given
// (the service families, which sort last).
class Body {
 public:
  explicit Body(std::string text) : text_(std::move(text)) {
    std::size_t line = 0;
    while (line < text_.size()) {
      const std::size_t end = std::min(text_.find('\n', line), text_.size());
      const std::string_view l(text_.data() + line, end - line);
      const std::size_t space = l.rfind(' ');
      if (!l.empty() && l[0] != '#' && space != std::string_view::npos) {
        if (Figure figure = liveSeries(l.substr(0, space))) {
          slots_.push_back({line + space + 1, end, figure});
        }
      }
      line = end + 1;
    }
    live_.reserve(restAt() + slots_.size() * 32);
  }

  // The body's start with the values read now.
  std::string_view start(const Figures& f) {
    live_.clear();
    std::size_t from = 0;
    for (const Slot& s : slots_) {
      live_.append(text_, from, s.at - from);
      char value[32];
      live_.append(value, formatValue(f.*s.figure, value));
      from = s.end;
    }
    live_.append(text_, from, restAt() - from);
    return live_;
  }
  std::string_view rest() const { return std::string_view(text_).substr(restAt()); }
  std::size_t size() const { return text_.size() + slots_.size() * 32; }

 private:
  struct Slot {
    std::size_t at, end;  // the value's place in the text
    Figure figure;
  };
  std::size_t restAt() const { return slots_.empty() ? 0 : slots_.back().end; }

  const std::string text_;
  std::vector<Slot> slots_;
  std::string live_;
};

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != b[i]) return false;
  }
  return true;
}

// What a request head asks of a scrape: whether it names the metrics (a GET of /metrics in
// HTTP/1.1), and whether its Accept-Encoding lets the answer be compressed. Its Accept is found
// as well: a conforming exporter chooses its format by it, though this one has one only.
struct Asked {
  bool metrics = false, gzip = false, protobuf = false;
};

Asked parseHead(std::string_view head) {
  Asked asked;
  std::size_t end = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, end);
  const std::size_t sp = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp + 1);
  if (sp == std::string_view::npos || sp2 == std::string_view::npos) return asked;
  asked.metrics = line.substr(0, sp) == "GET" && line.substr(sp + 1, sp2 - sp - 1) == "/metrics" &&
                  line.substr(sp2 + 1) == "HTTP/1.1";
  while (end + 2 < head.size()) {
    const std::size_t from = end + 2;
    end = std::min(head.find("\r\n", from), head.size());
    const std::string_view field = head.substr(from, end - from);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 1);
    if (sameLetters(name, "accept-encoding")) {
      asked.gzip = asked.gzip || value.find("gzip") != std::string_view::npos;
    } else if (sameLetters(name, "accept")) {
      asked.protobuf = value.find("application/vnd.google.protobuf") != std::string_view::npos;
    }
  }
  return asked;
}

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
  // The two parts of a body in one stream.
  std::string_view compress(std::string_view start, std::string_view rest) {
    if (deflateReset(&z_) != Z_OK) die("deflateReset");
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(start.data()));
    z_.avail_in = static_cast<uInt>(start.size());
    if (deflate(&z_, Z_NO_FLUSH) != Z_OK) die("deflate");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z_.avail_in = static_cast<uInt>(rest.size());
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
      const Asked asked = parseHead(std::string_view(c.in.data() + at, end - at));
      at = end + 4;
      if (!asked.metrics || !answer(fd, asked.gzip)) return close(fd);
    }
    c.in.erase(0, at);
    if (c.in.size() > 65536) close(fd);
  }

  bool answer(int fd, bool gzip) {
    sources_.readAll(figures_);
    ++figures_.scrapes;
    const std::string_view start = body_.start(figures_);
    std::string_view parts[2] = {start, body_.rest()};
    int count = 2;
    if (gzip) {
      parts[0] = gzip_.compress(start, body_.rest());
      count = 1;
    }
    const std::string_view head =
        head_.make(gzip, parts[0].size() + (count == 2 ? parts[1].size() : 0));
    iovec iov[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(parts[0].data()), parts[0].size()},
                    {const_cast<char*>(parts[1].data()), parts[1].size()}};
    ssize_t n;
    do {
      n = ::writev(fd, iov, count + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return false;
    std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    // The socket is full: the rest waits for room, and the next request for the rest.
    Connection& c = conns_[fd];
    for (int i = 0; i <= count; ++i) {
      const std::string_view part(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      const std::size_t taken = std::min(sent, part.size());
      sent -= taken;
      c.pending.append(part.substr(taken));
    }
    if (c.pending.empty()) return true;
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

  Body body_;
  Sources sources_;
  Figures figures_;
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
