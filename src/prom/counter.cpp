#include "prom/counter.h"

namespace prom {

void Counter::add(double amount) noexcept {
  if (!(amount >= 0)) return;
  value_.fetch_add(amount, std::memory_order_relaxed);
  // After the write, so that whoever sees the count sees the value too.
  if (changes_) changes_->fetch_add(1, std::memory_order_release);
}

}  // namespace prom
