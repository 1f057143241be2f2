#include "monitor/metrics.h"

#include "logging/logger.h"
#include "prom/default_registry.h"

namespace monitor {

const std::shared_ptr<prom::GaugeVec> serviceStatus =
    std::make_shared<prom::GaugeVec>("systemd_service_status", "systemd 服务状态 (1=运行, 0=停止)",
                                     std::vector<std::string>{"service"});
const std::shared_ptr<prom::GaugeVec> serviceLastChange = std::make_shared<prom::GaugeVec>(
    "systemd_service_last_change", "systemd 服务上次状态变更为 active 的 Unix 时间戳",
    std::vector<std::string>{"service"});
const std::shared_ptr<prom::GaugeVec> serviceRestarted = std::make_shared<prom::GaugeVec>(
    "systemd_service_restarted", "systemd 服务是否刚刚重启 (1=是, 0=否)",
    std::vector<std::string>{"service"});

void InitMetrics() {
  for (const auto& family : {serviceStatus, serviceLastChange, serviceRestarted}) {
    if (auto registered = prom::defaultRegistry().registerCollector(family); !registered.ok()) {
      logging::fatal(registered.error().text());
    }
  }
}

}  // namespace monitor
