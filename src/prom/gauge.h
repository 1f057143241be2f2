#pragma once

#include <atomic>
#include <cstdint>

#include "prom/family.h"
#include "prom/same_bits.h"

namespace prom {

// One 64-bit float value that goes up and down. Safe to set, add and read from several threads at
// once; each operation is atomic and lock-free.
class Gauge {
 public:
  static constexpr MetricType type = MetricType::gauge;

  // Every write that changes the value counts one more in changes, when given.
  explicit Gauge(std::atomic<std::uint64_t>* changes = nullptr) noexcept : changes_(changes) {}

  void set(double v) noexcept {
    if (!sameBits(value_.exchange(v, std::memory_order_relaxed), v)) changed();
  }
  void add(double delta) noexcept;
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  // After the write, so that whoever sees the count sees the value too.
  void changed() noexcept {
    if (changes_) changes_->fetch_add(1, std::memory_order_release);
  }

  std::atomic<double> value_{0};
  std::atomic<std::uint64_t>* const changes_;
};

}  // namespace prom
