/*
 * Checks the id a RetryItem derives from its session and failure time, its JSON forms, and the
 * status and mode values it uses. A helper makes an item with the required fields, and tests set
 * further fields where they need them. The id is computed on demand and is not part of the JSON,
 * so it has to come out the same from the decoded fields. Decoding failures are made by changing
 * one key at a time in a valid text.
 */
#include "NimbrelProtocol/Models/RetryItem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RecordTestSupport.hpp"

namespace nimbrel::retry_item_test {
namespace {

// The fields not given here take their defaults, which the wire form shows as 0 attempts and
// status waiting.
RetryItem item(double failedAt) {
  return RetryItem{"local_1", std::nullopt, "default", "Plan", "/src", Date{failedAt}};
}

// Cutting toward zero turns -1.5 into -1, where rounding down would give -2, and -0.5 into a plain
// 0 without a sign. The range is that of a signed 64-bit integer: -2^63 still fits, but 2^63 is
// one past the largest value and gives "invalid", as do NaN and the infinities. The range must be
// checked before the conversion, which C++ leaves undefined for such values.
TEST(RetryItem, IdTakesWholeSecondsTowardZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double failedAt;
    std::string id;
  } cases[] = {
      {123.75, "local_1@123"},
      {-1.5, "local_1@-1"},
      {-0.5, "local_1@0"},
      {0, "local_1@0"},
      {1700000000.999, "local_1@1700000000"},
      {Date::distantPastSeconds, "local_1@-62135769600"},
      {-9223372036854775808.0, "local_1@-9223372036854775808"},
      // Outside what a real limit message can give: never undefined, never a real time.
      {9223372036854775808.0, "local_1@invalid"},
      {1e300, "local_1@invalid"},
      {-1e300, "local_1@invalid"},
      {inf, "local_1@invalid"},
      {-inf, "local_1@invalid"},
      {std::nan(""), "local_1@invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(item(c.failedAt).id(), c.id) << c.failedAt;
}

TEST(RetryItem, RequiredFieldsOnlyWireForm) {
  RetryItem minimal = item(123.75);
  auto bytes = json::encode(minimal, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"attempts":0,"cwd":"\/src","failedAt":123.75,"profileId":"default",)"
                    R"("sessionId":"local_1","status":"waiting","title":"Plan"})");
  EXPECT_EQ(json::decode<RetryItem>(*bytes).valueOr({}), minimal);
}

TEST(RetryItem, EveryFieldRoundTrips) {
  RetryItem full{"local_1",
                 "3f1c",
                 "work",
                 "Plan",
                 "/src",
                 Date{1700000000},
                 Date::distantPast(),
                 RetryItem::Status::verifying,
                 2,
                 Date{1700001800.5},
                 RetryMode::cli,
                 "No response, trying again"};
  full.lastSendManual = true;
  for (const auto& style : {json::Style::wire(), json::Style::enginePretty()}) {
    auto bytes = json::encode(full, style);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(json::decode<RetryItem>(*bytes).valueOr({}), full) << *bytes;
    // A stored id could disagree with the session and time it is derived from, so no such key may
    // appear.
    EXPECT_EQ(testing::keysOf(*bytes).count("id"), 0u);
  }
  auto status = json::encode(full, json::Style::status());
  ASSERT_TRUE(status);
  // The distant past must come out as a four-digit year with leading zeros.
  EXPECT_NE(status->find(R"("resetsAt" : "0001-01-01T00:00:00Z")"), std::string::npos) << *status;
}

// Starts from a text that decodes, with null optional fields and an unknown key, so each later
// failure comes from the one change made to it.
TEST(RetryItem, DecodeFailures) {
  const std::string valid =
      R"({"attempts":1,"cwd":"\/src","failedAt":5,"profileId":"p","sessionId":"s","status":"failed",)"
      R"("title":"t","note":null,"lastMode":null,"lastSendManual":null,"unknown":[1]})";
  auto ok = json::decode<RetryItem>(valid);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->note || ok->lastMode || ok->lastSendManual);

  // For a required key, null is refused just like absence; neither is replaced by a default such
  // as 0 attempts.
  for (const char* key :
       {"sessionId", "profileId", "title", "cwd", "failedAt", "status", "attempts"}) {
    EXPECT_FALSE(json::decode<RetryItem>(testing::withoutKey(valid, key))) << key;
    EXPECT_FALSE(json::decode<RetryItem>(testing::withValue(valid, key, "null"))) << key;
  }
  // Attempts must be a whole number that fits: 1.5 and 1e30 fail, and so does a number in quotes.
  // 1 is not taken for true, and ISO text is refused because the default date form is a number.
  for (auto [key, value] : {std::pair{"attempts", "1.5"},
                            {"attempts", R"("1")"},
                            {"attempts", "1e30"},
                            {"status", R"("paused")"},
                            {"status", R"("Waiting")"},
                            {"lastMode", R"("UI")"},
                            {"lastMode", R"("headless")"},
                            {"lastSendManual", "1"},
                            {"failedAt", R"("1970-01-01T00:00:05Z")"}}) {
    EXPECT_FALSE(json::decode<RetryItem>(testing::withValue(valid, key, value)))
        << key << " " << value;
  }
  // 2.0 is accepted since its value is whole, even though it is written with a fraction.
  EXPECT_TRUE(json::decode<RetryItem>(testing::withValue(valid, "attempts", "2.0")));
}

// JSON has no way to write NaN or infinity, so encoding returns a failure rather than text that
// could not be read back.
TEST(RetryItem, NonFiniteTimeFailsToEncode) {
  EXPECT_FALSE(json::encode(item(std::nan("")), json::Style::wire()));
  EXPECT_FALSE(json::encode(item(std::numeric_limits<double>::infinity()), json::Style::wire()));
}

// The field has three states. Unset and false both look false in a plain check, but a differs from
// b, and false must be written out to survive the round trip.
TEST(RetryItem, LastSendManualNothingIsNotFalse) {
  RetryItem a = item(1);
  RetryItem b = a;
  b.lastSendManual = false;
  EXPECT_FALSE(a.lastSendManual);
  EXPECT_NE(a, b);
  auto bytes = json::encode(b, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::decode<RetryItem>(*bytes).valueOr({}), b);
}

// The first three statuses count as active and the last three as finished. The raw strings are
// checked in both directions, because they are what the JSON holds.
TEST(RetryItem, StatusesAndModes) {
  using S = RetryItem::Status;
  struct Row {
    S status;
    std::string_view raw;
    bool active;
  } rows[] = {{S::waiting, "waiting", true},     {S::running, "running", true},
              {S::verifying, "verifying", true}, {S::done, "done", false},
              {S::failed, "failed", false},      {S::resolved, "resolved", false}};
  for (const Row& row : rows) {
    RetryItem it = item(1);
    it.status = row.status;
    EXPECT_EQ(it.isActive(), row.active) << row.raw;
    EXPECT_EQ(json::rawValue(row.status), row.raw);
    EXPECT_EQ(json::fromRaw<S>(row.raw), row.status);
  }
  // The order of the modes is part of the check, not just which ones are listed.
  EXPECT_EQ(allRetryModes,
            (std::array<RetryMode, 3>{RetryMode::ui, RetryMode::cli, RetryMode::off}));
  EXPECT_EQ(json::fromRaw<RetryMode>("cli"), RetryMode::cli);
  for (const char* raw : {"Off", "UI", "CLI", ""})
    EXPECT_FALSE(json::fromRaw<RetryMode>(raw)) << raw;
}

}  // namespace
}  // namespace nimbrel::retry_item_test
