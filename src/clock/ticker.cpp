#include "clock/ticker.h"

#include <thread>

namespace clk {

Ticker::Ticker(std::chrono::nanoseconds period)
    : start_(std::chrono::steady_clock::now()),
      period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      lastTaken_(start_) {}

std::int64_t Ticker::waitNext() {
  // The tick waiting in the slot is the first grid point after the slot was last emptied; the
  // ones after it, up to now, were dropped.
  const std::int64_t k = (lastTaken_ - start_) / period_ + 1;
  const auto due = start_ + k * period_;
  auto now = std::chrono::steady_clock::now();
  if (now < due) {
    std::this_thread::sleep_until(due);
    now = std::chrono::steady_clock::now();
    if (now < due) now = due;
  }
  lastTaken_ = now;
  return k;
}

}  // namespace clk
