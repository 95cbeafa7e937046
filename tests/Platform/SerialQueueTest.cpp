/*
 * Drives a queue that runs posted work and timers one at a time on its own named thread, and
 * checks order, cancellation, stopping and destruction. Work reports through a Recorder or
 * atomics, and the test thread waits on those with a time limit instead of assuming how fast the
 * machine is. State that the work captures by reference is mostly declared before the queue, so
 * the queue is destroyed first. Shared pointers serve as probes: their use count tells whether the
 * queue still holds a piece of work.
 */
#include "Platform/SerialQueue.hpp"
#include "Platform/WaitSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::serial_queue_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using wait_test::eventually;
using wait_test::kPatience;

// What the queue's work reports, for the test thread to wait on.
class Recorder {
 public:
  // Notifies under the lock, so a waiter that wakes may destroy the recorder at once.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // Gives false if the count is not reached within kPatience. More entries than asked for also
  // satisfy it.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can look at it while the queue adds more.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so that the const entries can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueueTest, RunsPostedWorkInOrderOnOneNamedThread) {
  std::vector<int> order;  // touched only on the queue
  std::vector<std::thread::id> threads;
  std::atomic<bool> alwaysCurrent{true};
  SerialQueue queue("nimbrel.monitor");
  EXPECT_EQ(queue.name(), "nimbrel.monitor");
  EXPECT_FALSE(queue.isCurrent());

  for (int i = 0; i < 100; ++i) {
    queue.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (!queue.isCurrent()) alwaysCurrent = false;
    });
  }
  std::string name;
  // Queued behind the hundred posts, so its return means they have all run, and the vectors can be
  // read here without a lock.
  ASSERT_TRUE(queue.runSync([&] { name = currentThreadName(); }));

  EXPECT_EQ(name, "nimbrel.monitor");
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_TRUE(alwaysCurrent);
}

// Linux limits a thread name to 15 characters, so "relay.connector.backoff" shows as
// "relay.connector" on the thread, while name still returns the full text.
TEST(SerialQueueTest, ThreadNameKeepsAtMostFifteenCharacters) {
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"nimbrel.monitor", "nimbrel.monitor"},
      {"relay.connector.backoff", "relay.connector"},
      {"usage", "usage"},
  };
  for (const auto& c : cases) {
    SerialQueue queue(c.given);
    std::string name;
    ASSERT_TRUE(queue.runSync([&] { name = currentThreadName(); }));
    EXPECT_EQ(name, c.expected) << c.given;
    EXPECT_EQ(queue.name(), c.given);
  }
}

TEST(SerialQueueTest, UsesTheClockItIsGiven) {
  auto clock = std::make_shared<ManualClock>(1234);
  SerialQueue queue("nimbrel.test", clock);
  // Compares addresses: the queue must use this very clock, not another with the same time.
  EXPECT_EQ(&queue.clock(), clock.get());
  EXPECT_EQ(queue.clock().now(), 1234.0);

  SerialQueue real("nimbrel.test");
  EXPECT_NEAR(real.clock().now(), systemClock()->now(), 5.0);
}

TEST(SerialQueueTest, TimersFireInDueOrderOnTheQueueThreadAndNeverEarly) {
  Recorder fired;
  std::atomic<bool> alwaysCurrent{true};
  std::atomic<bool> neverEarly{true};
  SerialQueue queue("nimbrel.timers");
  // Each timer falls due between its delay after the moment just before it was scheduled and
  // its delay after the moment just after: a busy machine may pause between two of them.
  struct Due {
    std::chrono::steady_clock::time_point earliest, latest;
  };
  // Only the test thread touches this map. The timer's work carries its own copy of earliest, so
  // no lock is needed.
  std::map<std::string, Due> due;
  const auto schedule = [&](int delayMs) {
    const auto delay = std::chrono::milliseconds(delayMs);
    const auto earliest = std::chrono::steady_clock::now() + delay;
    queue.schedule(delayMs / 1000.0, [&, delayMs, earliest] {
      if (!queue.isCurrent()) alwaysCurrent = false;
      if (std::chrono::steady_clock::now() < earliest) neverEarly = false;
      fired.add(std::to_string(delayMs));
    });
    due[std::to_string(delayMs)] = Due{earliest, std::chrono::steady_clock::now() + delay};
  };
  // Scheduled out of order, so firing in scheduling order would not pass for firing in due order.
  for (int delayMs : {40, 10, 30, 1, 20}) schedule(delayMs);

  ASSERT_TRUE(fired.waitForCount(5));
  const auto order = fired.entries();
  ASSERT_EQ(order.size(), 5u);
  // Each timer fired no later than the next could have fallen due.
  for (std::size_t i = 1; i < order.size(); ++i) {
    // Suppose the 10 ms timer is scheduled at 0 and a pause delays the 1 ms timer to 25. They fall
    // due at 10 and 26, so 10 rightly fires first, and the check accepts it because 10 is not
    // after 26.
    EXPECT_LE(due.at(order[i - 1]).earliest, due.at(order[i]).latest)
        << order[i - 1] << " fired before " << order[i];
  }
  EXPECT_TRUE(alwaysCurrent);
  EXPECT_TRUE(neverEarly);
}

TEST(SerialQueueTest, TimersThatFallDueWhileTheQueueIsBusyStillRunInDueOrder) {
  Recorder fired;
  SerialQueue queue("nimbrel.timers");
  // Scheduling from the queue's own thread keeps it occupied, so no timer can fire before all four
  // exist.
  ASSERT_TRUE(queue.runSync([&] {
    // Far enough apart that a slow machine scheduling them cannot swap their due times.
    for (int delayMs : {300, 100, 200, 1}) {
      queue.schedule(delayMs / 1000.0, [&, delayMs] { fired.add(std::to_string(delayMs)); });
    }
    std::this_thread::sleep_for(400ms);  // every timer falls due before the queue is free
  }));
  ASSERT_TRUE(fired.waitForCount(4));
  EXPECT_THAT(fired.entries(), ElementsAre("1", "100", "200", "300"));
}

TEST(SerialQueueTest, TimersScheduledFromTimersFire) {
  Recorder fired;
  SerialQueue queue("nimbrel.timers");
  queue.schedule(0.002, [&] {
    fired.add("outer");
    queue.schedule(0.002, [&] { fired.add("inner"); });
    // Ready at once, while the inner timer has another 2 ms to wait, so it runs between the two.
    queue.post([&] { fired.add("posted"); });
  });
  ASSERT_TRUE(fired.waitForCount(3));
  EXPECT_THAT(fired.entries(), ElementsAre("outer", "posted", "inner"));
}

TEST(SerialQueueTest, CancelPreventsFiringAndReportsWhetherItDid) {
  Recorder fired;
  SerialQueue queue("nimbrel.cancel");
  TimerHandle cancelled = queue.schedule(0.010, [&] { fired.add("cancelled"); });
  TimerHandle kept = queue.schedule(0.030, [&] { fired.add("kept"); });

  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  // The kept timer is due 20 ms after the cancelled one, so its arrival shows that the other's
  // time passed without a firing.
  ASSERT_TRUE(fired.waitForCount(1));
  EXPECT_FALSE(kept.cancel()) << "it has fired";
  EXPECT_THAT(fired.entries(), ElementsAre("kept"));

  // A default handle refers to no timer: it tests false and has nothing to cancel.
  TimerHandle empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.cancel());
}

TEST(SerialQueueTest, CancelFromTheQueueStopsATimerThatIsAlreadyDue) {
  Recorder fired;
  bool cancelledDue = false;
  bool cancelledBatchMate = false;
  // Lives outside the lambda below because a timer's work uses it after that lambda has returned.
  TimerHandle batchMate;
  SerialQueue queue("nimbrel.cancel");
  ASSERT_TRUE(queue.runSync([&] {
    TimerHandle due = queue.schedule(0.001, [&] { fired.add("due"); });
    queue.schedule(0.002, [&] {
      fired.add("first of batch");
      // Runs when the 3 ms timer is already overdue as well. Cancelling must still stop it, even
      // though both were waiting together.
      cancelledBatchMate = batchMate.cancel();
    });
    batchMate = queue.schedule(0.003, [&] { fired.add("batch mate"); });
    std::this_thread::sleep_for(20ms);  // all three fall due while this runs
    cancelledDue = due.cancel();
    // Falls due after the other three, so once it is recorded, both cancelled timers have had
    // their turn.
    queue.schedule(0.001, [&] { fired.add("later"); });
  }));
  ASSERT_TRUE(fired.waitForCount(2));
  // Waits until the queue has finished the work that recorded the last entry.
  ASSERT_TRUE(queue.runSync([] {}));
  EXPECT_TRUE(cancelledDue);
  EXPECT_TRUE(cancelledBatchMate);
  EXPECT_THAT(fired.entries(), ElementsAre("first of batch", "later"));
}

TEST(SerialQueueTest, CancelledTimerLetsGoOfItsWork) {
  SerialQueue queue("nimbrel.cancel");
  auto held = std::make_shared<int>(7);
  TimerHandle handle = queue.schedule(60, [held] {});
  // One reference is the test's, the other belongs to the timer's work. The 60 second delay keeps
  // the timer from firing during the test.
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(handle.cancel());
  // Polled, so the work may be released shortly after cancel returns.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
}

TEST(SerialQueueTest, RunSyncWaitsForTheWorkAndRunsInlineOnTheQueue) {
  int value = 0;
  Recorder done;
  SerialQueue queue("nimbrel.sync");
  EXPECT_TRUE(queue.runSync([&] { value = 1; }));
  EXPECT_EQ(value, 1);

  queue.post([&] {
    // Waiting here for the queue's own thread would never end, so runSync must run the work
    // inline. Its entry therefore comes before "ran".
    const bool ran = queue.runSync([&] { done.add("inner from post"); });
    done.add(ran ? "ran" : "refused");
  });
  queue.schedule(0.001, [&] {
    EXPECT_TRUE(
        queue.runSync([&] { EXPECT_TRUE(queue.runSync([&] { done.add("nested from timer"); })); }));
  });
  ASSERT_TRUE(done.waitForCount(3));
  EXPECT_THAT(done.entries(), ElementsAre("inner from post", "ran", "nested from timer"));
}

TEST(SerialQueueTest, RunSyncHandsTheWorksExceptionToTheCaller) {
  SerialQueue queue("nimbrel.sync");
  // The exception crosses from the queue's thread to the caller, and the queue must go on serving
  // work afterwards.
  EXPECT_THROW(queue.runSync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int value = 0;
  EXPECT_TRUE(queue.runSync([&] { value = 2; }));
  EXPECT_EQ(value, 2);
}

TEST(SerialQueueTest, StopDropsWaitingWorkAndPendingTimersAndRunsNothingAfter) {
  // Held by pointer so that the queue can be destroyed while the pending handle is still around.
  auto queue = std::make_unique<SerialQueue>("nimbrel.stop");
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::atomic<bool> busy{false};
  queue->post([&] {
    busy = true;
    std::this_thread::sleep_for(30ms);
  });
  // Makes sure the sleeping work has begun, so everything queued from here on waits behind it when
  // stop is called.
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  queue->post([&ran, held] { ++ran; });
  for (int i = 0; i < 10; ++i) queue->schedule(0.001, [&ran, held] { ++ran; });  // due while busy
  for (int i = 0; i < 10; ++i) queue->schedule(30 + i, [&ran, held] { ++ran; });
  TimerHandle pending = queue->schedule(60, [&ran, held] { ++ran; });

  queue->stop();
  EXPECT_EQ(ran, 0);
  // Only the test's own reference is left: the queued post and all the timers have let go of their
  // copies.
  EXPECT_EQ(held.use_count(), 1) << "dropped work is destroyed by stop";

  queue->post([&ran, held] { ++ran; });
  // A stopped queue hands back an empty handle, even for a delay of zero.
  TimerHandle afterStop = queue->schedule(0, [&ran, held] { ++ran; });
  EXPECT_FALSE(afterStop);
  // The false result tells the caller that the work was not run.
  EXPECT_FALSE(queue->runSync([&] { ++ran; }));
  EXPECT_EQ(held.use_count(), 1);
  queue->stop();  // again: harmless
  queue.reset();
  EXPECT_EQ(ran, 0);
  pending.cancel();  // the handle outlives its queue
}

TEST(SerialQueueTest, DestructorWithoutStopIsClean) {
  auto held = std::make_shared<int>(0);
  TimerHandle handle;
  {
    SerialQueue queue("nimbrel.stop");
    handle = queue.schedule(60, [held] {});
    queue.post([held] { std::this_thread::sleep_for(5ms); });
    queue.post([held] {});
  }
  // By the end of the destructor the timer and both posts, run or not, have released their
  // references.
  EXPECT_EQ(held.use_count(), 1);
  // Cancel reports that the timer was prevented from firing, not that a queue was there to be
  // told. It is still true after the queue is gone.
  EXPECT_TRUE(handle.cancel()) << "it never fired";
}

TEST(SerialQueueTest, StopFromItsOwnWorkLetsThatWorkFinish) {
  std::atomic<int> after{0};
  std::atomic<bool> finished{false};
  SerialQueue queue("nimbrel.stop");
  queue.post([&] {
    // Called on the queue's own thread, so stop cannot wait for the current work to end; it
    // returns and the work goes on.
    queue.stop();
    queue.post([&] { ++after; });
    EXPECT_TRUE(queue.runSync([&] { ++after; })) << "already on the queue: runs inline";
    finished = true;
  });
  // Whether this is posted before or after the stop inside the first work, it must be dropped.
  queue.post([&] { after += 100; });
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  queue.stop();
  // Only the inline runSync counts. The post after stop would have made it 2, the one behind the
  // first work 101.
  EXPECT_EQ(after, 1);
}

TEST(SerialQueueTest, CanBeDestroyedFromItsOwnWork) {
  auto* queue = new SerialQueue("nimbrel.self");
  auto held = std::make_shared<int>(0);
  std::atomic<bool> deleted{false};
  // Still pending when the queue is deleted, so its reference shows whether the queue's contents
  // were freed.
  queue->schedule(60, [held] {});
  queue->post([queue, &deleted] {
    // The work must not use the queue after this line, but its captures have to survive the
    // deletion, since the next line writes through one of them.
    delete queue;
    deleted = true;
  });
  ASSERT_TRUE(eventually([&] { return deleted.load(); }));
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; })) << "the queue is freed";
}

TEST(SerialQueueTest, DelaysThatAreNotPlainNumbers) {
  Recorder fired;
  SerialQueue queue("nimbrel.delay");
  // An infinite delay never falls due, whereas the NaN and negative delays below must still fire.
  queue.schedule(std::numeric_limits<double>::infinity(), [&] { fired.add("never"); });
  queue.schedule(std::nan(""), [&] { fired.add("nan"); });
  queue.schedule(-5, [&] { fired.add("negative"); });
  ASSERT_TRUE(fired.waitForCount(2));
  queue.stop();
  // Only the set of fired timers is checked, not the order of the two.
  EXPECT_THAT(fired.entries(), ::testing::UnorderedElementsAre("nan", "negative"));
}

TEST(SerialQueueTest, EachTimerEitherFiresOrIsCancelledUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kTimersEach = 200;
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  SerialQueue queue("nimbrel.stress");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TimerHandle> handles;
      for (int i = 0; i < kTimersEach; ++i) {
        // The delays cycle through 0, 0.5 and 1 ms, so firing and cancelling race closely.
        handles.push_back(queue.schedule((i % 3) * 0.0005, [&] { ++fired; }));
        // Every thread cancels every other timer right after scheduling it: even positions for
        // even t, odd ones for odd t.
        if (i % 2 == t % 2) {
          if (handles.back().cancel()) ++cancelled;
        }
        if (i % 10 == 0)
          queue.post([&, handle = handles[i / 2]] {
            if (handle.cancel()) ++cancelled;
          });
      }
      for (std::size_t i = 0; i < handles.size(); i += 3) {
        if (handles[i].cancel()) ++cancelled;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(queue.runSync([] {}));
  constexpr int kTotal = kThreads * kTimersEach;
  // Each of the 4 times 200 timers must be counted once, as fired or as cancelled, giving 800. A
  // lost timer keeps the sum below that.
  EXPECT_TRUE(eventually([&] { return fired + cancelled == kTotal; }))
      << fired << " fired, " << cancelled << " cancelled";
  queue.stop();
  // Checked again after stop, since a timer that was both cancelled and fired would push the sum
  // past 800.
  EXPECT_EQ(fired + cancelled, kTotal);
  EXPECT_GE(cancelled, kTotal / 2);
}

}  // namespace
}  // namespace nimbrel::serial_queue_test
