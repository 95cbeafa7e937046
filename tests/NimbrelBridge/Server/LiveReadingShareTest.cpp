// Compressed and large live frames are read off the bridge's queue with the devices in turn,
// so one device's storm of them never holds another device's frame for long; and a compressed
// frame is refused as it inflates once it passes what any frame from a phone can be.

#include <gtest/gtest.h>

#include <numeric>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelBridge/Server/ChannelTestSupport.hpp"
#include "NimbrelBridge/Server/Channels.hpp"

namespace nimbrel::live_reading_share_test {
namespace {

using bridge_test::BridgeTestHost;
using channel_test::Opcode;
using channel_test::Phone;

std::string compressed(const std::string& json) {
  return std::string(1, static_cast<char>(LiveCodec::deflateMarker)) +
         LiveCompression::deflate(json).value();
}

// A heartbeat padded with a string so that its JSON is `bytes` long.
std::string paddedHeartbeat(std::size_t bytes) {
  const std::string head = R"({"t":"hb","pad":")";
  return head + std::string(bytes - head.size() - 2, '0') + "\"}";
}

std::unique_ptr<Phone> livePhone(const BridgeTestHost& host, const std::string& token) {
  auto phone = std::make_unique<Phone>(host.port(), token, "/v1/live");
  if (!phone->upgraded() || !phone->hello() || !phone->frame()) return nullptr;
  return phone;
}

// The frames already arrived, read without waiting for more.
int arrived(Phone& phone) {
  int count = 0;
  while (!phone.client().quietFor(std::chrono::milliseconds(0)) && phone.frame()) ++count;
  return count;
}

TEST(LiveReadingShare, ADevicesStormOfCompressedFramesHoldsAnotherDevicesFrameForATurnAtMost) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string storming = host.pairDevice("Storm").second;
  const std::string other = host.pairDevice("Other").second;
  constexpr int kSockets = 12;
  constexpr int kFramesEach = 2;
  std::vector<std::unique_ptr<Phone>> storm;
  for (int i = 0; i < kSockets; ++i) {
    storm.push_back(livePhone(host, storming));
    ASSERT_TRUE(storm.back());
  }
  auto phone = livePhone(host, other);
  ASSERT_TRUE(phone);
  // Each of the storm's frames inflates to 400 KB: several turns of inflating apiece.
  const std::string heavy = compressed(paddedHeartbeat(400'000));
  for (auto& socket : storm) {
    for (int i = 0; i < kFramesEach; ++i)
      ASSERT_TRUE(socket->client().sendFrame(Opcode::binary, heavy));
  }
  ASSERT_TRUE(phone->client().sendFrame(Opcode::binary, compressed(paddedHeartbeat(3000))));
  const auto beat = phone->frame();
  ASSERT_TRUE(beat && beat->as<LiveFrame::Heartbeat>());
  // Read one after another, the other phone's frame would have waited for one of the storm's
  // frames on every socket; taking turns, it waited for a turn of the storm's.
  std::vector<int> answeredFirst;
  for (auto& socket : storm) answeredFirst.push_back(arrived(*socket));
  const int stormAnswered = std::accumulate(answeredFirst.begin(), answeredFirst.end(), 0);
  EXPECT_LT(stormAnswered, kSockets / 2) << stormAnswered << " of the storm's frames went first";
  // The storm's frames are all read in the end.
  for (std::size_t i = 0; i < storm.size(); ++i) {
    for (int got = answeredFirst[i] + arrived(*storm[i]); got < kFramesEach; ++got) {
      const auto answer = storm[i]->frame();
      ASSERT_TRUE(answer && answer->as<LiveFrame::Heartbeat>());
    }
  }
}

TEST(LiveReadingShare, ACompressedFrameIsRefusedOncePastWhatAFrameCanBe) {
  BridgeTestHost host({"127.0.0.1"});
  ASSERT_TRUE(host.start());
  const std::string token = host.pairDevice().second;
  // Two million capabilities in a few KiB: far past what any hello, or any frame, can be.
  std::string manyCaps = R"({"t":"hello","proto":1,"caps":[)";
  for (int i = 0; i < 2'000'000; ++i) manyCaps += "\"z\",";
  manyCaps += "\"z\"]}";
  const std::size_t cap = bridge::Channels::maxInflatedFrameBytes;
  struct Case {
    const char* name;
    std::string json;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"a hello of two million capabilities", manyCaps, false},
      {"a heartbeat just past the cap", paddedHeartbeat(cap + 1), false},
      {"a heartbeat at the cap", paddedHeartbeat(cap), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone(host.port(), token, "/v1/live");
    ASSERT_TRUE(phone.upgraded());
    ASSERT_TRUE(phone.client().sendFrame(Opcode::binary, compressed(c.json)));
    // A plain heartbeat after it: answered after whatever answers the compressed frame.
    ASSERT_TRUE(phone.sendText(R"({"t":"hb"})"));
    const auto first = phone.frame();
    ASSERT_TRUE(first && first->as<LiveFrame::Heartbeat>());
    if (c.answered) {
      const auto second = phone.frame();
      EXPECT_TRUE(second && second->as<LiveFrame::Heartbeat>());
    } else {
      EXPECT_TRUE(phone.client().quietFor(std::chrono::milliseconds(200)));
    }
  }
}

}  // namespace
}  // namespace nimbrel::live_reading_share_test
