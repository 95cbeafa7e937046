#include "Platform/BackgroundLoad.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::background_load_test {
namespace {

// Whether the thread or the owner gets there first, the value is made once and is the same.
TEST(BackgroundLoad, TheValueIsMadeOnceByTheThreadOrByItsOwner) {
  for (int round = 0; round < 200; ++round) {
    auto made = std::make_shared<std::atomic<int>>(0);
    BackgroundLoad<std::string> load([made, round] {
      made->fetch_add(1);
      return "value " + std::to_string(round);
    });
    if (round % 2 == 1) std::this_thread::yield();
    EXPECT_EQ(load.value(), "value " + std::to_string(round));
    EXPECT_EQ(load.value(), "value " + std::to_string(round)) << "asked again";
    EXPECT_EQ(made->load(), 1) << round;
  }
}

// Once the thread has begun, the owner waits for its value instead of making a second one.
TEST(BackgroundLoad, TheOwnerWaitsForAThreadThatHasBegun) {
  std::latch begun(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> made{0};
  BackgroundLoad<std::vector<int>> load([&] {
    made.fetch_add(1);
    begun.count_down();
    released.wait();
    return std::vector<int>{1, 2, 3};
  });
  begun.wait();
  auto asked = std::async(std::launch::async, [&] { return load.value(); });
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(asked.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace nimbrel::background_load_test
