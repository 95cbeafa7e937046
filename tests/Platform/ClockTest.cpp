/*
 * Tests the system clock, the hand-driven ManualClock and delayNanos, which turns seconds into
 * whole nanoseconds. ManualClock keeps wall time and monotonic time apart: advance moves both, set
 * only the first.
 */
#include "Platform/Clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

namespace nimbrel::clock_test {
namespace {

TEST(SystemClockTest, WallTimeIsSecondsSince1970AndMonotonicNeverGoesBack) {
  const auto clock = systemClock();
  // The tolerance covers std::time, which drops the fraction of a second, and a slow step between
  // the two readings.
  EXPECT_NEAR(clock->now(), static_cast<double>(std::time(nullptr)), 2.0);
  double previous = clock->monotonic();
  for (int i = 0; i < 1000; ++i) {
    const double next = clock->monotonic();
    ASSERT_GE(next, previous);
    previous = next;
  }
  // Repeated calls hand out the same clock object.
  EXPECT_EQ(systemClock(), clock);
}

TEST(ManualClockTest, AdvanceMovesBothClocksAndSetMovesOnlyWallTime) {
  // Quarters and halves are exact in binary, so these doubles can be compared with ==.
  ManualClock clock(1'700'000'000.25);
  EXPECT_EQ(clock.now(), 1'700'000'000.25);
  EXPECT_EQ(clock.monotonic(), 0.0);

  clock.advance(2.5);
  EXPECT_EQ(clock.now(), 1'700'000'002.75);
  EXPECT_EQ(clock.monotonic(), 2.5);

  clock.set(100);
  EXPECT_EQ(clock.now(), 100.0);
  EXPECT_EQ(clock.monotonic(), 2.5);

  clock.set(-62135769600.0);  // year 1
  EXPECT_EQ(clock.now(), -62135769600.0);
}

TEST(ManualClockTest, NegativeOrNanAdvanceMovesNothing) {
  ManualClock clock(50);
  clock.advance(-1);
  clock.advance(std::nan(""));
  EXPECT_EQ(clock.now(), 50.0);
  EXPECT_EQ(clock.monotonic(), 0.0);
}

TEST(ManualClockTest, SmallStepsAddUpExactly) {
  ManualClock clock(1000);
  // Ten additions of 0.1 as doubles give 0.9999999999999999. Counted in nanoseconds they are 10 *
  // 100'000'000, exactly one second.
  for (int i = 0; i < 10; ++i) clock.advance(0.1);
  EXPECT_EQ(clock.monotonic(), 1.0);
  EXPECT_EQ(clock.monotonicNanos(), 1'000'000'000);
  EXPECT_EQ(clock.now(), 1001.0);
}

TEST(ManualClockTest, HugeAdvancesSaturateInsteadOfOverflowing) {
  ManualClock clock;
  // With steps capped at 1e18 nanoseconds, as in delayNanos, the tenth would pass the int64
  // maximum of about 9.22e18; the sum must stay there and not wrap.
  for (int i = 0; i < 20; ++i) clock.advance(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isfinite(clock.monotonic()));
  EXPECT_GT(clock.monotonic(), 1e9);
  EXPECT_EQ(clock.monotonicNanos(), std::numeric_limits<std::int64_t>::max());
}

TEST(ManualClockTest, AdvancesFromManyThreadsAreAllCounted) {
  ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) {
        clock.advance(0.001);
        (void)clock.now();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads * 1000 steps * 1'000'000 ns; a lost update would make it smaller.
  EXPECT_EQ(clock.monotonicNanos(), 4'000'000'000);
}

TEST(DelayNanosTest, GuardsEveryDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cap is 1e9 seconds in nanoseconds, so 1e9 just reaches it.
  const std::int64_t cap = 1'000'000'000'000'000'000;
  const struct {
    double seconds;
    std::int64_t nanos;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-inf, 0},
      {std::nan(""), 0},
      {0.1, 100'000'000},
      {1.5, 1'500'000'000},
      {1e-10, 0},
      {inf, cap},
      {1e300, cap},
      {1e9, cap},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delayNanos(c.seconds), c.nanos) << c.seconds;
  }
}

}  // namespace
}  // namespace nimbrel::clock_test
