#include "prom/gauge.h"

namespace prom {

void Gauge::add(double delta) noexcept {
  value_.fetch_add(delta, std::memory_order_relaxed);
  changed();
}

}  // namespace prom
