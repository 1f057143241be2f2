#pragma once

#include <memory>

#include "prom/metric_vec.h"

namespace monitor {

// The three service families, created when the process starts and kept for its life. Each has
// one label, `service`. Safe to use from several threads at once (see prom::MetricVec).
extern const std::shared_ptr<prom::GaugeVec> serviceStatus;
extern const std::shared_ptr<prom::GaugeVec> serviceLastChange;
extern const std::shared_ptr<prom::GaugeVec> serviceRestarted;

// Registers the three families with the default registry, in the order above. Called once at
// start-up; a failed registration ends the process with a fatal log line.
// REQUIRES: main's thread, before the endpoint and the poll thread start.
void InitMetrics();

}  // namespace monitor
