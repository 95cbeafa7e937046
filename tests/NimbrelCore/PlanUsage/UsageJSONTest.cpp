/*
 * Feeds small JSON texts to the UsageJSON readers for numbers, dates and usage windows and
 * compares the results with tables of expected values. Each row is parsed into a json::Node whose
 * address goes to the reader, so a null pointer can stand for an absent value. An empty optional
 * in a table means that the reader has to refuse the text.
 */
#include "NimbrelCore/PlanUsage/UsageJSON.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::usage_json_test {
namespace {

json::Node node(const char* text) {
  return json::Node::parse(text);
}

TEST(UsageJSON, Numbers) {
  struct Case {
    const char* json;
    // Text counts as a number when the whole of it is a finite decimal: ".5" and "5." pass, while
    // a space at either end, hex, "nan" and the overflowing "1e999" give nothing.
    std::optional<double> value;
  } cases[] = {
      {"37.5", 37.5},    {"-2", -2},       {"\"12\"", 12},  {"\"+1.5e2\"", 150}, {"\".5\"", 0.5},
      {"\"5.\"", 5},     {"true", {}},     {"false", {}},   {"null", {}},        {"[1]", {}},
      {"{}", {}},        {"\" 12\"", {}},  {"\"12 \"", {}}, {"\"nan\"", {}},     {"\"inf\"", {}},
      {"\"1e999\"", {}}, {"\"0x10\"", {}}, {"\"\"", {}},    {"\"1e\"", {}},      {"\"-\"", {}},
  };
  for (const auto& c : cases) {
    json::Node value = node(c.json);
    EXPECT_EQ(UsageJSON::number(&value), c.value) << c.json;
  }
  EXPECT_FALSE(UsageJSON::number(nullptr));
}

TEST(UsageJSON, Dates) {
  const double second = 1715680800;  // 2024-05-14T10:00:00Z
  struct Case {
    const char* json;
    std::optional<double> seconds;
  } cases[] = {
      {"1715680800", second},
      {"1715680800000", second},
      {"\"1715680800\"", second},
      {"\"1715680800000\"", second},
      {"1000000000001", 1000000000.001},  // above 1e12: milliseconds
      {"1000000000000", {}},              // not above 1e12: seconds, far beyond year 4001
      {"\"2024-05-14T10:00:00Z\"", second},
      {"\"2024-05-14T10:00:00.250Z\"", second + 0.25},
      {"\"2024-05-14T12:00:00+02:00\"", second},
      {"\"2024-05-14T10:00:00-01:30\"", second + 5400},
      {"\"2024-05-14T10:00:00.Z\"", second},
      {"\"\"", {}},
      {"\"soon\"", {}},
      {"\"2024-05-14 10:00:00Z\"", {}},
      {"\"2024-05-14T10:00:00\"", {}},
      {"\"2024-02-30T10:00:00Z\"", {}},
      {"\"2023-02-29T10:00:00Z\"", {}},
      {"\"2024-02-29T10:00:00Z\"", 1709200800},
      {"true", {}},
      {"null", {}},
      {"{}", {}},
      // Beyond year 4001 is no date, so it never reaches a time conversion.
      {"1e300", {}},
      {"\"-1e300\"", {}},
  };
  for (const auto& c : cases) {
    json::Node value = node(c.json);
    auto date = UsageJSON::date(&value);
    // Ends the test on a mismatch, so *c.seconds below is read only when it holds a value.
    ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.json;
    if (date) {
      // Leaves room for rounding: 1000000000001 ms has to come out as 1000000000.001 s.
      EXPECT_DOUBLE_EQ(date->seconds, *c.seconds) << c.json;
    }
  }
}

TEST(UsageJSON, Windows) {
  const Date reset{1715680800};
  struct Case {
    const char* json;
    // The percentage comes from a key that holds a usable number: `true` under utilization is
    // passed over for percent "20". The reset goes by presence instead: a null resets_at leaves it
    // empty although resetsAt holds a date.
    std::optional<UsageJSON::Window> window;
  } cases[] = {
      {"37.5", UsageJSON::Window{37.5, std::nullopt}},
      {"\"37.5\"", UsageJSON::Window{37.5, std::nullopt}},
      {R"({"utilization": 10, "resets_at": 1715680800})", UsageJSON::Window{10, reset}},
      {R"({"utilization": true, "percent": "20"})", UsageJSON::Window{20, std::nullopt}},
      {R"({"used_percentage": 1, "used_percent": 2})", UsageJSON::Window{1, std::nullopt}},
      {R"({"percentage": 3, "resetsAt": "2024-05-14T10:00:00Z"})", UsageJSON::Window{3, reset}},
      {R"({"percent": 4, "resets_at": null, "resetsAt": 1715680800})",
       UsageJSON::Window{4, std::nullopt}},
      {R"({"resets_at": 1715680800})", std::nullopt},
      {R"({"utilization": null})", std::nullopt},
      {"[10]", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Node value = node(c.json);
    EXPECT_EQ(UsageJSON::window(&value), c.window) << c.json;
  }
  EXPECT_FALSE(UsageJSON::window(nullptr));
}

}  // namespace
}  // namespace nimbrel::usage_json_test
