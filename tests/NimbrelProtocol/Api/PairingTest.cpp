/*
 * Checks the JSON forms used for pairing: the payload with its version, the request and response,
 * and the device registration. Values are written with sorted keys, escaped slashes and no entry
 * for unset optionals, so the tests can compare whole texts, and then read them back to compare
 * the values.
 */
#include "NimbrelProtocol/Api/Pairing.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::pairing_test {
namespace {

using testing::reads;
using testing::wire;

// Its mac id differs from the m1 passed to make() below, so mixing up the two ids would show in
// the written text.
const RelayInfo relay{"wss://relay.example/", "mac-1", "AAAA"};

// The version is not passed in: make() sets 1 without a relay and 2 with one.
TEST(PairingPayload, VersionFollowsTheRelay) {
  auto direct = PairingPayload::make("Studio", {"100.64.0.2", "studio.tail"}, 7433, "004217",
                                     std::nullopt, std::nullopt);
  EXPECT_EQ(direct.v, 1);
  EXPECT_EQ(wire(direct),
            R"({"code":"004217","hosts":["100.64.0.2","studio.tail"],"macName":"Studio",)"
            R"("port":7433,"v":1})");
  auto relayed = PairingPayload::make("Studio", {}, 7433, "004217", relay, "m1");
  EXPECT_EQ(relayed.v, 2);
  EXPECT_EQ(wire(relayed),
            R"({"code":"004217","hosts":[],"macId":"m1","macName":"Studio","port":7433,)"
            R"("relay":{"macId":"mac-1","macKey":"AAAA","url":"wss:\/\/relay.example\/"},"v":2})");
  // A failed read falls back to an empty payload, which differs from relayed, so the failure shows
  // as a mismatch.
  EXPECT_EQ(json::decode<PairingPayload>(wire(relayed)).valueOr({}), relayed);
}

TEST(PairingPayload, RequiredKeys) {
  // Of the keys tried here only macId and relay may be missing. A relay that is present must be
  // complete: without macKey the whole payload fails.
  auto noMacId =
      json::decode<PairingPayload>(R"({"code":"1","hosts":["h"],"macName":"M","port":1,"v":1})");
  ASSERT_TRUE(noMacId);
  EXPECT_FALSE(noMacId->macId);
  EXPECT_FALSE(reads<PairingPayload>(R"({"code":"1","macName":"M","port":1,"v":1})"));
  EXPECT_FALSE(reads<PairingPayload>(R"({"code":"1","hosts":[],"macName":"M","port":1})"));
  EXPECT_FALSE(reads<PairingPayload>(
      R"({"code":"1","hosts":[],"macName":"M","port":1,"v":2,"relay":{"url":"u","macId":"m"}})"));
}

TEST(PairRequestAndResponse, WireForms) {
  EXPECT_EQ(wire(PairRequest{"004217", "Ann's iPhone"}),
            R"({"code":"004217","deviceName":"Ann's iPhone"})");
  EXPECT_FALSE(reads<PairRequest>(R"({"code":"004217"})"));
  // The code has to be text; as a number, 004217 would lose its leading zeros.
  EXPECT_FALSE(reads<PairRequest>(R"({"code":4217,"deviceName":"x"})"));

  PairResponse response{"tok_-", "dev-1a2b3c4d", "Studio", std::nullopt};
  EXPECT_EQ(wire(response), R"({"deviceId":"dev-1a2b3c4d","macName":"Studio","token":"tok_-"})");
  EXPECT_EQ(json::decode<PairResponse>(wire(response)).valueOr({}), response);
  response.macId = "m1";
  EXPECT_EQ(json::decode<PairResponse>(wire(response)).valueOr({}), response);
  EXPECT_FALSE(reads<PairResponse>(R"({"deviceId":"d","macName":"M"})"));
}

TEST(DeviceRegistration, EveryFieldOptional) {
  EXPECT_EQ(wire(DeviceRegistration{}), "{}");
  // The fallback holds a value, since an empty one would equal the expected result and hide a
  // failed read.
  EXPECT_EQ(json::decode<DeviceRegistration>("{}").valueOr({"x"}), DeviceRegistration{});
  DeviceRegistration full{"apns", "sandbox", std::map<std::string, bool>{{"system", false}},
                          true,   "",        "start"};
  // The empty activityToken is written as an empty string, whereas an unset one would be left out.
  EXPECT_EQ(wire(full),
            R"({"activityStartToken":"start","activityToken":"","apnsToken":"apns",)"
            R"("environment":"sandbox","liveActivity":true,"notify":{"system":false}})");
  EXPECT_EQ(json::decode<DeviceRegistration>(wire(full)).valueOr({}), full);
  // Being optional does not excuse a wrong type: text or 1 in place of a bool fails the whole
  // registration.
  EXPECT_FALSE(reads<DeviceRegistration>(R"({"notify":{"system":"no"}})"));
  EXPECT_FALSE(reads<DeviceRegistration>(R"({"liveActivity":1})"));
}

}  // namespace
}  // namespace nimbrel::pairing_test
