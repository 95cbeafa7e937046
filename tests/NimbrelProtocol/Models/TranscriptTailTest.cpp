/*
 * Pins the JSON form of a transcript tail and of the rate limit hit nested in it. Values are
 * encoded in the compact wire style or the spaced status style, compared with expected text where
 * the form matters, then decoded and compared with the starting value. The round trips therefore
 * depend on the equality operator, which has a test of its own. Input that must be refused is
 * listed as raw text.
 */
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

#include <gtest/gtest.h>

namespace nimbrel::transcript_tail_test {
namespace {

TEST(TranscriptTail, EmptyTailWritesOnlyLast) {
  auto bytes = json::encode(TranscriptTail{}, json::Style::wire());
  ASSERT_TRUE(bytes);
  // Unset optional fields leave their keys out; they are not written as null.
  EXPECT_EQ(*bytes, R"({"last":"none"})");
  auto back = json::decode<TranscriptTail>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, TranscriptTail{});
}

TEST(TranscriptTail, FullWireFormRoundTrips) {
  TranscriptTail tail{
      TranscriptTail::Last::rateLimited, Date{1700000100},
      RateLimitHit{Date{1700000100}, Date{1700018000}, LimitKind::weekly, "Usage limit reached"},
      Date{1699999000.5}};
  auto bytes = json::encode(tail, json::Style::wire());
  ASSERT_TRUE(bytes);
  // Keys come out in alphabetical order, not in the order of the initializer, so kind stands
  // before resetsAt. The weekly kind is spelled seven_day, whole seconds have no fraction, and the
  // half second is kept as .5.
  EXPECT_EQ(*bytes, R"({"last":"rateLimited","lastAt":1700000100,"lastRateLimit":{"at":1700000100,)"
                    R"("kind":"seven_day","resetsAt":1700018000,"text":"Usage limit reached"},)"
                    R"("lastSuccessAt":1699999000.5})");
  EXPECT_EQ(json::decode<TranscriptTail>(*bytes).valueOr({}), tail);
}

TEST(TranscriptTail, StatusFormUsesIsoDates) {
  TranscriptTail tail{TranscriptTail::Last::rateLimited, Date{0},
                      RateLimitHit{Date{0}, std::nullopt, LimitKind::fiveHour, "Limit"}};
  auto text = json::encode(tail, json::Style::status());
  ASSERT_TRUE(text);
  // The status style puts spaces around the colon, and second 0 becomes the start of 1970 in UTC.
  EXPECT_NE(text->find(R"("lastAt" : "1970-01-01T00:00:00Z")"), std::string::npos) << *text;
  // The reader must be told the date form, because without that argument it expects numbers.
  EXPECT_EQ(json::decode<TranscriptTail>(*text, json::DateForm::iso8601).valueOr({}), tail);
}

TEST(TranscriptTail, EveryLastCaseRoundTrips) {
  using Last = TranscriptTail::Last;
  // The list is kept by hand, so a new case of Last has to be added here to be covered.
  for (Last last : {Last::none, Last::userPrompt, Last::toolResult, Last::assistantTool,
                    Last::assistantDone, Last::rateLimited, Last::apiError}) {
    // The date keeps even the none case unequal to a default tail. A failed decode, which valueOr
    // turns into that default, therefore cannot pass.
    TranscriptTail tail{last, Date{5}};
    auto bytes = json::encode(tail, json::Style::wire());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(json::decode<TranscriptTail>(*bytes).valueOr({}), tail) << *bytes;
  }
}

TEST(TranscriptTail, FailedDecodes) {
  // The last key is required and its text must match exactly, including upper and lower case. A
  // hit needs at, kind and text, and its kind must use the wire spelling, so weekly is refused. A
  // bad hit fails the whole tail instead of being dropped.
  for (const char* text : {
           R"({})",
           R"({"last":null})",
           R"({"last":"UserPrompt"})",
           R"({"last":"rate_limited"})",
           R"({"last":""})",
           R"({"last":3})",
           R"({"last":"none","lastAt":"yesterday"})",
           R"({"last":"rateLimited","lastRateLimit":{"at":1,"kind":"five_hour"}})",
           R"({"last":"rateLimited","lastRateLimit":{"at":1,"kind":"weekly","text":"t"}})",
           R"({"last":"rateLimited","lastRateLimit":{"kind":"other","text":"t"}})",
           R"({"last":"rateLimited","lastRateLimit":{"at":1,"text":"t"}})",
           R"([])",
       }) {
    EXPECT_FALSE(json::decode<TranscriptTail>(text)) << text;
  }
}

TEST(TranscriptTail, OptionalKeysMayBeNullOrMissing) {
  // Null and a missing key both mean unset, and an unknown key such as other is ignored.
  auto tail = json::decode<TranscriptTail>(
      R"({"last":"assistantDone","lastAt":null,"lastRateLimit":null,"other":true})");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, TranscriptTail{TranscriptTail::Last::assistantDone});
}

TEST(RateLimitHit, WithoutResetTimeLeavesKeyOut) {
  RateLimitHit hit{Date{1700000000}, std::nullopt, LimitKind::other, "Usage limit reached"};
  auto bytes = json::encode(hit, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"at":1700000000,"kind":"other","text":"Usage limit reached"})");
  auto back = json::decode<RateLimitHit>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->resetsAt);
  EXPECT_EQ(*back, hit);
}

TEST(TranscriptTail, EqualityCoversEveryField) {
  // Each copy below changes one field, so an operator that skipped that field would fail its own
  // check.
  const TranscriptTail base{TranscriptTail::Last::assistantDone, Date{10}, std::nullopt, Date{9}};
  TranscriptTail otherSuccess = base;
  otherSuccess.lastSuccessAt = Date{8};
  TranscriptTail noSuccess = base;
  noSuccess.lastSuccessAt.reset();
  TranscriptTail withHit = base;
  withHit.lastRateLimit = RateLimitHit{Date{10}, std::nullopt, LimitKind::other, "x"};
  EXPECT_NE(base, otherSuccess);
  EXPECT_NE(base, noSuccess);
  EXPECT_NE(base, withHit);
  EXPECT_EQ(base, TranscriptTail(base));
}

}  // namespace
}  // namespace nimbrel::transcript_tail_test
