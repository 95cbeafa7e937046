/*
 * Checks the JSON bodies of the system actions, first their written and read forms and then the
 * inputs that must be refused. Each body carries a requestId next to its own value.
 */
#include "NimbrelProtocol/Api/SystemActions.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::system_actions_test {
namespace {

using testing::reads;
using testing::wire;

TEST(SystemActionBodies, WireForms) {
  EXPECT_EQ(wire(QuitAppBody{"r", "com.app/Safari"}),
            R"({"appId":"com.app\/Safari","requestId":"r"})");
  // A negative pid is written and read unchanged; the body does not judge whether it names a
  // process.
  EXPECT_EQ(wire(KillBody{"r", -1}), R"({"pid":-1,"requestId":"r"})");
  EXPECT_EQ(wire(CleanBody{"r", {}}), R"({"requestId":"r","targets":[]})");
  EXPECT_EQ(wire(AutoActBody{"r", false}), R"({"enabled":false,"requestId":"r"})");

  EXPECT_EQ(json::decode<QuitAppBody>(R"({"requestId":"r","appId":"a","x":1})").valueOr({}),
            (QuitAppBody{"r", "a"}));
  EXPECT_EQ(json::decode<KillBody>(R"({"requestId":"r","pid":-1})").valueOr({}),
            (KillBody{"r", -1}));
  // Repeated targets are kept, in their order.
  EXPECT_EQ(json::decode<CleanBody>(R"({"requestId":"r","targets":["a","a"]})").valueOr({}),
            (CleanBody{"r", {"a", "a"}}));
  EXPECT_EQ(json::decode<AutoActBody>(R"({"requestId":"r","enabled":true})").valueOr({}),
            (AutoActBody{"r", true}));
}

TEST(SystemActionBodies, ReadStrictly) {
  EXPECT_FALSE(reads<QuitAppBody>(R"({"appId":"a"})"));
  // A null does not satisfy a required key.
  EXPECT_FALSE(reads<QuitAppBody>(R"({"requestId":null,"appId":"a"})"));
  EXPECT_FALSE(reads<KillBody>(R"({"requestId":"r","pid":"12"})"));
  // The pid has 32 bits with a sign. 2147483648 is one above the largest value and is refused
  // rather than wrapped to a negative one; -2147483648 is the smallest value and still reads.
  EXPECT_FALSE(reads<KillBody>(R"({"requestId":"r","pid":2147483648})"));
  EXPECT_FALSE(reads<KillBody>(R"({"requestId":"r","pid":-2147483649})"));
  EXPECT_TRUE(reads<KillBody>(R"({"requestId":"r","pid":-2147483648})"));
  EXPECT_FALSE(reads<CleanBody>(R"({"requestId":"r"})"));
  EXPECT_FALSE(reads<CleanBody>(R"({"requestId":"r","targets":"trash"})"));
  // Numbers do not stand in for bools.
  EXPECT_FALSE(reads<AutoActBody>(R"({"requestId":"r","enabled":1})"));
}

}  // namespace
}  // namespace nimbrel::system_actions_test
