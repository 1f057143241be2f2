#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/time.h"
#include "monitor/service.h"
#include "prom/metric_vec.h"

namespace monitor {

// How long systemd_service_restarted stays 1 after a detected restart.
inline constexpr std::int64_t restartNotifyTTLNs = 300'000'000'000;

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

  void run(const std::vector<std::string>& services);

 private:
  void update(const std::string& name, const clk::Time& now);

  Families families_;
  Probe probe_;
  Clock clock_;
  Log log_;
  // name → the last activation time systemd reported for it.
  std::unordered_map<std::string, clk::Time> lastChangeCache;
  // name → the cycle time at which a restart was last detected.
  std::unordered_map<std::string, clk::Time> restartDetectedAt;
};

}  // namespace monitor
