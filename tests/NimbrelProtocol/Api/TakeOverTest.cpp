/*
 * Checks the JSON body of a take-over request, which needs a requestId and may carry a text.
 */
#include "NimbrelProtocol/Api/TakeOver.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::take_over_test {
namespace {

using testing::reads;
using testing::wire;

TEST(TakeOverBody, WireForm) {
  auto plain = json::decode<TakeOverBody>(R"({"requestId":"r1","extra":1})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (TakeOverBody{"r1", std::nullopt}));
  EXPECT_EQ(wire(*plain), R"({"requestId":"r1"})");

  // A text of blanks is kept as it is, neither trimmed nor turned into an unset one.
  TakeOverBody blank{"r2", " \n "};
  EXPECT_EQ(wire(blank), R"({"requestId":"r2","text":" \n "})");
  EXPECT_EQ(json::decode<TakeOverBody>(wire(blank)).valueOr({}), blank);

  EXPECT_FALSE(reads<TakeOverBody>(R"({"text":"go"})"));
  EXPECT_FALSE(reads<TakeOverBody>(R"({"requestId":7})"));
  // A wrong type for the optional text fails the body.
  EXPECT_FALSE(reads<TakeOverBody>(R"({"requestId":"r","text":false})"));
}

}  // namespace
}  // namespace nimbrel::take_over_test
