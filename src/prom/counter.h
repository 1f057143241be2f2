#pragma once

#include <atomic>
#include <cstdint>

#include "prom/family.h"

namespace prom {

// One 64-bit float value that only goes up. Safe to add and read from several threads at once;
// each operation is atomic and lock-free.
class Counter {
 public:
  static constexpr MetricType type = MetricType::counter;

  // Every write that changes the value counts one more in changes, when given.
  explicit Counter(std::atomic<std::uint64_t>* changes = nullptr) noexcept : changes_(changes) {}

  void inc() noexcept { add(1); }
  // A negative or NaN amount is ignored: a counter never goes down.
  void add(double amount) noexcept;
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
  std::atomic<std::uint64_t>* const changes_;
};

}  // namespace prom
