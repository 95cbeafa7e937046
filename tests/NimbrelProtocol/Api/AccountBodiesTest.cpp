#include "NimbrelProtocol/Api/AccountBodies.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::account_bodies_test {
namespace {

using testing::reads;
using testing::wire;

TEST(AccountBodies, WireForms) {
  EXPECT_EQ(wire(ModeBody{"r", RetryMode::cli}), R"({"mode":"cli","requestId":"r"})");
  EXPECT_EQ(json::decode<ModeBody>(R"({"requestId":"r","mode":"off"})").valueOr({}),
            (ModeBody{"r", RetryMode::off}));
  AccountVisibilityBody hide{"r", "", true};
  EXPECT_EQ(wire(hide), R"({"hidden":true,"key":"","requestId":"r"})");
  EXPECT_EQ(json::decode<AccountVisibilityBody>(wire(hide)).valueOr({}), hide);
  MoveBody move{"r", "", ""};
  EXPECT_EQ(wire(move), R"({"requestId":"r","sessionId":"","toLocationId":""})");
  EXPECT_EQ(json::decode<MoveBody>(wire(move)).valueOr({"x", "y", "z"}), move);
}

TEST(AccountBodies, ReadStrictly) {
  EXPECT_FALSE(reads<ModeBody>(R"({"requestId":"r","mode":"CLI"})"));
  EXPECT_FALSE(reads<ModeBody>(R"({"requestId":"r","mode":"auto"})"));
  EXPECT_FALSE(reads<ModeBody>(R"({"mode":"ui"})"));
  EXPECT_FALSE(reads<AccountVisibilityBody>(R"({"requestId":"r","key":"k","hidden":"true"})"));
  EXPECT_FALSE(reads<AccountVisibilityBody>(R"({"requestId":"r","key":"k"})"));
  EXPECT_FALSE(reads<MoveBody>(R"({"requestId":"r","sessionId":"s","toLocationId":null})"));
}

}  // namespace
}  // namespace nimbrel::account_bodies_test
