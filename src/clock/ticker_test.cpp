#include "clock/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace clk {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough that a loaded machine's scheduling delay (tens of milliseconds) stays well inside
// the bounds below, which tell a tick on the grid from one a period after a late call.
constexpr milliseconds period(200);

double periodsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start) / period;
}

TEST(Ticker, TicksOnTheGridFromCreation) {
  const auto start = Clock::now();
  Ticker ticker(period);
  for (std::int64_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(ticker.waitNext(), k);
    const double at = periodsSince(start);
    EXPECT_GE(at, static_cast<double>(k));  // never before it is due
    EXPECT_LT(at, k + 0.5);
  }
}

TEST(Ticker, ALateCallerGetsOneWaitingTickAndTheGridStays) {
  const auto start = Clock::now();
  Ticker ticker(period);
  std::this_thread::sleep_for(period * 3 + period / 2);  // ticks 1, 2 and 3 fall due

  // Tick 1 waited and is taken at once; 2 and 3 were dropped.
  EXPECT_EQ(ticker.waitNext(), 1);
  EXPECT_LT(periodsSince(start), 3.5 + 0.3);
  // The next is tick 4, still on the grid from creation, not a period after the late call.
  EXPECT_EQ(ticker.waitNext(), 4);
  const double at = periodsSince(start);
  EXPECT_GE(at, 4.0);
  EXPECT_LT(at, 4.4);
}

}  // namespace
}  // namespace clk
