// The host lets go of the bridge while a phone's command is still running on it: finishing the
// command afterwards reaches nothing that is gone, and the engine goes on.
#include <gtest/gtest.h>

#include "RoadTestSupport.hpp"

namespace nimbrel::host_gone_road_test {
namespace {

using road_test::Json;
using road_test::RoadHome;

TEST(HostGoneRoad, ACommandFinishedAfterTheServerWentDoesNothing) {
  RoadHome home;
  road_host::RoadHost host({});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(wait_test::eventually(
      [&] { return road_test::publishedChat(host, RoadHome::chatId).has_value(); }));
  const auto [device, token] = host.bridge().pairDevice();

  host.hold();
  bridge_test::TestClient phone("127.0.0.1", host.bridge().port());
  phone.send(bridge_test::request(
      "POST", "/v1/chats/" + std::string(RoadHome::chatId) + "/manage",
      {"Authorization: Bearer " + token},
      Json{{"requestId", "rename-2"}, {"action", "rename"}, {"title", "After the bridge"}}.dump()));
  const auto accepted = phone.response();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->starts_with("HTTP/1.1 202")) << *accepted;

  host.dropServer();
  EXPECT_TRUE(phone.closedByPeer());
  host.release();
  ASSERT_TRUE(wait_test::eventually([&] { return host.finishedCommands() == 1; }));
  EXPECT_TRUE(wait_test::eventually([&] {
    const auto chat = road_test::publishedChat(host, RoadHome::chatId);
    return chat && chat->info.title == "After the bridge";
  }));
}

}  // namespace
}  // namespace nimbrel::host_gone_road_test
