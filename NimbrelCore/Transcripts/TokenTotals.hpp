#pragma once

#include <cstdint>
#include <vector>

#include "NimbrelCore/Transcripts/TokenBuckets.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// Running sums over the 5-minute token buckets of all of an account's chats, so the weighted
// tokens between two moments are one subtraction.
struct AccountTokens {
  std::vector<std::int64_t> keys;  // bucket keys with tokens, ascending
  std::vector<double> prefix{0};   // prefix[i + 1] = prefix[i] + weighted tokens of keys[i]

  AccountTokens() = default;
  explicit AccountTokens(const std::vector<TokenBuckets>& chats);
  // The same over buckets held elsewhere, without copying them.
  explicit AccountTokens(const std::vector<const TokenBuckets*>& chats);

  // Weighted tokens from the bucket of `start` through the bucket of `end`, both included; 0
  // unless `end` is after `start`.
  double sum(Date start, Date end) const;

  bool operator==(const AccountTokens&) const = default;
};

// The token figures shown on an account; every window ends at `now`.
struct AccountTokenTotals {
  double tokens5h = 0;
  double tokens7d = 0;
  double tokensPerHourNow = 0;  // the last half hour, per hour
};
AccountTokenTotals accountTokenTotals(const AccountTokens& tokens, Date now);

// The token figures shown on a chat; every window runs from `now` minus its length on, with no
// end.
struct ChatTokenTotals {
  double tokens5h = 0;
  double tokens7d = 0;
};
ChatTokenTotals chatTokenTotals(const TokenBuckets& buckets, Date now);

}  // namespace nimbrel
