#include "prom/counter.h"

#include "prom/same_bits.h"

namespace prom {

void Counter::add(double amount) noexcept {
  if (!(amount >= 0)) return;
  const double old = value_.fetch_add(amount, std::memory_order_relaxed);
  // After the write, so that whoever sees the count sees the value too; an amount too small to
  // move the sum (or 0) changes nothing.
  if (changes_ && !sameBits(old + amount, old)) changes_->fetch_add(1, std::memory_order_release);
}

}  // namespace prom
