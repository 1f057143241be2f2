#include "prom/counter.h"

namespace prom {

void Counter::add(double amount) noexcept {
  if (!(amount >= 0)) return;
  value_.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace prom
