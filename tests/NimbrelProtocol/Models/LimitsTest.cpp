/*
 * Pins down how usage-limit values turn into strings and JSON text and back. Kinds have two
 * readers: a lenient one for service values, which falls back to a catch-all kind, and a strict
 * one for raw strings, which yields nothing on a miss. The round-trip tests encode forecasts and
 * samples in wire style and decode them again, with fixed texts holding the key order and number
 * form.
 */
#include "NimbrelProtocol/Models/Limits.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbrel::limits_test {
namespace {

// Several service spellings collapse into weekly, yet matching stays exact about case and spaces:
// "Weekly" and " five_hour" both end as other. The _opus suffix is accepted after seven_day but
// not after five_hour, so one prefix rule can't serve both.
TEST(LimitKind, FromApiValue) {
  struct Case {
    std::optional<std::string> value;
    LimitKind kind;
  } cases[] = {
      {"five_hour", LimitKind::fiveHour},    {"five_hour_opus", LimitKind::other},
      {"FIVE_HOUR", LimitKind::other},       {"seven_day", LimitKind::weekly},
      {"seven_day_opus", LimitKind::weekly}, {"weekly", LimitKind::weekly},
      {"opus_week", LimitKind::weekly},      {"Weekly", LimitKind::other},
      {"Seven_day", LimitKind::other},       {" five_hour", LimitKind::other},
      {std::nullopt, LimitKind::other},      {"", LimitKind::other},
      {"other", LimitKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limitKindFromApiValue(c.value), c.kind) << c.value.value_or("<nothing>");
  }
}

// The strict pair knows one string per kind. LimitKind::weekly writes as seven_day, so the word
// "weekly", which limitKindFromApiValue accepts, is refused here.
TEST(LimitKind, RawStringsMatchExactly) {
  EXPECT_EQ(json::rawValue(LimitKind::fiveHour), "five_hour");
  EXPECT_EQ(json::rawValue(LimitKind::weekly), "seven_day");
  EXPECT_EQ(json::rawValue(LimitKind::other), "other");
  for (const char* raw : {"weekly", "fiveHour", "Seven_day", "seven_day_opus", ""}) {
    EXPECT_FALSE(json::fromRaw<LimitKind>(raw)) << raw;
  }
  EXPECT_EQ(json::fromRaw<LimitKind>("seven_day"), LimitKind::weekly);
}

TEST(LimitForecast, NothingKnownWritesOnlyResetsFirst) {
  auto bytes = json::encode(LimitForecast{}, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"resetsFirst":false})");
  auto back = json::decode<LimitForecast>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, LimitForecast{});
}

TEST(LimitForecast, FullWireFormRoundTrips) {
  LimitForecast forecast{
      .percent = 100,
      .samplePercent = 104.5,
      .sampleAt = Date{1700000000},
      .ratePerHour = 2.25,
      .hitsAt = Date{1700000600.5},
      .resetsAt = Date{1700003600},
      .resetsFirst = false,
      .source = "statusline cache (usage API: HTTP 429; timed out)",
      .error = std::nullopt,
  };
  auto bytes = json::encode(forecast, json::Style::wire());
  ASSERT_TRUE(bytes);
  // Keys come out in alphabetical order, whole numbers carry no decimal point and the unset error
  // has no key at all. The last piece uses the x delimiter because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(*bytes, R"({"hitsAt":1700000600.5,"percent":100,"ratePerHour":2.25,)"
                    R"("resetsAt":1700003600,"resetsFirst":false,"sampleAt":1700000000,)"
                    R"("samplePercent":104.5,"source":"statusline cache (usage API: HTTP 429; )"
                    R"x(timed out)"})x");
  // A failed decode falls back to a default forecast, which differs from this one, so the
  // comparison catches decoding errors too.
  EXPECT_EQ(json::decode<LimitForecast>(*bytes).valueOr({}), forecast);

  LimitForecast failing{.resetsFirst = true,
                        .error = "not fetched yet \u00b7 no desktop app samples"};
  auto failingBytes = json::encode(failing, json::Style::wire());
  ASSERT_TRUE(failingBytes);
  EXPECT_EQ(json::decode<LimitForecast>(*failingBytes).valueOr({}), failing);
}

// For the required flag null counts as missing, and the string "false" is not turned into a bool.
// Optional keys may be null, unknown keys are skipped, and a samplePercent of -3 passes without a
// range check.
TEST(LimitForecast, OnlyResetsFirstIsRequired) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({})", false},
      {R"({"resetsFirst":null})", false},
      {R"({"percent":5})", false},
      {R"({"resetsFirst":"false"})", false},
      {R"({"resetsFirst":true,"percent":null,"hitsAt":null,"source":null,"extra":1})", true},
      {R"({"resetsFirst":false,"samplePercent":-3,"percent":0})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(json::decode<LimitForecast>(c.text)), c.ok) << c.text;
}

// JSON has no way to write NaN, so encoding the whole forecast fails instead of dropping the one
// field.
TEST(LimitForecast, NonFiniteValueFailsToEncode) {
  LimitForecast forecast{.ratePerHour = std::nan("")};
  EXPECT_FALSE(json::encode(forecast, json::Style::wire()));
}

// All four keys are required, and a weekly value of 0 is still written. Numbers in quotes are
// refused.
TEST(UsageSample, WireFormAndRequiredKeys) {
  UsageSample sample{Date{1700000000.25}, "6a1f0c3e-0000-4000-8000-000000000001", 37.5, 0};
  auto bytes = json::encode(sample, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"fiveHour":37.5,"org":"6a1f0c3e-0000-4000-8000-000000000001","t":1700000000.25,)"
            R"("weekly":0})");
  EXPECT_EQ(json::decode<UsageSample>(*bytes).valueOr({}), sample);

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"t":1,"org":"","fiveHour":0,"weekly":0})", true},
      {R"({"t":1,"fiveHour":0,"weekly":0})", false},
      {R"({"t":1,"org":null,"fiveHour":0,"weekly":0})", false},
      {R"({"org":"o","fiveHour":0,"weekly":0})", false},
      {R"({"t":1,"org":"o","weekly":0})", false},
      {R"({"t":1,"org":"o","fiveHour":0})", false},
      {R"({"t":1,"org":"o","fiveHour":"1","weekly":0})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(json::decode<UsageSample>(c.text)), c.ok) << c.text;
}

}  // namespace
}  // namespace nimbrel::limits_test
