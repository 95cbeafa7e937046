/*
 * Drives a ManualExecutor by hand, on a clock that moves only when told to, and checks what ran,
 * in which order and at which clock reading. Work enters through post, schedule or runSync.
 * runReady then runs posted work and timers that are already due, while advance moves the clock
 * and fires timers on the way. The lambdas leave their traces in locals captured by reference, and
 * the tests compare these with the counts the two calls return. The last test adds producer
 * threads, with the running still done on the test's own thread.
 */
#include "Platform/ManualExecutor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::manual_executor_test {
namespace {

using ::testing::ElementsAre;

TEST(ManualExecutorTest, PostedWorkWaitsForRunReadyAndRunsInOrder) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  executor.post([&] {
    ran.push_back("a");
    // Posted by running work, so it joins the queue behind b, yet the same runReady picks it up:
    // three items run, not the two that were pending.
    executor.post([&] { ran.push_back("c (posted by a)"); });
  });
  executor.post([&] { ran.push_back("b"); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(executor.pendingWork(), 2u);

  EXPECT_EQ(executor.runReady(), 3u);
  EXPECT_THAT(ran, ElementsAre("a", "b", "c (posted by a)"));
  EXPECT_EQ(executor.pendingWork(), 0u);
  EXPECT_EQ(executor.runReady(), 0u);
}

TEST(ManualExecutorTest, TimersRunInDueOrderWithTiesInSchedulingOrder) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  std::vector<double> ranAt;
  // By due time this gives f at 0, b and e at 1, d at 2, a and c at 3; equal delays keep their
  // order in the table.
  const struct {
    double delay;
    const char* name;
  } timers[] = {{3, "a"}, {1, "b"}, {3, "c"}, {2, "d"}, {1, "e"}, {0, "f"}};
  for (const auto& timer : timers) {
    executor.schedule(timer.delay, [&, name = timer.name] {
      ran.push_back(name);
      ranAt.push_back(executor.clock().monotonic());
    });
  }
  EXPECT_EQ(executor.pendingTimers(), 6u);

  // A delay of zero is due without any clock movement, so f runs here and five timers are left for
  // advance.
  EXPECT_EQ(executor.runReady(), 1u);
  EXPECT_THAT(ran, ElementsAre("f"));

  EXPECT_EQ(executor.advance(5), 5u);
  EXPECT_THAT(ran, ElementsAre("f", "b", "e", "d", "a", "c"));
  EXPECT_THAT(ranAt, ElementsAre(0, 1, 1, 2, 3, 3)) << "each runs with the clock at its due time";
  // The clock goes on to the full 5 asked for, although the last timer was due at 3.
  EXPECT_EQ(executor.clock().monotonic(), 5.0);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(ManualExecutorTest, AdvanceRunsOnlyWhatFallsDueAndMovesTheWallClockToo) {
  // The test keeps its own share of the clock, so it can read the wall time and also move it
  // behind the executor's back. From 1000, the two advances add up to 1.5 and give 1001.5.
  auto clock = std::make_shared<ManualClock>(1000);
  ManualExecutor executor(clock);
  int ran = 0;
  executor.schedule(1.5, [&] { ++ran; });
  executor.schedule(2.0, [&] { ++ran; });

  EXPECT_EQ(executor.advance(1.4999), 0u);
  EXPECT_EQ(executor.advance(0.0001), 1u) << "due exactly now";
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.pendingTimers(), 1u);
  ASSERT_TRUE(executor.nextTimerIn().has_value());
  EXPECT_DOUBLE_EQ(*executor.nextTimerIn(), 0.5);
  EXPECT_DOUBLE_EQ(clock->now(), 1001.5);
  EXPECT_EQ(&executor.manualClock(), clock.get());

  clock->advance(10);  // moved by someone else: overdue timers wait for runReady
  // The clock now stands 11.5 past its start and the timer was due at 2.0; an overdue timer
  // reports a wait of zero, not -9.5.
  EXPECT_EQ(*executor.nextTimerIn(), 0.0);
  EXPECT_EQ(executor.runReady(), 1u);
  EXPECT_FALSE(executor.nextTimerIn().has_value());
}

TEST(ManualExecutorTest, TenAdvancesOfOneTenthReachATimerOneSecondAway) {
  ManualExecutor executor;
  bool ran = false;
  executor.schedule(1.0, [&] { ran = true; });
  // 0.1 has no exact double, and ten of them added up give 0.9999999999999999. Comparing such a
  // sum strictly with 1.0 would leave the timer waiting.
  for (int i = 0; i < 10; ++i) executor.advance(0.1);
  EXPECT_TRUE(ran);
}

TEST(ManualExecutorTest, TimersScheduledFromTimersTakeTheirPlaceInTheSameAdvance) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  // Delays set inside a timer count from that timer's due time, not from the end of the advance:
  // with the clock at 1 they fall due at 1.5, 1 and 11. Only the last lies beyond 3 and stays
  // pending.
  executor.schedule(1, [&] {
    ran.push_back("1");
    executor.schedule(0.5, [&] { ran.push_back("1.5"); });
    executor.schedule(0, [&] { ran.push_back("1 again"); });
    executor.schedule(10, [&] { ran.push_back("11"); });
    executor.post([&] { ran.push_back("posted at 1"); });
  });
  executor.schedule(2, [&] { ran.push_back("2"); });

  // Four timers and one posted item make five. The posted item runs ahead of the timer added for
  // the same moment, though it was handed over last.
  EXPECT_EQ(executor.advance(3), 5u);
  EXPECT_THAT(ran, ElementsAre("1", "posted at 1", "1 again", "1.5", "2"));
  EXPECT_EQ(executor.pendingTimers(), 1u);
  // Due at 11 with the clock at 3.
  EXPECT_DOUBLE_EQ(*executor.nextTimerIn(), 8.0);
}

TEST(ManualExecutorTest, CancelPreventsFiringAndFreesTheWork) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  // Serves as a probe: its use count shows whether the executor still holds the closure that
  // captured a copy.
  auto held = std::make_shared<int>(0);
  TimerHandle cancelled = executor.schedule(1, [&, held] { ran.push_back("cancelled"); });
  TimerHandle fired = executor.schedule(1, [&] { ran.push_back("fired"); });

  EXPECT_TRUE(cancelled.cancel());
  // The closure is destroyed by cancel itself, not when its due time comes or the executor goes.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(executor.pendingTimers(), 1u);
  EXPECT_FALSE(cancelled.cancel());

  executor.advance(1);
  EXPECT_THAT(ran, ElementsAre("fired"));
  EXPECT_FALSE(fired.cancel()) << "it has fired";
}

TEST(ManualExecutorTest, TimerCanCancelATimerDueAtTheSameMoment) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  // Declared before the first timer because that lambda refers to it; it gets its value before
  // advance runs anything.
  TimerHandle second;
  bool cancelledSecond = false;
  executor.schedule(1, [&] {
    ran.push_back("first");
    // Both timers are due at 1, but the second must still be cancellable while the first runs, so
    // due timers cannot be treated as already fired.
    cancelledSecond = second.cancel();
  });
  second = executor.schedule(1, [&] { ran.push_back("second"); });
  executor.advance(1);
  EXPECT_TRUE(cancelledSecond);
  EXPECT_THAT(ran, ElementsAre("first"));
}

TEST(ManualExecutorTest, HandlesAndWorkMayOutliveTheExecutor) {
  auto held = std::make_shared<int>(0);
  TimerHandle handle;
  {
    ManualExecutor executor;
    handle = executor.schedule(1, [held] {});
    executor.post([held] {});
  }
  // Both closures were destroyed with the executor, without being run, which leaves the test's own
  // reference.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(handle.cancel()) << "it never fired";
}

TEST(ManualExecutorTest, IsCurrentOnlyWhileItRunsWork) {
  ManualExecutor executor;
  ManualExecutor other;
  EXPECT_FALSE(executor.isCurrent());
  std::vector<bool> seen;
  executor.post([&] {
    seen.push_back(executor.isCurrent());
    seen.push_back(other.isCurrent());
    // Nesting makes the inner executor the current one and hides the outer until runSync returns,
    // so the answers inside are true, then false, and the outer is current again afterwards.
    other.runSync([&] {
      seen.push_back(other.isCurrent());
      seen.push_back(executor.isCurrent());
    });
    seen.push_back(executor.isCurrent());
  });
  executor.schedule(1, [&] { seen.push_back(executor.isCurrent()); });
  // One advance runs the posted item as well as the timer, so no runReady is needed first.
  executor.advance(1);
  EXPECT_THAT(seen, ElementsAre(true, false, true, false, true, true));
  EXPECT_FALSE(executor.isCurrent());
}

TEST(ManualExecutorTest, RunSyncRunsAtOnceAlsoFromInsideWork) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  executor.post([&] { ran.push_back("waiting"); });
  // runSync passes over the queue: the item posted earlier is still pending afterwards, and a
  // nested call runs in place instead of waiting for the outer one.
  EXPECT_TRUE(executor.runSync([&] {
    ran.push_back("sync");
    EXPECT_TRUE(executor.isCurrent());
    EXPECT_TRUE(executor.runSync([&] { ran.push_back("nested"); }));
  }));
  EXPECT_THAT(ran, ElementsAre("sync", "nested"));
  EXPECT_EQ(executor.pendingWork(), 1u);
}

TEST(ManualExecutorTest, DelaysThatAreNotPlainNumbers) {
  ManualExecutor executor;
  std::vector<std::string> ran;
  executor.schedule(std::numeric_limits<double>::infinity(), [&] { ran.push_back("never"); });
  executor.schedule(std::nan(""), [&] { ran.push_back("nan"); });
  executor.schedule(-3, [&] { ran.push_back("negative"); });
  // NaN and negative delays count as due at once and keep their scheduling order; infinity never
  // falls due and stays pending even after a million seconds.
  EXPECT_EQ(executor.runReady(), 2u);
  EXPECT_THAT(ran, ElementsAre("nan", "negative"));
  executor.advance(1e6);
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(executor.pendingTimers(), 1u);
}

TEST(ManualExecutorTest, WorkFromOtherThreadsIsQueuedSafely) {
  ManualExecutor executor;
  std::atomic<int> posted{0};
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> producersDone{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        // Four threads with 250 rounds each give 1000 posted items and 1000 timers, added while
        // the test thread is running them.
        executor.post([&] { ++posted; });
        TimerHandle handle = executor.schedule(0, [&] { ++fired; });
        // The cancel races with runReady on the test thread. It is counted only when it wins, so
        // each timer ends up in exactly one of fired and cancelled.
        if (i % 2 == 0 && handle.cancel()) ++cancelled;
      }
      ++producersDone;
    });
  }
  while (producersDone < 4) executor.runReady();
  for (auto& producer : producers) producer.join();
  // The loop's last pass may have started before the final items were queued; after the joins
  // nothing more can arrive, so this run picks up the rest.
  executor.runReady();
  EXPECT_EQ(posted, 1000);
  EXPECT_EQ(fired + cancelled, 1000);
  // Timers with an odd i are never cancelled: 125 in each of four threads.
  EXPECT_GE(fired, 500);
}

}  // namespace
}  // namespace nimbrel::manual_executor_test
