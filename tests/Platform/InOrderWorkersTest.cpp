#include "Platform/InOrderWorkers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel::in_order_workers_test {
namespace {

struct Tool {
  int id = 0;
};

// Results come back in the order given, whatever thread did each piece and however long it
// took; each thread keeps one tool, the caller's lent for the pieces it does.
TEST(InOrderWorkers, ResultsComeBackInTheOrderGiven) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    for (const std::size_t mostOut : {1u, 3u, 64u}) {
      Tool callers{-1};
      std::set<const Tool*> tools;
      std::vector<int> taken;
      {
        InOrderWorkers<int, Tool> workers(threads, mostOut, callers);
        auto take = [&](int& result) { taken.push_back(result); };
        std::atomic<int> spin{0};
        std::vector<const Tool*> usedBy(200);
        for (int i = 0; i < 200; ++i) {
          workers.give(
              [&, i](Tool& tool) {
                for (int n = 0; n < (i * 7919) % 2000; ++n) spin.fetch_add(1);
                usedBy[static_cast<std::size_t>(i)] = &tool;
                return i;
              },
              take);
        }
        workers.takeAll(take);
        tools.insert(usedBy.begin(), usedBy.end());
      }
      SCOPED_TRACE(testing::Message() << threads << " threads, " << mostOut << " out");
      ASSERT_EQ(taken.size(), 200u);
      for (int i = 0; i < 200; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i);
      EXPECT_LE(tools.size(), threads + 1);
      if (threads == 0) EXPECT_EQ(tools, std::set<const Tool*>{&callers});
    }
  }
}

// The one thread is held by the first piece until the second is done: only the caller, waiting
// to give a third, can do the second. Were it to wait idle, this would never end.
TEST(InOrderWorkers, TheCallerDoesAPieceNoThreadHasBegun) {
  Tool callers{-1};
  InOrderWorkers<int, Tool> workers(1, 2, callers);
  std::atomic<bool> secondDone{false};
  std::vector<int> taken;
  auto take = [&](int& result) { taken.push_back(result); };
  workers.give(
      [&](Tool& tool) {
        if (&tool != &callers) {
          while (!secondDone) std::this_thread::yield();
        }
        return 0;
      },
      take);
  workers.give(
      [&](Tool&) {
        secondDone = true;
        return 1;
      },
      take);
  workers.give([](Tool&) { return 2; }, take);
  workers.takeAll(take);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
}

// A piece that throws throws where its result would be taken, after the results before it;
// the workers can then be let go with pieces still out.
TEST(InOrderWorkers, APieceThatThrowsThrowsWhereItsResultIsTaken) {
  Tool callers;
  std::vector<int> taken;
  auto take = [&](int& result) { taken.push_back(result); };
  {
    InOrderWorkers<int, Tool> workers(2, 8, callers);
    for (int i = 0; i < 3; ++i) {
      workers.give(
          [i](Tool&) {
            if (i == 2) throw std::runtime_error("broken");
            return i;
          },
          take);
    }
    for (int i = 3; i < 6; ++i) workers.give([i](Tool&) { return i; }, take);
    EXPECT_THROW(workers.takeAll(take), std::runtime_error);
    EXPECT_EQ(taken, (std::vector<int>{0, 1}));
  }
  InOrderWorkers<int, Tool> alone(0, 8, callers);
  EXPECT_THROW(alone.give([](Tool&) -> int { throw std::runtime_error("broken"); }, take),
               std::runtime_error);
}

}  // namespace
}  // namespace nimbrel::in_order_workers_test
