/*
 * Checks which JSON values are taken as a date in milliseconds, and that the result is held in
 * seconds.
 */
#include "NimbrelCore/Base/JSONFile.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nimbrel::json_file_test {
namespace {

TEST(JSONFile, MillisecondDates) {
  struct Case {
    std::string json;
    std::optional<double> seconds;
  } cases[] = {
      {"86400000", 86400.0},
      {"1500.5", 1.5005},
      {"-1000", -1.0},
      {"0", 0.0},
      {"64092211200000", 64092211200.0},  // the distant future, the last date kept
      {"253402300800000", std::nullopt},  // year 10000
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"\"86400000\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"ms\":1}", std::nullopt},
  };
  // Numbers may be whole, fractional or negative: 1500.5 ms gives 1.5005 s. A number inside a
  // string, such as "86400000", is no date, and neither is one past the last date kept.
  for (const auto& c : cases) {
    auto value = nlohmann::json::parse(c.json);
    auto date = JSONFile::dateMs(&value);
    // Stops at the first mismatch, so that the expected seconds below are dereferenced only when
    // they hold a value.
    ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.json;
    if (date) {
      EXPECT_DOUBLE_EQ(date->seconds, *c.seconds) << c.json;
    }
  }
  EXPECT_EQ(JSONFile::dateMs(nullptr), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::json_file_test
