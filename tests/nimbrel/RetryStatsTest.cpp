/*
 * Builds a small retry log by hand, one JSON object per line, and checks the per-mode counts and
 * mean latency that retryStats draws from it.
 */
#include "nimbrel/RetryStats.hpp"

#include <gtest/gtest.h>

namespace nimbrel::cli::retry_stats_test {
namespace {

std::string entry(std::string_view mode, std::string_view outcome, std::string latency = "") {
  std::string line = R"({"at":1700000000,"sessionId":"local_a","profileId":"default","mode":")" +
                     std::string(mode) + R"(","outcome":")" + std::string(outcome) + "\"";
  // Goes in unquoted, so it parses as a JSON number; when empty, the key is left out.
  if (!latency.empty()) line += ",\"latencySeconds\":" + latency;
  return line + "}\n";
}

TEST(RetryStats, CountsOutcomesPerModeInModeOrder) {
  const std::string log = entry("cli", "sent") + entry("cli", "sent") + entry("cli", "sent") +
                          entry("cli", "verified", "30") + entry("cli", "verified", "61.5") +
                          "not json\n\n" + entry("ui", "send_failed") + entry("ui", "relimited") +
                          entry("ui", "no_response") + entry("ui", "something new");
  const auto stats = retryStats(log);
  ASSERT_EQ(stats.size(), 2u);
  // "something new" adds to no count, and ui precedes cli though logged later.
  EXPECT_EQ(stats[0], (ModeStats{RetryMode::ui, 0, 1, 0, 1, 1, std::nullopt}));
  // (30 + 61.5) / 2 = 45.75: the three sent entries carry no latency.
  EXPECT_EQ(stats[1], (ModeStats{RetryMode::cli, 3, 0, 2, 0, 0, 45.75}));
  EXPECT_TRUE(retryStats("").empty());
}

}  // namespace
}  // namespace nimbrel::cli::retry_stats_test
