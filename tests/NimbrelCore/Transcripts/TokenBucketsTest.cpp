/*
 * Checks how the token counts in a response's usage JSON are read, weighted and gathered into
 * five-minute buckets. fromUsage turns the JSON into a TokenCount of a raw and a weighted sum, add
 * puts it under the key of its date (seconds divided by 300), and sum, prune and the JSON form
 * work on those keys. The sums are compared as exact doubles, so both the weights and the order of
 * the additions matter. The bucket tests count from noon, which starts bucket 5802768.
 */
#include "NimbrelCore/Transcripts/TokenBuckets.hpp"

#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::token_buckets_test {
namespace {

constexpr double noon = 1740830400;  // 2025-03-01T12:00:00Z

// The parser owns the document that usage refers to, so it must stay alive until the counts have
// been read.
TokenCount fromUsage(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::object usage;
  EXPECT_EQ(parser.parse(text).get_object().get(usage), simdjson::SUCCESS);
  return TokenCount::fromUsage(usage);
}

TEST(TokenCount, WeightsAndSumsInTheirOrder) {
  // Input weighs 1, cache reads 0.1, cache creation 1.25 and output 5: 1000 + 200 + 500 + 500 =
  // 2200.
  EXPECT_EQ(fromUsage(R"({"input_tokens":1000,"cache_read_input_tokens":2000,)"
                      R"("cache_creation_input_tokens":400,"output_tokens":100})"),
            (TokenCount{3500, 2200}));
  EXPECT_EQ(fromUsage(R"({"input_tokens":"12","output_tokens":null,"service_tier":"x"})"),
            (TokenCount{0, 0}));
  EXPECT_EQ(fromUsage(R"({"input_tokens":2.5,"output_tokens":1e2})"), (TokenCount{102.5, 502.5}));

  // Values where another order of the same additions gives another double.
  const double big = 9007199254740992.0;  // 2^53
  // Doubles above 2^53 are 2 apart and ties go to the even one, so adding from left to right gives
  // 2^53 + 4, then + 8, then + 12. Adding up the three 3s first would give 2^53 + 8.
  EXPECT_EQ(TokenCount::fromCounts(3, big, 3, 3).raw, 9007199254741004.0);
  EXPECT_EQ(TokenCount::fromCounts(854257, 907940.4966260946, 911377.8358680467, 957361.711556158)
                .weighted,
            6628917.949121147);
}

// A count no response can have would make sums infinite and the scan cache unwritable.
TEST(TokenCount, ImplausibleCountsCountZero) {
  struct Case {
    const char* count;
    double raw;
  };
  const Case cases[] = {
      {"9007199254740992", 9007199254740992.0},  // 2^53, the largest taken
      {"9007199254740994", 0},
      {"1e308", 0},
      {"-5", 0},
      {"0", 0},
      {"7", 7},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"input_tokens":1,"output_tokens":)") + c.count + "}";
    EXPECT_EQ(fromUsage(text), TokenCount::fromCounts(1, c.raw, 0, 0)) << c.count;
  }

  TokenBuckets buckets;
  buckets.add(fromUsage(R"({"output_tokens":1e308,"cache_read_input_tokens":1e308})"), Date{noon});
  buckets.add(fromUsage(R"({"output_tokens":1e308})"), Date{noon});
  EXPECT_TRUE(json::encode(buckets, json::Style::engineCompact()));
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()), (TokenCount{}));
}

TEST(TokenBuckets, AddsToTheBucketOfTheDate) {
  TokenBuckets buckets;
  buckets.add({15, 35}, Date{noon + 4 * 60 + 59});  // 12:04:59
  buckets.add({1, 1}, Date{noon + 5 * 60});         // 12:05:00 opens the next bucket
  buckets.add({2, 3}, Date{noon + 1});
  ASSERT_EQ(buckets.b.size(), 2u);
  EXPECT_EQ(buckets.b.at(5802768), (TokenCount{17, 38}));
  EXPECT_EQ(buckets.b.at(5802769), (TokenCount{1, 1}));

  buckets.add({-4, -9}, Date{noon - 1});
  EXPECT_EQ(buckets.b.at(5802767), (TokenCount{-4, -9}));
  EXPECT_EQ(TokenBuckets::key(Date{-299.5}), 0) << "truncated toward zero";
  EXPECT_EQ(TokenBuckets::key(Date{-300}), -1);
}

TEST(TokenBuckets, PruneKeepsTheBucketOfTheHorizon) {
  TokenBuckets buckets;
  for (int k = -2; k <= 1; ++k) buckets.add({1, 1}, Date{noon + k * 300});
  // The horizon falls inside bucket 5802768, so that bucket stays whole and the two before it go.
  buckets.prune(Date{noon + 150});
  EXPECT_EQ(buckets.b.size(), 2u);
  EXPECT_TRUE(buckets.b.contains(5802768));
  EXPECT_FALSE(buckets.b.contains(5802767));
}

TEST(TokenBuckets, SumTakesBothEndBuckets) {
  TokenBuckets buckets;
  for (int k = 0; k < 5; ++k) buckets.add({1, 10}, Date{noon + k * 300});
  // Both dates round down to their buckets, 5802768 and 5802770, so three buckets count.
  EXPECT_EQ(buckets.sum(Date{noon + 299}, Date{noon + 600}), (TokenCount{3, 30}));
  EXPECT_EQ(buckets.sum(Date{noon + 300}, Date::distantFuture()), (TokenCount{4, 40}));
  EXPECT_EQ(buckets.sum(Date{noon + 900}, Date{noon}), (TokenCount{}));
}

TEST(TokenBuckets, JsonKeysAreDecimalIntegers) {
  TokenBuckets buckets;
  buckets.add({1.5, 2}, Date{noon});
  buckets.add({-1, -1}, Date{-600});
  auto text = json::encode(buckets, json::Style::engineCompact());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"b":{"-2":{"raw":-1,"weighted":-1},"5802768":{"raw":1.5,"weighted":2}}})");
  auto back = json::decode<TokenBuckets>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, buckets);

  // One bad entry fails the whole decode: a key that is not entirely a number, an empty key, a
  // missing weighted sum, an array for the buckets, or no buckets at all.
  for (const char* bad :
       {R"({"b":{"12a":{"raw":1,"weighted":1}}})", R"({"b":{"":{"raw":1,"weighted":1}}})",
        R"({"b":{"1":{"raw":1}}})", R"({"b":[]})", R"({})"}) {
    EXPECT_FALSE(json::decode<TokenBuckets>(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::token_buckets_test
