/*
 * Tries the pairing gate alone, with the time handed in by each call, then behind the server's
 * pairing request. An opened gate holds one code until it is redeemed, expires, is replaced or
 * meets too many wrong tries. The server tests open the gate at the host clock's time, send codes
 * over HTTP and follow a successful one into the reply, the device store and the log. Both halves
 * end with a race for a single code.
 */
#include "NimbrelBridge/Server/PairingGate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::pairing_test {
namespace {

using bridge::PairingGate;

// Counts how often the gate reports closing. The callback keeps this object's address, so the
// object must stay put while the gate is in use; the count is atomic because redeems may close the
// gate from several threads.
struct CountingGate {
  CountingGate() {
    gate.setOnClose([this] { ++closed; });
  }
  PairingGate gate;
  std::atomic<int> closed{0};
};

TEST(PairingGate, CodesAndTheirLife) {
  CountingGate counted;
  auto& gate = counted.gate;
  EXPECT_FALSE(gate.redeem("000000", Date{0}));
  EXPECT_FALSE(gate.isOpen(Date{0}));
  const auto drawn = gate.open(Date{0});
  ASSERT_TRUE(drawn.ok());
  EXPECT_TRUE(std::regex_match(*drawn, std::regex("[0-9]{6}")));
  EXPECT_EQ(*gate.open(Date{0}, "123456"), "123456");
  // The drawn code could happen to be 123456 itself; 654321 then stands in, so that a wrong code
  // is tried either way.
  EXPECT_FALSE(gate.redeem(*drawn == "123456" ? "654321" : *drawn, Date{1}));  // replaced

  // Expired: refused, nothing counted, then still usable after a fresh open.
  EXPECT_FALSE(gate.redeem("123456", Date{120}));
  // The life is 120 seconds with its end excluded: opened at 0, the code works at 119 and is
  // refused at 120. Stepping back in time works because the expired try left the code in place.
  EXPECT_FALSE(gate.isOpen(Date{120}));
  EXPECT_TRUE(gate.isOpen(Date{119}));
  EXPECT_TRUE(gate.redeem("123456", Date{119}));
  // This one closing comes from the redeem; a later try on the spent code must not report another.
  EXPECT_EQ(counted.closed, 1);
  EXPECT_FALSE(gate.redeem("123456", Date{119}));  // used once
  EXPECT_EQ(counted.closed, 1);
}

TEST(PairingGate, WrongCodesCountAndTheFifthCloses) {
  CountingGate counted;
  auto& gate = counted.gate;
  (void)gate.open(Date{0}, "123456");
  // Near misses are refused as they stand: no trimming of the space, no folding of full-width
  // digits into ASCII ones. Four tries stay one short of the limit, so the right code still passes
  // afterwards.
  for (const std::string wrong :
       {"123456 ", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", "12345", "1"}) {
    EXPECT_FALSE(gate.redeem(wrong, Date{1})) << wrong;
  }
  EXPECT_TRUE(gate.redeem("123456", Date{1}));

  (void)gate.open(Date{0}, "123456");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.redeem("000000", Date{1}));
  // One closing for the successful redeem above and one for the fifth wrong code. After that even
  // the right code is refused, though its time has not run out.
  EXPECT_EQ(counted.closed, 2);
  EXPECT_FALSE(gate.redeem("123456", Date{1}));
  EXPECT_EQ(counted.closed, 2);
}

TEST(PairingGate, OneOfManyConcurrentRedeemsWins) {
  CountingGate counted;
  (void)counted.gate.open(Date{0}, "424242");
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (counted.gate.redeem("424242", Date{1})) ++accepted;
    });
  }
  // Joining first makes both counts final before they are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(counted.closed, 1);
}

TEST(PairingRoute, PairsAPhoneOverHttp) {
  bridge_test::BridgeTestHost host;
  host.server->setMacId("mac-0123456789abcdef");
  int changed = 0;
  host.server->setOnDevicesChanged([&] { ++changed; });
  ASSERT_TRUE(host.start());
  bridge_test::TestClient client("127.0.0.1", host.port());
  // The doubled and trailing slashes still have to reach the pairing route. The build header is
  // looked for later in the stored device.
  const auto pair = [&](const std::string& body) {
    EXPECT_TRUE(client.send(bridge_test::request("POST", "//pair/", {"X-Nimbrel-Build: 9"}, body)));
    return client.response().value_or("");
  };
  const auto bodyOf = [](const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
  };
  // A bad body is read only while the gate is open; a closed gate answers from the head.
  (void)host.server->pairing().open(Date{host.clock->now()}, "123456");
  // The code is right but the device name is missing. Such a body does not spend the code: the
  // next bad one still gets the open gate's answer.
  EXPECT_EQ(bodyOf(pair("{\"code\":\"123456\"}")), "{\"error\":\"Bad pairing request\"}");
  EXPECT_EQ(bodyOf(pair("not json")), "{\"error\":\"Bad pairing request\"}");
  host.server->pairing().close();
  EXPECT_EQ(pair("not json").substr(0, 22), "HTTP/1.1 403 Forbidden");
  // A well-formed request with the code that was valid before the close gets the same refusal.
  const std::string wrong = pair("{\"code\":\"123456\",\"deviceName\":\"Phone\"}");
  EXPECT_EQ(wrong.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(
      bodyOf(wrong),
      "{\"error\":\"That code is wrong or expired. Open Pair iPhone\u2026 on the Mac again.\"}");

  (void)host.server->pairing().open(Date{host.clock->now()}, "123456");
  const std::string paired = pair("{\"code\":\"123456\",\"deviceName\":\"Phone\"}");
  ASSERT_EQ(paired.substr(0, 15), "HTTP/1.1 200 OK");
  const auto answer = nlohmann::json::parse(bodyOf(paired));
  const std::string token = answer["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(answer["deviceId"].get<std::string>().substr(0, 4), "dev-");
  EXPECT_EQ(answer["macName"], "Test Mac");
  EXPECT_EQ(answer["macId"], "mac-0123456789abcdef");
  EXPECT_EQ(changed, 1);

  // The store keeps the token's hash, so the token itself exists only in the reply.
  const std::string devices = files_test::contentOf(host.folder() / "devices.json");
  EXPECT_EQ(devices.find(token), std::string::npos);
  EXPECT_NE(devices.find(bridge::DeviceStore::hash(token)), std::string::npos);
  EXPECT_NE(devices.find("\"client\":{\"build\":\"9\"}"), std::string::npos) << devices;
  // Parsing the whole file as one JSON value works only with a single entry, so the refused tries
  // above must have left none.
  const auto log = nlohmann::json::parse(files_test::contentOf(host.folder() / "remote-log.jsonl"));
  EXPECT_EQ(log["command"], "pair");
  EXPECT_EQ(log["result"], "done");
  EXPECT_EQ(log["target"], answer["deviceId"]);

  EXPECT_EQ(pair("{\"code\":\"123456\",\"deviceName\":\"Again\"}").substr(0, 12), "HTTP/1.1 403");
  EXPECT_TRUE(
      client.send(bridge_test::request("GET", "/v1/status", {"Authorization: Bearer " + token})));
  // The token is accepted: the server's routes answer, waiting for the host's handler.
  EXPECT_EQ(client.response().value_or("").substr(0, 12), "HTTP/1.1 503");
}

TEST(PairingRoute, OneOfManyPhonesRedeemingAtOnceIsPaired) {
  bridge_test::BridgeTestHost host;
  ASSERT_TRUE(host.start());
  (void)host.server->pairing().open(Date{host.clock->now()}, "777777");
  std::vector<std::unique_ptr<bridge_test::TestClient>> phones;
  for (int i = 0; i < 20; ++i) {
    phones.push_back(
        std::make_unique<bridge_test::TestClient>(i % 2 ? "::1" : "127.0.0.1", host.port()));
  }
  const std::string body = "{\"code\":\"777777\",\"deviceName\":\"Phone\"}";
  // All requests are sent before any answer is read, so that they compete for the code; half come
  // over IPv6.
  for (auto& phone : phones)
    ASSERT_TRUE(phone->send(bridge_test::request("POST", "/pair", {}, body)));
  int paired = 0;
  for (auto& phone : phones) {
    const auto answer = phone->response();
    ASSERT_TRUE(answer);
    if (answer->starts_with("HTTP/1.1 200")) ++paired;
  }
  EXPECT_EQ(paired, 1);
  EXPECT_EQ(host.devices->all().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::pairing_test
