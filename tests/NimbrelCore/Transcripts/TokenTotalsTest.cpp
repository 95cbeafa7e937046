#include "NimbrelCore/Transcripts/TokenTotals.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <vector>

namespace nimbrel::token_totals_test {
namespace {

const Date kNow{1740830400};  // 2025-03-01T12:00:00Z, the start of bucket 5802768

TokenBuckets buckets(std::initializer_list<std::pair<std::int64_t, double>> weights) {
  TokenBuckets result;
  for (const auto& [key, weighted] : weights) result.b[key] = TokenCount{weighted * 100, weighted};
  return result;
}

Date startOf(std::int64_t key) {
  return Date{key * 300.0};
}
Date endOf(std::int64_t key) {
  return Date{key * 300.0 + 299.5};
}

TEST(AccountTokens, SumsBucketsFromStartToEndBothIncluded) {
  const AccountTokens tokens({buckets({{100, 5}, {103, 4}}), buckets({{101, 7}, {103, 7}}), {}});
  EXPECT_EQ(tokens.keys, (std::vector<std::int64_t>{100, 101, 103}));
  EXPECT_EQ(tokens.prefix, (std::vector<double>{0, 5, 12, 23}));

  struct Case {
    Date start, end;
    double expected;
  };
  const Case cases[] = {
      {startOf(101), endOf(103), 18},
      {endOf(100), startOf(101), 12},  // both buckets touched count whole
      {startOf(100), endOf(100), 5},
      {startOf(102), endOf(102), 0},
      {startOf(104), endOf(200), 0},
      {startOf(50), startOf(99), 0},
      {startOf(50), endOf(500), 23},
      {startOf(101), startOf(101), 0},  // end equal to the start
      {endOf(103), startOf(100), 0},    // end before the start
      {Date{std::nan("")}, endOf(103), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens.sum(c.start, c.end), c.expected) << c.start.seconds << ".." << c.end.seconds;
  }
  EXPECT_EQ(AccountTokens(std::vector<TokenBuckets>{}).sum(startOf(0), endOf(1000)), 0);
}

TEST(AccountTokens, KeysNearOrFarApartAreEachKeptOnceInOrder) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<TokenBuckets> chats;
    std::vector<std::int64_t> keys;
    std::vector<double> prefix;
  };
  const Case cases[] = {
      {{buckets({{7, 0}}), {}}, {7}, {0, 0}},  // a bucket without tokens still counts
      {{buckets({{-3, 1}, {5'000'000'000, 2}}), buckets({{-3, 0.5}})},
       {-3, 5'000'000'000},
       {0, 1.5, 3.5}},
      {{buckets({{lowest, 1}}), buckets({{highest, 2}, {0, 4}})},
       {lowest, 0, highest},
       {0, 1, 5, 7}},
      {{buckets({{-2, 1}, {-1, 2}}), buckets({{-2, 4}})}, {-2, -1}, {0, 5, 7}},
  };
  for (const auto& c : cases) {
    const AccountTokens tokens(c.chats);
    EXPECT_EQ(tokens.keys, c.keys);
    EXPECT_EQ(tokens.prefix, c.prefix);
  }
}

// The totals are added chat by chat, in order: the sums come out the same to the last bit
// whatever the spread of the keys.
TEST(AccountTokens, TotalsAreAddedInTheChatsOrder) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> weight(0, 1e7);
  for (const std::int64_t spread : {300, 100'000}) {
    std::vector<TokenBuckets> chats(40);
    std::map<std::int64_t, double> expected;
    for (auto& chat : chats) {
      for (int i = 0; i < 60; ++i) {
        const std::int64_t key = 5'802'000 + static_cast<std::int64_t>(random() % spread);
        chat.b[key] = TokenCount{0, weight(random)};
      }
    }
    for (const auto& chat : chats) {
      for (const auto& [key, count] : chat.b) expected[key] += count.weighted;
    }
    const AccountTokens tokens(chats);
    ASSERT_EQ(tokens.keys.size(), expected.size());
    double running = 0;
    std::size_t at = 0;
    for (const auto& [key, total] : expected) {
      running += total;
      EXPECT_EQ(tokens.keys[at], key);
      EXPECT_EQ(tokens.prefix[at + 1], running);
      ++at;
    }
  }
}

TEST(AccountTokens, AccountWindowsEndNowChatWindowsAreOpen) {
  const std::int64_t nowKey = TokenBuckets::key(kNow);
  // 600 weighted tokens in the last half hour, 1000 six hours ago, 50 in a bucket after now
  // (a clock that ran ahead), 9 eight days ago.
  const TokenBuckets chat = buckets({{nowKey - 5, 400},
                                     {nowKey, 200},
                                     {nowKey - 72, 1000},
                                     {nowKey + 2, 50},
                                     {nowKey - 8 * 288, 9}});
  const AccountTokens tokens({chat});
  const auto account = accountTokenTotals(tokens, kNow);
  EXPECT_EQ(account.tokens5h, 600);
  EXPECT_EQ(account.tokens7d, 1600);
  EXPECT_EQ(account.tokensPerHourNow, 1200);

  const auto perChat = chatTokenTotals(chat, kNow);
  EXPECT_EQ(perChat.tokens5h, 650);
  EXPECT_EQ(perChat.tokens7d, 1650);

  // The window's first bucket counts whole: 5 h back from 12:02 starts in the 07:00 bucket.
  const AccountTokens edge({buckets({{TokenBuckets::key(kNow - 18000), 3}})});
  EXPECT_EQ(accountTokenTotals(edge, kNow + 120).tokens5h, 3);
  EXPECT_EQ(accountTokenTotals(edge, kNow + 300).tokens5h, 0);
}

}  // namespace
}  // namespace nimbrel::token_totals_test
