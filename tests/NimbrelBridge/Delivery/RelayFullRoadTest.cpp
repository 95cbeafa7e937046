/*
 * Runs a whole trip through a relay inside one test: a bridge host, a fake relay, a connector that
 * joins the two, and phones that dial with the connector's info. The order matters, since the host
 * must be listening before its port goes into the connector's setup, and the test waits for the
 * connected status before it reads the info and dials. Pairing comes first because the token in
 * its reply authorizes both the status request and the live upgrade. The connector works on a
 * manual queue, so the waits are handed a pump that runs it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NimbrelBridge/Delivery/FakeRelay.hpp"
#include "NimbrelBridge/Delivery/RelayConnector.hpp"
#include "NimbrelBridge/Delivery/RelayTestPhone.hpp"
#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/Api/BridgeStatus.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveSyncFixtures.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::relay_full_road_test {
namespace {

using bridge::RelayConnector;
using relay_test_phone::BridgeReplies;
using relay_test_phone::TestPhone;

// Needs a response that holds the blank line ending the headers; the 4 steps over that "\r\n\r\n"
// itself.
std::string bodyOf(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// A phone away from home pairs through the relay, asks the bridge for its status with the
// token it got, and opens a live socket: every byte between them sealed end to end.
TEST(RelayFullRoad, PairStatusAndLiveThroughTheRelay) {
  bridge_test::BridgeTestHost host({"127.0.0.1"});
  // The phone asks for /v1/status below, yet the route matches on "status" alone: the version
  // prefix is gone from the parts by the time they get here.
  host.server->setRoute([](const bridge::HTTPRequest& request,
                           const std::vector<std::string>& parts, const bridge::Device& device) {
    if (request.method == "GET" && parts == std::vector<std::string>{"status"}) {
      BridgeStatus status;
      status.macName = "Test Mac";
      status.deviceId = device.id;
      return bridge::HTTPResponse::json(status);
    }
    return bridge::HTTPResponse::error(404, "Not found");
  });
  ASSERT_TRUE(host.start());
  host.server->publish(testing::emptySnapshot());

  auto identity =
      bridge::RelayIdentity{"abcdefghijklmnopqrstuvwxyz", "bearer-secret",
                            relay::base64Encode(relay::X25519PrivateKey::generate()->raw)};
  fake_relay::FakeRelay relay(identity.macId, identity.macSecret);
  auto queue = std::make_shared<ManualExecutor>();
  const relay_test_phone::Pump pump = [&] { queue->runReady(); };
  RelayConnector::Setup setup;
  // The slash at the end is deliberate: the connector has to come up with a base address written
  // either way.
  setup.url = relay.url() + "/";
  setup.identity = identity;
  setup.localPort = host.port();
  setup.queue = queue;
  auto made = RelayConnector::make(std::move(setup));
  ASSERT_TRUE(made);
  std::unique_ptr<RelayConnector> connector = std::move(made).value();
  connector->start();
  ASSERT_TRUE(relay_test_phone::pumpUntil(
      [&] { return connector->status() == RelayConnector::Status::connected(); }, pump));
  const RelayInfo info = *connector->info();  // what the pairing code carries

  TestPhone phone;
  ASSERT_TRUE(phone.dial(info, pump));
  // One reader serves both replies on this phone's stream, so they are taken in the order of the
  // requests.
  BridgeReplies replies(phone, pump);
  (void)host.server->pairing().open(Date{host.clock->now()}, "123456");
  // The code must equal the one just opened on the host. This request carries no Authorization
  // header, as there is no token yet.
  ASSERT_TRUE(phone.send(
      bridge_test::request("POST", "/pair", {}, R"({"code":"123456","deviceName":"Away"})")));
  const std::string paired = replies.response();
  ASSERT_EQ(paired.substr(0, 15), "HTTP/1.1 200 OK") << paired;
  // If the reply had no token, this would be a JSON null, whose conversion to a string throws and
  // fails the test.
  const std::string token = nlohmann::json::parse(bodyOf(paired))["token"];

  ASSERT_TRUE(
      phone.send(bridge_test::request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  const std::string status = replies.response();
  ASSERT_EQ(status.substr(0, 15), "HTTP/1.1 200 OK") << status;
  EXPECT_EQ(nlohmann::json::parse(bodyOf(status))["macName"], "Test Mac");

  // The live socket takes a stream of its own while the first phone stays connected, which is why
  // the count below is 2.
  TestPhone live;
  ASSERT_TRUE(live.dial(info, pump));
  BridgeReplies liveReplies(live, pump);
  ASSERT_TRUE(live.send(bridge_test::request(
      "GET", "/v1/live",
      {"Authorization: Bearer " + token, "Upgrade: websocket", "Connection: Upgrade",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"})));
  const std::string upgraded = liveReplies.response();
  EXPECT_EQ(upgraded.substr(0, 12), "HTTP/1.1 101") << upgraded;
  // The accept value is computed from the key the client sent, so the fixed key above has one
  // right answer.
  EXPECT_NE(upgraded.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_EQ(connector->streamCount(), 2u);

  // A fresh phone says hello and is answered with the whole store.
  LiveHello hello;
  hello.proto = 1;
  hello.caps = {"patch", "cmd"};
  const auto helloText = LiveCodec::data(LiveFrame{hello});
  ASSERT_TRUE(helloText);
  // WebSocket frames from a client must be masked; the four bytes are the masking key, fixed here
  // because its value doesn't matter to the test.
  ASSERT_TRUE(live.send(
      bridge::WebSocket::encodeMasked(bridge::WebSocket::Opcode::text, *helloText, {1, 2, 3, 4})));
  const auto answer = liveReplies.frame();
  ASSERT_TRUE(answer);
  const LiveDecoded snap = LiveCodec::decodeJson(answer->payload);
  ASSERT_TRUE(snap) << answer->payload;
  EXPECT_TRUE(snap->as<LiveSnap>()) << answer->payload;
}

}  // namespace
}  // namespace nimbrel::relay_full_road_test
