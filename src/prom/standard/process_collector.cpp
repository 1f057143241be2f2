#include "prom/standard/process_collector.h"

#include <linux/magic.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/mutex.h"
#include "prom/standard/proc_read.h"
#include "prom/standard/single_series.h"

namespace prom {
namespace {

// Clock ticks per second, fixed rather than asked of the system.
constexpr double kTicksPerSecond = 100;

// A table rather than three comparisons a character: the proc texts are parsed at every scrape.
constexpr auto kBlank = [] {
  std::array<bool, 256> table{};
  table[' '] = table['\t'] = table['\n'] = true;
  return table;
}();

bool blank(char c) { return kBlank[static_cast<unsigned char>(c)]; }

// The blank-separated fields of a text, one at a time, without collecting them.
class Fields {
 public:
  explicit Fields(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
  std::optional<std::string_view> next() {
    const char* p = at_;
    while (p != end_ && blank(*p)) ++p;
    const char* start = p;
    while (p != end_ && !blank(*p)) ++p;
    at_ = p;
    if (p == start) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(p - start));
  }

 private:
  const char* at_;
  const char* end_;
};

template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

struct Stat {
  double cpuTicks;
  double startTicks;
  double virtualBytes;
  double residentPages;
};

std::optional<Stat> parseStat(std::string_view text) {
  // The command name may hold spaces and parentheses; the fields start after the last ")".
  const auto* close = static_cast<const char*>(::memrchr(text.data(), ')', text.size()));
  if (close == nullptr) return std::nullopt;
  // Counted from field 3 (state) of proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  constexpr std::size_t kUtime = 11, kStime = 12, kStart = 19, kVsize = 20, kRss = 21;
  std::array<std::string_view, kRss + 1> f;
  Fields fields(text.substr(static_cast<std::size_t>(close - text.data()) + 1));
  for (auto& field : f) {
    auto next = fields.next();
    if (!next) return std::nullopt;
    field = *next;
  }
  auto utime = parseUint(f[kUtime]), stime = parseUint(f[kStime]), start = parseUint(f[kStart]),
       vsize = parseUint(f[kVsize]);
  auto rss = parseInt(f[kRss]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return Stat{static_cast<double>(*utime) + static_cast<double>(*stime),
              static_cast<double>(*start), static_cast<double>(*vsize), static_cast<double>(*rss)};
}

std::optional<double> parseBootTime(std::string_view text) {
  // The last well-formed "btime" line counts. Looked for from the end, a line at a time, as it
  // stands near there: the lines before it hold a number per interrupt source.
  constexpr std::string_view kKey = "btime";
  while (!text.empty()) {
    const auto* nl = static_cast<const char*>(::memrchr(text.data(), '\n', text.size()));
    const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(nl - text.data()) + 1;
    if (const std::string_view line = text.substr(start); line.starts_with(kKey)) {
      Fields f(line);
      auto key = f.next(), value = f.next();
      if (key == kKey && value && !f.next()) {
        if (auto v = parseUint(*value)) return static_cast<double>(*v);
      }
    }
    text = text.substr(0, start == 0 ? 0 : start - 1);
  }
  return std::nullopt;
}

std::optional<double> parseLimit(std::string_view value) {
  if (value == "unlimited") return kUnlimited;
  if (auto v = parseUint(value)) return static_cast<double>(*v);
  return std::nullopt;
}

struct Limits {
  double maxFds;
  double maxAddressSpace;
};

std::optional<Limits> parseLimits(std::string_view text) {
  std::optional<double> fds, as;
  eachLine(text, [&](std::string_view line) {
    // The limit names hold spaces; the soft limit is the first field after the name.
    if (!line.starts_with("Max ")) return;
    for (auto [prefix, slot] : {std::pair{std::string_view("Max open files"), &fds},
                                std::pair{std::string_view("Max address space"), &as}}) {
      if (line.starts_with(prefix)) {
        if (auto soft = Fields(line.substr(prefix.size())).next()) *slot = parseLimit(*soft);
      }
    }
  });
  if (!fds || !as) return std::nullopt;
  return Limits{*fds, *as};
}

struct Network {
  double received = 0;
  double transmitted = 0;
};

// Where the two counters stand among the IpExt names; none is SIZE_MAX.
struct IpExtColumns {
  std::size_t count = 0;
  std::size_t received = SIZE_MAX;
  std::size_t transmitted = SIZE_MAX;
};

IpExtColumns columnsOf(std::string_view names) {
  IpExtColumns c;
  Fields f(names);
  for (auto name = f.next(); name; name = f.next(), ++c.count) {
    if (*name == "InOctets") c.received = c.count;
    if (*name == "OutOctets") c.transmitted = c.count;
  }
  return c;
}

std::optional<Network> valuesAt(const IpExtColumns& c, std::string_view line) {
  Network net;
  Fields values(line);
  std::size_t i = 0;
  for (auto value = values.next(); value; value = values.next(), ++i) {
    double* slot = i == c.received      ? &net.received
                   : i == c.transmitted ? &net.transmitted
                                        : nullptr;
    if (!slot) continue;
    auto v = parseUint(*value);
    if (!v) return std::nullopt;
    *slot = static_cast<double>(*v);
  }
  if (i != c.count) return std::nullopt;
  return net;
}

// What the last texts were parsed into, so that a part that has not changed is not parsed again:
// the limits change only with a limit, the netstat names only with the kernel.
struct Parsers {
  std::string limitsText;
  std::optional<Limits> limits;

  std::string ipExtNames;
  IpExtColumns ipExtColumns;

  std::optional<Limits> limitsOf(std::string_view text) {
    // Before the first text, limits is what an empty text parses to.
    if (text != limitsText) {
      limits = parseLimits(text);
      limitsText = text;
    }
    return limits;
  }

  // The netstat file pairs a line of names with a line of values under the same prefix.
  std::optional<Network> networkOf(std::string_view text) {
    std::string_view ipExt[2];
    std::size_t lines = 0;
    eachLine(text, [&](std::string_view line) {
      if (line.substr(0, 6) != "IpExt:") return;
      if (lines < 2) ipExt[lines] = line.substr(6);
      ++lines;
    });
    if (lines == 0) return Network{};
    if (lines != 2) return std::nullopt;
    if (ipExt[0] != ipExtNames) {  // the columns start as an empty line gives them
      ipExtColumns = columnsOf(ipExt[0]);
      ipExtNames = ipExt[0];
    }
    return valuesAt(ipExtColumns, ipExt[1]);
  }
};

// The families, each of one series.
struct Figures {
  const SingleSeries cpu{"process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::counter};
  const SingleSeries openFds{"process_open_fds", "Number of open file descriptors.",
                             MetricType::gauge};
  const SingleSeries maxFds{"process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::gauge};
  const SingleSeries virtualBytes{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                  MetricType::gauge};
  const SingleSeries virtualMax{"process_virtual_memory_max_bytes",
                                "Maximum amount of virtual memory available in bytes.",
                                MetricType::gauge};
  const SingleSeries resident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::gauge};
  const SingleSeries start{"process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::gauge};
  const SingleSeries receive{"process_network_receive_bytes_total",
                             "Number of bytes received by the process over the network.",
                             MetricType::counter};
  const SingleSeries transmit{"process_network_transmit_bytes_total",
                              "Number of bytes sent by the process over the network.",
                              MetricType::counter};
};

}  // namespace

// Taken whole by a collect: one lock for every source and figure.
struct ProcessCollector::State {
  base::Mutex mu;
  // Kept open between scrapes (see KeptDescriptor), from construction on.
  ProcFile stat GUARDED_BY(mu),
      systemStat GUARDED_BY(mu), limits GUARDED_BY(mu), netstat GUARDED_BY(mu);
  ProcDir fd GUARDED_BY(mu);
  // Used only inside the reads of limits and netstat, which the lock covers (their parse calls
  // are not seen to hold it).
  Parsers parsers;
  Figures figures GUARDED_BY(mu);
};

ProcessCollector::ProcessCollector() : ProcessCollector(Options{}) {}

ProcessCollector::~ProcessCollector() = default;

ProcessCollector::ProcessCollector(Options options)
    : root_(std::move(options.procRoot)),
      procFs_(hasFileSystem(root_, PROC_SUPER_MAGIC)),
      usable_(!options.requireProcFs || procFs_),
      pageSize_(::sysconf(_SC_PAGESIZE)),
      statPath_(root_ + "/self/stat"),
      systemStatPath_(root_ + "/stat"),
      fdPath_(root_ + "/self/fd"),
      limitsPath_(root_ + "/self/limits"),
      netstatPath_(root_ + "/self/net/netstat"),
      state_(std::make_unique<State>()) {
  // Opens the sources now, so every scrape counts the descriptors kept for them alike.
  FamilyList unused;
  collect(unused);
}

namespace {

std::optional<std::size_t> openFds(ProcDir& dir, const std::string& path, bool procFs) {
  // Since Linux 6.2 the size of a proc fd directory is its number of entries, known without
  // listing them; earlier kernels say 0, and a process always has the directory itself open.
  if (procFs) {
    if (auto st = dir.status(path); st && st->st_size > 0) {
      return static_cast<std::size_t>(st->st_size);
    }
  }
  return dir.countEntries(path);
}

}  // namespace

std::vector<std::string> ProcessCollector::describe() const {
  std::vector<std::string> names;
  const base::MutexLock lock(state_->mu);
  const Figures& f = state_->figures;
  for (const SingleSeries* s : {&f.cpu, &f.openFds, &f.maxFds, &f.virtualBytes, &f.virtualMax,
                                &f.resident, &f.start, &f.receive, &f.transmit}) {
    names.emplace_back(s->name());
  }
  return names;
}

void ProcessCollector::collect(FamilyList& out) const {
  if (!usable_) return;
  State& s = *state_;
  const base::MutexLock lock(s.mu);
  if (auto st = s.stat.read(statPath_, parseStat)) {
    s.figures.cpu.add(out, st->cpuTicks / kTicksPerSecond);
    s.figures.virtualBytes.add(out, st->virtualBytes);
    if (pageSize_ > 0) {
      s.figures.resident.add(out, st->residentPages * static_cast<double>(pageSize_));
    }
    if (auto btime = s.systemStat.read(systemStatPath_, parseBootTime)) {
      s.figures.start.add(out, *btime + st->startTicks / kTicksPerSecond);
    }
  }

  if (auto n = openFds(s.fd, fdPath_, procFs_)) s.figures.openFds.add(out, static_cast<double>(*n));

  if (auto lim = s.limits.read(limitsPath_,
                               [&](std::string_view text) { return s.parsers.limitsOf(text); })) {
    s.figures.maxFds.add(out, lim->maxFds);
    s.figures.virtualMax.add(out, lim->maxAddressSpace);
  }

  if (auto net = s.netstat.read(netstatPath_,
                                [&](std::string_view text) { return s.parsers.networkOf(text); })) {
    s.figures.receive.add(out, net->received);
    s.figures.transmit.add(out, net->transmitted);
  }
}

}  // namespace prom
