#include "prom/process_collector.h"

#include <linux/magic.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "prom/proc_read.h"

namespace prom {
namespace {

// Clock ticks per second, fixed rather than asked of the system.
constexpr double kTicksPerSecond = 100;

constexpr const char* kCpu = "process_cpu_seconds_total";
constexpr const char* kOpenFds = "process_open_fds";
constexpr const char* kMaxFds = "process_max_fds";
constexpr const char* kVirtual = "process_virtual_memory_bytes";
constexpr const char* kVirtualMax = "process_virtual_memory_max_bytes";
constexpr const char* kResident = "process_resident_memory_bytes";
constexpr const char* kStart = "process_start_time_seconds";
constexpr const char* kReceive = "process_network_receive_bytes_total";
constexpr const char* kTransmit = "process_network_transmit_bytes_total";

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
  explicit Fields(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    std::size_t i = 0;
    while (i < rest_.size() && blank(rest_[i])) ++i;
    std::size_t start = i;
    while (i < rest_.size() && !blank(rest_[i])) ++i;
    if (i == start) return std::nullopt;
    std::string_view field = rest_.substr(start, i - start);
    rest_.remove_prefix(i);
    return field;
  }

 private:
  std::string_view rest_;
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
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Counted from field 3 (state) of proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  constexpr std::size_t kUtime = 11, kStime = 12, kStart = 19, kVsize = 20, kRss = 21;
  std::array<std::string_view, kRss + 1> f;
  Fields fields(text.substr(close + 1));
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
  std::optional<double> btime;
  eachLine(text, [&](std::string_view line) {
    // Only the btime line is split: the interrupt lines hold a number per interrupt source.
    if (!line.starts_with("btime")) return;
    Fields f(line);
    auto key = f.next(), value = f.next();
    if (key == "btime" && value && !f.next()) {
      if (auto v = parseUint(*value)) btime = static_cast<double>(*v);
    }
  });
  return btime;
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

// The netstat file pairs a line of names with a line of values under the same prefix.
std::optional<Network> parseNetstat(std::string_view text) {
  std::string_view ipExt[2];
  std::size_t lines = 0;
  eachLine(text, [&](std::string_view line) {
    if (line.substr(0, 6) != "IpExt:") return;
    if (lines < 2) ipExt[lines] = line.substr(6);
    ++lines;
  });
  Network net;
  if (lines == 0) return net;
  if (lines != 2) return std::nullopt;
  Fields names(ipExt[0]), values(ipExt[1]);
  for (;;) {
    auto name = names.next(), value = values.next();
    if (!name && !value) return net;
    if (!name || !value) return std::nullopt;
    double* slot = *name == "InOctets"    ? &net.received
                   : *name == "OutOctets" ? &net.transmitted
                                          : nullptr;
    if (!slot) continue;
    auto v = parseUint(*value);
    if (!v) return std::nullopt;
    *slot = static_cast<double>(*v);
  }
}

}  // namespace

ProcessCollector::ProcessCollector() : ProcessCollector(Options{}) {}

ProcessCollector::ProcessCollector(Options options)
    : root_(std::move(options.procRoot)),
      procFs_(hasFileSystem(root_, PROC_SUPER_MAGIC)),
      usable_(!options.requireProcFs || procFs_),
      pageSize_(::sysconf(_SC_PAGESIZE)),
      statPath_(root_ + "/self/stat"),
      systemStatPath_(root_ + "/stat"),
      fdPath_(root_ + "/self/fd"),
      limitsPath_(root_ + "/self/limits"),
      netstatPath_(root_ + "/self/net/netstat") {
  // Opens the sources now, so every scrape counts the descriptors kept for them alike.
  FamilyList unused;
  collect(unused);
}

std::optional<std::size_t> ProcessCollector::openFds() const {
  // Since Linux 6.2 the size of a proc fd directory is its number of entries, known without
  // listing them; earlier kernels say 0, and a process always has the directory itself open.
  if (procFs_) {
    if (auto st = fd_.status(fdPath_); st && st->st_size > 0) {
      return static_cast<std::size_t>(st->st_size);
    }
  }
  return fd_.countEntries(fdPath_);
}

std::vector<std::string> ProcessCollector::describe() const {
  return {kCpu, kOpenFds, kMaxFds, kVirtual, kVirtualMax, kResident, kStart, kReceive, kTransmit};
}

void ProcessCollector::collect(FamilyList& out) const {
  if (!usable_) return;
  if (auto st = stat_.read(statPath_, parseStat)) {
    addSingleSeries(out, kCpu, "Total user and system CPU time spent in seconds.",
                    MetricType::counter, st->cpuTicks / kTicksPerSecond);
    addSingleSeries(out, kVirtual, "Virtual memory size in bytes.", MetricType::gauge,
                    st->virtualBytes);
    if (pageSize_ > 0) {
      addSingleSeries(out, kResident, "Resident memory size in bytes.", MetricType::gauge,
                      st->residentPages * static_cast<double>(pageSize_));
    }
    if (auto btime = systemStat_.read(systemStatPath_, parseBootTime)) {
      addSingleSeries(out, kStart, "Start time of the process since unix epoch in seconds.",
                      MetricType::gauge, *btime + st->startTicks / kTicksPerSecond);
    }
  }

  if (auto n = openFds()) {
    addSingleSeries(out, kOpenFds, "Number of open file descriptors.", MetricType::gauge,
                    static_cast<double>(*n));
  }

  if (auto lim = limits_.read(limitsPath_, parseLimits)) {
    addSingleSeries(out, kMaxFds, "Maximum number of open file descriptors.", MetricType::gauge,
                    lim->maxFds);
    addSingleSeries(out, kVirtualMax, "Maximum amount of virtual memory available in bytes.",
                    MetricType::gauge, lim->maxAddressSpace);
  }

  if (auto net = netstat_.read(netstatPath_, parseNetstat)) {
    addSingleSeries(out, kReceive, "Number of bytes received by the process over the network.",
                    MetricType::counter, net->received);
    addSingleSeries(out, kTransmit, "Number of bytes sent by the process over the network.",
                    MetricType::counter, net->transmitted);
  }
}

}  // namespace prom
