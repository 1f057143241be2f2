#include "monitor/service.h"

#include "logging/logger.h"
#include "monitor/metrics.h"
#include "monitor/poll_cycle.h"

namespace monitor {

void UpdateServiceStatus(const std::vector<std::string>& services, const ProbeOptions& probe) {
  // The restart memory lives as long as the process, and only the poll task gets here.
  static PollCycle cycle(
      {serviceStatus.get(), serviceLastChange.get(), serviceRestarted.get()},
      [probe](const std::string& name) { return getServiceStatus(name, probe); }, clk::now,
      [](std::string_view line) { logging::print(line); });
  cycle.run(services);
}

}  // namespace monitor
