#include "Platform/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel::worker_pool_test {
namespace {

// Every index of every round is worked once, whatever the counts.
TEST(WorkerPool, EveryIndexOfEveryRoundIsWorkedOnce) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.helpers(), 3u);
  for (const std::size_t count : {0, 1, 2, 3, 4, 5, 64, 1000, 7, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> calls(count);
      pool.forEach(count, [&](std::size_t index) { calls[index].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
      }
    }
  }
}

// Runs cover the indexes once, in order inside each run, none longer than asked.
TEST(WorkerPool, RunsOfIndexesCoverEachOnce) {
  WorkerPool pool(3);
  for (const std::size_t count : {0, 1, 4, 5, 9, 1000}) {
    for (const std::size_t runSize : {0, 1, 4, 2000}) {
      std::vector<std::atomic<int>> calls(count);
      std::atomic<std::size_t> longest{0};
      pool.forEachRun(count, runSize, [&](std::size_t from, std::size_t to) {
        ASSERT_LT(from, to);
        ASSERT_LE(to, count);
        if (to - from > longest) longest = to - from;
        for (std::size_t i = from; i < to; ++i) calls[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count << " by " << runSize;
      }
      EXPECT_LE(longest.load(), std::max<std::size_t>(runSize, 1));
    }
  }
  std::atomic<int> seen{0};
  WorkerPool::shared().forEachRun(10, 3, [&](std::size_t from, std::size_t to) {
    seen.fetch_add(static_cast<int>(to - from));
  });
  EXPECT_EQ(seen.load(), 10);
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

// Each call waits until every index has been taken: done on the calling thread alone, the round
// would never end.
TEST(WorkerPool, TheHelpersTakePartInARound) {
  WorkerPool pool(3);
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> taken{0};
    std::set<std::thread::id> threads;
    std::mutex threadsLock;
    pool.forEach(4, [&](std::size_t) {
      {
        std::lock_guard guard(threadsLock);
        threads.insert(std::this_thread::get_id());
      }
      taken.fetch_add(1);
      while (taken.load() < 4) std::this_thread::yield();
    });
    EXPECT_EQ(threads.size(), 4u);
  }
}

TEST(WorkerPool, AFailedCallIsThrownToTheCallerAndThePoolWorksOn) {
  WorkerPool pool(2);
  EXPECT_THROW(pool.forEach(500,
                            [&](std::size_t index) {
                              if (index == 3) throw std::runtime_error("index 3");
                            }),
               std::runtime_error);

  std::atomic<int> calls{0};
  pool.forEach(100, [&](std::size_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 100);
}

// A second caller does not wait for the round that runs: it works its own round alone.
TEST(WorkerPool, ACallerThatFindsThePoolBusyWorksAlone) {
  WorkerPool pool(2);
  std::latch started(1);
  std::atomic<bool> release{false};
  std::thread first([&] {
    pool.forEach(3, [&](std::size_t index) {
      if (index == 0) started.count_down();
      while (!release.load()) std::this_thread::yield();
    });
  });
  started.wait();
  std::set<std::thread::id> threads;
  pool.forEach(50, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  release = true;
  first.join();
}

// The helpers start one after another on a thread of the pool's own: a pool ended, or given a
// round, while they are still starting does the round and stops them all.
TEST(WorkerPool, APoolEndedWhileItsHelpersStartStopsThemAll) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    { WorkerPool pool(4); }
    WorkerPool pool(4);
    std::atomic<int> calls{0};
    pool.forEach(200, [&](std::size_t) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 200);
  }
}

TEST(WorkerPool, APoolWithoutHelpersWorksOnTheCallingThread) {
  WorkerPool pool(0);
  std::vector<std::size_t> order;
  pool.forEach(5, [&](std::size_t index) { order.push_back(index); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace nimbrel::worker_pool_test
