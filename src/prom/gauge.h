#pragma once

#include <atomic>

#include "prom/family.h"

namespace prom {

// One 64-bit float value that goes up and down. Safe to set, add and read from several threads at
// once; each operation is atomic and lock-free.
class Gauge {
 public:
  static constexpr MetricType type = MetricType::gauge;

  void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(double delta) noexcept;
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

}  // namespace prom
