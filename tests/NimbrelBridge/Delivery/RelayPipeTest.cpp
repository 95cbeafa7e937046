/*
 * Checks that a pipe reports its end once, however many callers close it: four threads race, and a
 * fifth call follows after they are joined. No data flows, so an unconnected local socket and
 * fixed channel keys will do.
 */
#include "NimbrelBridge/Delivery/RelayPipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NimbrelProtocol/Relay/RelayCrypto.hpp"

namespace nimbrel::relay_pipe_test {
namespace {

TEST(RelayPipe, ClosingTwiceOrFromManyThreadsCallsOnCloseOnce) {
  auto socket =
      bridge::RelaySocket::connect(*Url::parse("ws://127.0.0.1:1/x"), {}, [](nimbrel::Status) {});
  auto channel = std::make_shared<relay::RelayChannel>(std::string(32, 'a'), std::string(32, 'b'));
  auto pipe = std::make_shared<bridge::RelayPipe>(
      socket, asio::ip::tcp::socket(bridge::RelaySocket::network()), channel);
  std::atomic<int> closed{0};
  // Set before the threads start, so no close can miss it. The count is read without a wait, so
  // the callback must have run by the time the calls return.
  pipe->onClose = [&] { ++closed; };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pipe->close(); });
  for (auto& thread : threads) thread.join();
  pipe->close();
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace nimbrel::relay_pipe_test
