#pragma once

#include <chrono>
#include <cstdint>

namespace clk {

// Ticks on the fixed grid creation + k * period (k >= 1) of the steady clock. Like a one-slot
// mailbox: while nobody waits, the first tick that falls due is kept and later ones are dropped,
// so a late caller gets at most one tick at once and the grid never shifts. One thread may wait
// on a ticker at a time; it is not safe for concurrent use.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);

  // Blocks until the next tick is due (returns at once when one is already waiting). Returns the
  // index k of the tick taken.
  std::int64_t waitNext();

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point lastTaken_;  // when the slot was last emptied
};

}  // namespace clk
