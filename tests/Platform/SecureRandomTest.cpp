#include "Platform/SecureRandom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_set>

namespace nimbrel::secure_random_test {
namespace {

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

TEST(SecureRandom, UuidsAreVersion4UpperCaseAndNeverRepeat) {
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
    ASSERT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    variantDigits.insert(text[19]);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(draws));
  // The two free bits beside the variant bits are random too.
  EXPECT_EQ(variantDigits, (std::set<char>{'8', '9', 'A', 'B'}));
}

TEST(SecureRandom, NumbersUseAllTheirBytes) {
  constexpr int draws = 1000;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t anySet = 0;
  std::uint64_t anyClear = 0;
  for (int i = 0; i < draws; ++i) {
    const auto number = secureRandomNumber();
    ASSERT_TRUE(number.ok()) << number.error().message;
    seen.insert(*number);
    anySet |= *number;
    anyClear |= ~*number;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(draws));
  EXPECT_EQ(anySet, ~std::uint64_t{0});
  EXPECT_EQ(anyClear, ~std::uint64_t{0});
}

TEST(SecureRandom, FillsEveryByte) {
  std::array<unsigned char, 256> first{};
  std::array<unsigned char, 256> second{};
  ASSERT_TRUE(fillSecureRandom(first).ok());
  ASSERT_TRUE(fillSecureRandom(second).ok());
  EXPECT_NE(first, second);
  // The tail is written as well as the head: 64 zero bytes in a row would be a fault.
  const auto tailIsZero = [](const auto& bytes) {
    return std::all_of(bytes.end() - 64, bytes.end(), [](unsigned char b) { return b == 0; });
  };
  EXPECT_FALSE(tailIsZero(first));
  EXPECT_FALSE(tailIsZero(second));
  const auto allEqual = [](const auto& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [&](unsigned char b) { return b == bytes[0]; });
  };
  EXPECT_FALSE(allEqual(first));
  EXPECT_TRUE(fillSecureRandom({}).ok());
}

}  // namespace
}  // namespace nimbrel::secure_random_test
