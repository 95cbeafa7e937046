/*
 * Tests the random source by properties that a working one misses only with negligible
 * probability: distinct numbers, no stuck bits and no unwritten stretch in a buffer.
 */
#include "Platform/SecureRandom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace nimbrel::secure_random_test {
namespace {

TEST(SecureRandom, NumbersUseAllTheirBytes) {
  constexpr int draws = 1000;
  std::unordered_set<std::uint64_t> seen;
  // Collects each bit that was 1 in some draw, while anyClear collects each that was 0. A bit
  // stuck at 0 stays missing from the first, one stuck at 1 from the second.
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
  // Both start zeroed, so bytes the fill skipped would still be zero.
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
  // An empty buffer is a success with nothing to do.
  EXPECT_TRUE(fillSecureRandom({}).ok());
}

}  // namespace
}  // namespace nimbrel::secure_random_test
