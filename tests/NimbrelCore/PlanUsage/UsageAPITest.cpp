#include "NimbrelCore/PlanUsage/UsageAPI.hpp"

#include <gtest/gtest.h>

namespace nimbrel::usage_api_test {
namespace {

const Date kAt{1715680800};

TEST(UsageAPI, RequestCarriesTheTokenOnlyInTheAuthorizationHeader) {
  HttpRequest request = UsageAPI::request("tok-123");
  EXPECT_EQ(request.url, "https://api.anthropic.com/api/oauth/usage");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.timeoutSeconds, 15);
  HttpHeaders expected = {{"Authorization", "Bearer tok-123"},
                          {"anthropic-beta", "oauth-2025-04-20"},
                          {"Accept", "application/json"},
                          {"User-Agent", "nimbrel"}};
  EXPECT_EQ(request.headers, expected);
}

TEST(UsageAPI, ParsesWindowsFromTheTopLevelAndFromLimits) {
  struct Case {
    const char* body;
    std::optional<double> fiveHour;
    std::optional<double> fiveHourResetsAt;
    std::optional<double> weekly;
  } cases[] = {
      {R"({"five_hour": {"utilization": 12.5, "resets_at": "2024-05-14T10:00:00Z"},
           "seven_day": {"utilization": 40}})",
       12.5, 1715680800, 40},
      {R"({"five_hour": 37.5})", 37.5, {}, {}},
      {R"({"seven_day": "8"})", {}, {}, 8},
      {R"({"five_hour": null, "limits": [{"kind": "five_hour", "utilization": 10}]})", 10, {}, {}},
      {R"({"five_hour": {"utilization": 20}, "limits": [{"kind": "five_hour", "utilization": 10}]})",
       20,
       {},
       {}},
      // The first free name of an entry is used; an earlier entry wins over a later one.
      {R"({"other": 0, "limits": [{"kind": "other", "type": "five_hour", "utilization": 1},
                      {"kind": "five_hour", "utilization": 2},
                      {"name": "seven_day", "percent": 3}]})",
       1,
       {},
       3},
      {R"({"limits": [{"kind": "five_hour", "utilization": 1}, 5], "seven_day": 2})", {}, {}, 2},
  };
  for (const auto& c : cases) {
    auto reading = UsageAPI::parse(c.body, kAt);
    ASSERT_TRUE(reading) << c.body << " " << reading.error().description(kAt);
    EXPECT_EQ(reading->at, kAt);
    EXPECT_EQ(reading->source, UsageReading::Source::api);
    EXPECT_EQ(reading->fiveHour, c.fiveHour) << c.body;
    EXPECT_EQ(reading->weekly, c.weekly) << c.body;
    EXPECT_EQ(reading->fiveHourResetsAt.has_value(), c.fiveHourResetsAt.has_value()) << c.body;
    if (c.fiveHourResetsAt) {
      EXPECT_EQ(reading->fiveHourResetsAt->seconds, *c.fiveHourResetsAt);
    }
  }
}

TEST(UsageAPI, UnreadableAnswers) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"<html>oops</html>", "not a JSON object"},
      {"", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"error": {"message": "invalid token"}})", "invalid token"},
      {R"({"error": "overloaded"})", "overloaded"},
      {R"({"error": null, "five_hour": 3})", "error"},
      {R"({"error": 7})", "error"},
      {R"({"error": {"type": "x"}})", "error"},
      {"{}", "no five_hour / seven_day (keys: )"},
      {R"({"zeta": 1, "alpha": 2})", "no five_hour / seven_day (keys: alpha, zeta)"},
      {R"({"limits": [{"kind": "five_hour"}]})", "no five_hour / seven_day (keys: limits)"},
  };
  for (const auto& c : cases) {
    auto reading = UsageAPI::parse(c.body, kAt);
    ASSERT_FALSE(reading) << c.body;
    EXPECT_EQ(reading.error(), UsageFetchError::badPayload(c.text)) << c.body;
  }
}

}  // namespace
}  // namespace nimbrel::usage_api_test
