#include "monitor/metrics.h"

#include "logging/logger.h"
#include "prom/standard/default_registry.h"

namespace monitor {

namespace {

// The names are constants, so a failure is a mistake in this file; it ends the process before
// main starts.
std::shared_ptr<prom::GaugeVec> serviceFamily(std::string name, std::string help) {
  auto made = prom::GaugeVec::create(std::move(name), std::move(help), {"service"});
  if (!made.ok()) logging::fatal(made.error().text());
  return std::move(made).value();
}

}  // namespace

const std::shared_ptr<prom::GaugeVec> serviceStatus =
    serviceFamily("systemd_service_status", "systemd 服务状态 (1=运行, 0=停止)");
const std::shared_ptr<prom::GaugeVec> serviceLastChange = serviceFamily(
    "systemd_service_last_change", "systemd 服务上次状态变更为 active 的 Unix 时间戳");
const std::shared_ptr<prom::GaugeVec> serviceRestarted =
    serviceFamily("systemd_service_restarted", "systemd 服务是否刚刚重启 (1=是, 0=否)");

void InitMetrics() {
  for (const auto& family : {serviceStatus, serviceLastChange, serviceRestarted}) {
    if (auto registered = prom::defaultRegistry().registerCollector(family); !registered.ok()) {
      logging::fatal(registered.error().text());
    }
  }
}

}  // namespace monitor
