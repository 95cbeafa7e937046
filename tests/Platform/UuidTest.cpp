/*
 * Draws many UUIDs and checks the layout of each one, then checks the whole set for repeats and
 * for the spread of the variant digit.
 */
#include "Platform/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace nimbrel::uuid_test {
namespace {

// Lower-case digits must fail, which std::isxdigit would let through.
bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

TEST(Uuid, RandomUuidsAreVersion4UpperCaseAndNeverRepeat) {
  constexpr int draws = 10000;
  std::unordered_set<std::string> seen;
  std::set<char> variantDigits;
  for (int i = 0; i < draws; ++i) {
    const auto uuid = randomUuid();
    ASSERT_TRUE(uuid.ok()) << uuid.error().message;
    const std::string& text = *uuid;
    ASSERT_EQ(text.size(), 36u) << text;
    for (size_t at = 0; at < text.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(text[at], '-') << text;
      } else {
        ASSERT_TRUE(isUpperHex(text[at])) << text;
      }
    }
    ASSERT_EQ(text[14], '4') << text;
    // The variant sets the top two bits of this digit to 10, leaving 1000 to 1011 in binary: 8, 9,
    // A or B.
    ASSERT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    variantDigits.insert(text[19]);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(draws));
  // The two free bits beside the variant bits are random too.
  EXPECT_EQ(variantDigits, (std::set<char>{'8', '9', 'A', 'B'}));
}

}  // namespace
}  // namespace nimbrel::uuid_test
