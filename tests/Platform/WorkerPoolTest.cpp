#include "Platform/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel::worker_pool_test {
namespace {

// Every index of every round is worked once, on more than one thread, whatever the counts.
TEST(WorkerPool, EveryIndexOfEveryRoundIsWorkedOnce) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.helpers(), 3u);
  std::set<std::thread::id> threads;
  std::mutex threadsLock;
  for (const std::size_t count : {0, 1, 2, 3, 4, 5, 64, 1000, 7, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> calls(count);
      pool.forEach(count, [&](std::size_t index) {
        calls[index].fetch_add(1);
        std::lock_guard guard(threadsLock);
        threads.insert(std::this_thread::get_id());
      });
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
      }
    }
  }
  EXPECT_GT(threads.size(), 1u);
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

TEST(WorkerPool, APoolWithoutHelpersWorksOnTheCallingThread) {
  WorkerPool pool(0);
  std::vector<std::size_t> order;
  pool.forEach(5, [&](std::size_t index) { order.push_back(index); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace nimbrel::worker_pool_test
