#include "prom/gauge.h"

namespace prom {

void Gauge::add(double delta) noexcept {
  const double old = value_.fetch_add(delta, std::memory_order_relaxed);
  // The sum fetch_add stored, worked out the same way.
  if (!sameBits(old + delta, old)) changed();
}

}  // namespace prom
