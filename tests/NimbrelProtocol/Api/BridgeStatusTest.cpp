#include "NimbrelProtocol/Api/BridgeStatus.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::bridge_status_test {
namespace {

using testing::reads;
using testing::wire;
using Hint = WireProtocol::Hint;

TEST(BridgeStatus, HintFromThePhonesSide) {
  BridgeStatus unversioned;
  EXPECT_EQ(unversioned.hint(1), std::nullopt);
  EXPECT_EQ(unversioned.hint(5), Hint::updateMac);
  EXPECT_EQ(unversioned.hint(0), Hint::updatePhone);
  BridgeStatus current;
  current.protocolVersion = WireProtocol::current;
  EXPECT_EQ(current.hint(5), std::nullopt);
  EXPECT_EQ(current.hint(4), Hint::updatePhone);
}

TEST(BridgeStatus, WireForm) {
  BridgeStatus status{"Studio", "1.4.0",      {},           false,       std::nullopt,
                      {},       std::nullopt, std::nullopt, std::nullopt};
  const std::string minimal = wire(status);
  EXPECT_EQ(
      minimal,
      R"({"macName":"Studio","notify":{},"pushConfigured":false,"version":"1.4.0","warnings":[]})");
  auto read = json::decode<BridgeStatus>(minimal);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->notify.empty());
  EXPECT_EQ(wire(*read), minimal);

  BridgeStatus full{"Studio",
                    "1.4.0",
                    {"No APNs key"},
                    true,
                    "dev-1",
                    {{"system", false}},
                    RelayInfo{"wss://r", "m", "k"},
                    5,
                    "m1"};
  EXPECT_EQ(wire(full),
            R"({"deviceId":"dev-1","macId":"m1","macName":"Studio","notify":{"system":false},)"
            R"("protocolVersion":5,"pushConfigured":true,"relay":{"macId":"m","macKey":"k",)"
            R"("url":"wss:\/\/r"},"version":"1.4.0","warnings":["No APNs key"]})");
  auto fullRead = json::decode<BridgeStatus>(wire(full));
  ASSERT_TRUE(fullRead);
  EXPECT_EQ(wire(*fullRead), wire(full));

  EXPECT_FALSE(
      reads<BridgeStatus>(R"({"macName":"S","pushConfigured":false,"version":"1","warnings":[]})"));
  EXPECT_FALSE(reads<BridgeStatus>(
      R"({"macName":"S","notify":{},"pushConfigured":"no","version":"1","warnings":[]})"));
}

}  // namespace
}  // namespace nimbrel::bridge_status_test
