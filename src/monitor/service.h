#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "clock/time.h"
#include "prom/metric_vec.h"

namespace monitor {

// What one probe of a service found. When error is set, the other fields mean nothing.
struct ServiceStatus {
  bool running = false;  // `systemctl is-active` answered exactly "active"
  // The reported ActiveEnterTimestamp, or a reading of the clock (it carries a steady reading)
  // standing in when systemd reports none.
  clk::Time lastChange;
  std::optional<base::Error> error;
};

// How the probe runs systemctl.
struct ProbeOptions {
  // The open-file soft limit systemctl starts with; unset: the exporter's own.
  std::optional<std::uint64_t> childOpenFiles;
};

// Probes one service with `systemctl is-active NAME` and `systemctl show NAME -p
// ActiveEnterTimestamp`, one after the other; blocks until both have ended. Keeps no state.
ServiceStatus getServiceStatus(const std::string& service, const ProbeOptions& options = {});

// How long systemd_service_restarted stays 1 after a detected restart.
inline constexpr std::chrono::nanoseconds restartNotifyTTL = std::chrono::minutes(5);

// The poll cycle with its restart memory. UpdateServiceStatus runs one of these over the service
// families, the real probe, the clock and the logger; tests give it their own. Not safe for
// concurrent use: one task owns it.
class PollCycle {
 public:
  struct Families {
    prom::GaugeVec* status;
    prom::GaugeVec* lastChange;
    prom::GaugeVec* restarted;
  };
  using Probe = std::function<ServiceStatus(const std::string&)>;
  using Clock = std::function<clk::Time()>;
  using Log = std::function<void(std::string_view)>;

  PollCycle(Families families, Probe probe, Clock clock, Log log);

  // Probes each service in list order, writes its three gauges, and detects restarts against
  // the previous cycles; one clock reading serves the whole cycle.
  // REQUIRES: the owning task's thread; one cycle at a time.
  void run(const std::vector<std::string>& services);

 private:
  void update(const std::string& name, const clk::Time& now);
  void setGauge(prom::GaugeVec* vec, const std::string& name, double value);

  // A time per service name; looked up by any string of the name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using TimeByName =
      std::pmr::unordered_map<std::pmr::string, clk::Time, NameHash, std::equal_to<>>;
  // Sets t as name's time in map, adding the name only when it is new.
  static void remember(TimeByName& map, const std::string& name, const clk::Time& t);

  Families families_;
  Probe probe_;
  Clock clock_;
  Log log_;
  // The room of the two memories below, which only grow: a name is never removed. Made apart
  // from the heap that the probe's temporaries come and go in, thousands of names leave no holes
  // among those, holes which every scrape's allocator statistics (mallinfo2) would walk.
  std::pmr::monotonic_buffer_resource memoryRoom_;
  // name → the last activation time systemd reported for it.
  TimeByName lastChangeCache{&memoryRoom_};
  // name → the cycle time at which a restart was last detected.
  TimeByName restartDetectedAt{&memoryRoom_};
  // The label values of every series lookup, in room kept from one to the next. A list made
  // for each lookup was freed right after the series the lookup made, leaving a small hole in
  // the heap per series; thousands of them made every scrape's allocator statistics (mallinfo2)
  // a walk of as many free chunks.
  std::vector<std::string_view> labelValues_;
};

// One poll cycle over the services with the service families, getServiceStatus, the clock and
// the logger (see PollCycle::run). Only the poll task calls it, one call at a time, with the same
// probe options every time (the first call's are kept).
// REQUIRES: the poll thread; not before InitMetrics().
void UpdateServiceStatus(const std::vector<std::string>& services, const ProbeOptions& probe = {});

}  // namespace monitor
