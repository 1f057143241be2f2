#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/time.h"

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

// One poll cycle over the services, in list order: probes each, writes its three gauges, and
// detects restarts against the previous cycles. Only the poll task calls it, one call at a time,
// with the same probe options every time (the first call's are kept).
void UpdateServiceStatus(const std::vector<std::string>& services, const ProbeOptions& probe = {});

}  // namespace monitor
