#pragma once

#include "prom/registry.h"

namespace prom {

// The process-wide registry a scrape of /metrics gathers. It exists before main runs and holds the
// process and runtime collectors from the start. Safe to use from several threads at once.
Registry& defaultRegistry();

}  // namespace prom
