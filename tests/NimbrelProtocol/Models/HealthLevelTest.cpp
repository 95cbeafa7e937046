/*
 * Checks that health levels compare by severity and that their wire strings are matched exactly.
 * The order is tested on the enum values and on the list of all levels, and the strings through
 * fromRaw and a small JSON holder.
 */
#include "NimbrelProtocol/Models/HealthLevel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::health_level_test {
namespace {

// Has a required and an optional level, so a bad string can be tried in both places.
struct Holder {
  HealthLevel level = HealthLevel::ok;
  std::optional<HealthLevel> systemLevel;
  template <class V>
  void fields(V& v) {
    v("level", level);
    v("systemLevel", systemLevel);
  }
  bool operator==(const Holder&) const = default;
};
NIMBREL_JSON(Holder)
NIMBREL_JSON_DEFINE(Holder)

TEST(HealthLevel, OrderedBySeverityNotByText) {
  EXPECT_LT(HealthLevel::ok, HealthLevel::warn);
  EXPECT_LT(HealthLevel::warn, HealthLevel::critical);
  EXPECT_GT(HealthLevel::critical, HealthLevel::warn);
  EXPECT_GE(HealthLevel::warn, HealthLevel::warn);
  EXPECT_LE(HealthLevel::ok, HealthLevel::critical);
  EXPECT_EQ(std::max(HealthLevel::warn, HealthLevel::critical), HealthLevel::critical);
  // As text, "critical" sorts before "warn", the reverse of their severity. Comparing raw strings
  // would therefore rank them wrongly.
  EXPECT_LT(json::rawValue(HealthLevel::critical), json::rawValue(HealthLevel::warn));

  ASSERT_EQ(allHealthLevels.size(), 3u);
  EXPECT_EQ(allHealthLevels.front(), HealthLevel::ok);
  // Uses the enum's own order, so the list must run from ok up to critical.
  EXPECT_TRUE(std::is_sorted(allHealthLevels.begin(), allHealthLevels.end()));
}

TEST(HealthLevel, RawStringsMatchExactly) {
  auto decoded = json::decode<Holder>(R"({"level":"warn","systemLevel":"critical"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Holder{HealthLevel::warn, HealthLevel::critical}));
  auto bytes = json::encode(Holder{HealthLevel::ok, std::nullopt}, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"level":"ok"})");

  for (const char* raw : {"WARN", "Warn", "error", ""}) {
    // A bad string is refused in three ways: by itself, in the required field, and in the optional
    // field, where it must not quietly become an absent level.
    EXPECT_FALSE(json::fromRaw<HealthLevel>(raw)) << raw;
    EXPECT_FALSE(json::decode<Holder>(std::string(R"({"level":")") + raw + "\"}")) << raw;
    EXPECT_FALSE(
        json::decode<Holder>(std::string(R"({"level":"ok","systemLevel":")") + raw + "\"}"))
        << raw;
  }
}

}  // namespace
}  // namespace nimbrel::health_level_test
