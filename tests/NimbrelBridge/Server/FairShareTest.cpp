// No peer's work holds the bridge's queue for long: a head is read once however slowly its
// body comes, a closed pairing gate answers from the head, and a flood of frames is served a
// turn at a time with the other connections' work in between.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "NimbrelBridge/Server/UploadStore.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::fair_share_test {
namespace {

using bridge_test::BridgeTestHost;
using bridge_test::request;
using bridge_test::TestClient;
using Opcode = bridge::WebSocket::Opcode;

// Whether the server has read every byte the client at `clientPort` sent it: the receive
// queue of the server's side of the connection is empty.
bool serverReadAll(std::uint16_t serverPort, std::uint16_t clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port = [](const std::string& address) {
      return static_cast<std::uint16_t>(
          std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port(local) == serverPort && port(remote) == clientPort) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

class FairShare : public ::testing::Test {
 protected:
  void SetUp() override {
    host.server->setRoute([this](const bridge::HTTPRequest&, const std::vector<std::string>& parts,
                                 const bridge::Device&) {
      const std::string path = parts.empty() ? "" : parts.front();
      if (path == "block") {
        entered.set_value();
        release.get_future().wait();
      }
      std::lock_guard lock(mutex);
      served.push_back(path);
      return bridge::HTTPResponse{200, {}, path};
    });
    host.server->setUploads(std::make_shared<bridge::UploadStore>(
        host.folder() / "uploads", 8 * 1024 * 1024, 7 * 86400, 64LL * 1024 * 1024));
    ASSERT_TRUE(host.start());
    std::tie(device, token) = host.pairDevice();
  }

  void TearDown() override {
    if (!released) release.set_value();  // never leave the queue blocked
  }

  std::string bearer() const { return "Authorization: Bearer " + token; }

  std::vector<std::string> servedSoFar() {
    std::lock_guard lock(mutex);
    return served;
  }

  BridgeTestHost host{{"127.0.0.1"}};
  bridge::Device device;
  std::string token;
  std::promise<void> entered;
  std::promise<void> release;
  bool released = false;
  std::mutex mutex;
  std::vector<std::string> served;
};

TEST_F(FairShare, AHeadIsReadOnceWhileItsBodyTrickles) {
  // The body limit comes from the head when it arrives: a device removed while the body is on
  // its way makes the request unpaired, never suddenly too large.
  TestClient client("127.0.0.1", host.port());
  const std::size_t length = 2 * 1024 * 1024;
  std::string head = "POST /v1/uploads HTTP/1.1\r\n" + bearer() +
                     "\r\nX-Pad: " + std::string(59000, 'p') +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  ASSERT_TRUE(client.send(head + "b"));
  ASSERT_TRUE(
      wait_test::eventually([&] { return serverReadAll(host.port(), client.localPort()); }));
  host.devices->remove(device.id);
  for (int piece = 0; piece < 8; ++piece) {
    ASSERT_TRUE(client.send("b"));
    ASSERT_TRUE(
        wait_test::eventually([&] { return serverReadAll(host.port(), client.localPort()); }));
  }
  ASSERT_TRUE(client.send(std::string(length - 9, 'b')));
  EXPECT_TRUE(client.response().value_or("").starts_with("HTTP/1.1 401 Unauthorized"));
}

TEST_F(FairShare, AClosedPairingGateAnswersBeforeTheBody) {
  TestClient client("127.0.0.1", host.port());
  ASSERT_TRUE(client.send("POST /pair HTTP/1.1\r\nContent-Length: 4096\r\n\r\n"));
  const auto refused = client.response();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 403 Forbidden")) << *refused;
  EXPECT_TRUE(refused->ends_with(
      "{\"error\":\"That code is wrong or expired. Open Pair iPhone\u2026 on the Mac again.\"}"))
      << *refused;
  // The body is dropped unread; the connection serves the next request.
  ASSERT_TRUE(client.send(std::string(4096, '{') + request("GET", "/v1/next", {bearer()})));
  EXPECT_TRUE(client.response().value_or("").ends_with("\r\n\r\nnext"));
}

TEST_F(FairShare, AFloodOfFramesLetsOthersIn) {
  TestClient flood("127.0.0.1", host.port());
  ASSERT_TRUE(flood.send(
      request("GET", "/v1/live", {bearer(), "Upgrade: websocket", "Sec-WebSocket-Key: k"})));
  ASSERT_TRUE(flood.response());
  TestClient other("127.0.0.1", host.port());
  TestClient blocker("127.0.0.1", host.port());
  ASSERT_TRUE(blocker.send(request("GET", "/v1/block", {bearer()})));
  // The queue is busy: what follows waits in the sockets.
  ASSERT_EQ(entered.get_future().wait_for(wait_test::kPatience), std::future_status::ready);

  constexpr int kCommands = 600;
  std::string frames;
  for (int i = 0; i < kCommands; ++i) {
    auto json =
        LiveCodec::data(LiveFrame{LiveCommand{"c" + std::to_string(i), "POST", "/v1/a", {}}});
    ASSERT_TRUE(json);
    frames += bridge::WebSocket::encodeMasked(Opcode::text, *json, {1, 2, 3, 4});
  }
  ASSERT_TRUE(flood.send(frames));
  ASSERT_TRUE(other.send(request("GET", "/v1/b", {bearer()})));
  release.set_value();
  released = true;
  ASSERT_TRUE(blocker.response());
  ASSERT_TRUE(other.response());
  ASSERT_TRUE(wait_test::eventually(
      [&] { return servedSoFar().size() == static_cast<std::size_t>(kCommands) + 2; }));
  const auto order = servedSoFar();
  const auto b = std::find(order.begin(), order.end(), "b") - order.begin();
  EXPECT_LT(b, kCommands / 2) << "the other connection waited for the whole flood";
}

}  // namespace
}  // namespace nimbrel::fair_share_test
