// A phone away from home pairs through the relay and renames a chat: the bridge records the
// job, the host runs it on the engine, and the phone's live socket (relayed too) sees the job
// finish in a delta that names the command, then the chat under its new title.
#include <gtest/gtest.h>

#include "NimbrelBridge/Delivery/FakeRelay.hpp"
#include "NimbrelBridge/Delivery/RelayTestPhone.hpp"
#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayCrypto.hpp"
#include "RoadTestSupport.hpp"

namespace nimbrel::relay_command_road_test {
namespace {

using relay_test_phone::BridgeReplies;
using relay_test_phone::TestPhone;
using road_test::Json;
using road_test::RoadHome;

// The response must contain the blank line that ends its headers; the 4 skips that CR LF CR LF, so
// what remains is the JSON alone.
std::string bodyOf(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(RelayCommandRoad, ARenameThroughTheRelayReachesTheEngineAndComesBackLive) {
  RoadHome home;
  const bridge::RelayIdentity identity{
      "abcdefghijklmnopqrstuvwxyz", "bearer-secret",
      relay::base64Encode(relay::X25519PrivateKey::generate()->raw)};
  // The relay and the host must be given the same id and secret, so both take them from the one
  // identity.
  fake_relay::FakeRelay relay(identity.macId, identity.macSecret);
  road_host::RoadHost host({std::nullopt, road_host::RoadHost::Relay{relay.url() + "/", identity}});
  ASSERT_TRUE(host.started());
  // The phones dial with what info() returns, and it is dereferenced unchecked below, so the
  // connection has to stand first.
  ASSERT_TRUE(wait_test::eventually(
      [&] { return host.relay()->status() == bridge::RelayConnector::Status::connected(); }));
  ASSERT_TRUE(wait_test::eventually(
      [&] { return road_test::publishedChat(host, RoadHome::chatId).has_value(); }));
  const RelayInfo info = *host.relay()->info();

  // Pairing, sealed end to end.
  TestPhone phone;
  ASSERT_TRUE(phone.dial(info, nullptr));
  BridgeReplies replies(phone, nullptr);
  (void)host.bridge().server->pairing().open(Date{road_test::wallNow()}, "123456");
  // The code must equal the one the pairing window was opened with just above. The token in the
  // reply then authorises both the live socket and the rename.
  ASSERT_TRUE(phone.send(
      bridge_test::request("POST", "/pair", {}, R"({"code":"123456","deviceName":"Away"})")));
  const std::string paired = replies.response();
  ASSERT_TRUE(paired.starts_with("HTTP/1.1 200")) << paired;
  const std::string token = Json::parse(bodyOf(paired))["token"];

  // The live socket, on a stream of its own.
  TestPhone live;
  ASSERT_TRUE(live.dial(info, nullptr));
  BridgeReplies liveReplies(live, nullptr);
  ASSERT_TRUE(live.send(bridge_test::request(
      "GET", "/v1/live",
      {"Authorization: Bearer " + token, "Upgrade: websocket", "Connection: Upgrade",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"})));
  // After the 101 the stream carries WebSocket frames, so from here on liveReplies is read with
  // frame() and no longer with response().
  ASSERT_TRUE(liveReplies.response().starts_with("HTTP/1.1 101"));
  LiveState replica;
  std::vector<LiveDelta> deltas;
  // Takes one frame and gives false only when none came, so the waiting loops can tell a lost
  // stream from a frame that doesn't matter to them. Deltas are also kept aside, because the
  // command ids they carry are checked later.
  const auto next = [&]() -> bool {
    const auto frame = liveReplies.frame();
    if (!frame) return false;
    const LiveDecoded decoded = LiveCodec::decodeJson(frame->payload);
    if (!decoded) return true;  // pings and the like
    if (const auto* delta = decoded->as<LiveDelta>()) deltas.push_back(*delta);
    replica.apply(*decoded);
    return true;
  };
  const auto hello = LiveCodec::data(LiveFrame{replica.hello({"patch", "cmd"})});
  ASSERT_TRUE(hello);
  // A WebSocket client has to mask its frames; the four bytes are the masking key.
  ASSERT_TRUE(live.send(
      bridge::WebSocket::encodeMasked(bridge::WebSocket::Opcode::text, *hello, {1, 2, 3, 4})));
  // A reference into the replica, so the loops see each change as soon as next() has applied it.
  const auto& chats = replica.entities().chats;
  while (!replica.isLoaded() || !chats.count(RoadHome::chatId)) ASSERT_TRUE(next());

  const std::string title = "Release notes";
  ASSERT_TRUE(phone.send(bridge_test::request(
      "POST", "/v1/chats/" + std::string(RoadHome::chatId) + "/manage",
      {"Authorization: Bearer " + token},
      Json{{"requestId", "rename-1"}, {"action", "rename"}, {"title", title}}.dump())));
  // 202 only says that the job was recorded. Its end is seen on the live socket, not in this
  // reply.
  const std::string accepted = replies.response();
  ASSERT_TRUE(accepted.starts_with("HTTP/1.1 202")) << accepted;
  const Json job = Json::parse(bodyOf(accepted))["job"];
  EXPECT_EQ(job["requestId"], "rename-1");
  EXPECT_EQ(job["command"], "chat-rename");
  EXPECT_EQ(job["status"], "accepted");

  // The job is looked up by the request id the phone chose; until a frame brings it, there is
  // nothing to find and the wait goes on.
  const auto finished = [&] {
    const auto found = replica.entities().job("rename-1");
    return found && found->status == JobStatus::done;
  };
  while (!finished()) ASSERT_TRUE(next()) << "the job never finished";
  // The loop stopped at the frame that finished the job, so the newest delta should be the one
  // naming the command. Use this reference before the next call of next(), which may grow the
  // vector and move its elements.
  const auto& last = deltas.back();
  ASSERT_TRUE(last.c);
  EXPECT_NE(std::find(last.c->begin(), last.c->end(), "rename-1"), last.c->end());
  // The new title may arrive after the finished job, so it gets a wait of its own.
  while (chats.at(RoadHome::chatId).info.title != title) {
    ASSERT_TRUE(next()) << "the renamed chat never came";
  }
  EXPECT_EQ(road_test::publishedChat(host, RoadHome::chatId)->info.title, title);
}

}  // namespace
}  // namespace nimbrel::relay_command_road_test
