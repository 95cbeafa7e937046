#include "NimbrelCore/Transcripts/TokenTotals.hpp"

#include <algorithm>
#include <map>

namespace nimbrel {
namespace {

constexpr double kFiveHours = 18000;
constexpr double kSevenDays = 604800;
constexpr double kHalfHour = 1800;

}  // namespace

AccountTokens::AccountTokens(const std::vector<TokenBuckets>& chats) {
  std::vector<const TokenBuckets*> held;
  held.reserve(chats.size());
  for (const auto& chat : chats) held.push_back(&chat);
  *this = AccountTokens(held);
}

AccountTokens::AccountTokens(const std::vector<const TokenBuckets*>& chats) {
  std::map<std::int64_t, double> totals;
  for (const auto* chat : chats) {
    for (const auto& [key, count] : chat->b) totals[key] += count.weighted;
  }
  keys.reserve(totals.size());
  prefix.reserve(totals.size() + 1);
  for (const auto& [key, weighted] : totals) {
    keys.push_back(key);
    prefix.push_back(prefix.back() + weighted);
  }
}

double AccountTokens::sum(Date start, Date end) const {
  if (!(end > start)) return 0;
  const std::int64_t first = TokenBuckets::key(start);
  const std::int64_t last = TokenBuckets::key(end);
  const auto from = std::lower_bound(keys.begin(), keys.end(), first) - keys.begin();
  const auto to = std::upper_bound(keys.begin(), keys.end(), last) - keys.begin();
  return to > from ? prefix[to] - prefix[from] : 0;
}

AccountTokenTotals accountTokenTotals(const AccountTokens& tokens, Date now) {
  return AccountTokenTotals{tokens.sum(now - kFiveHours, now), tokens.sum(now - kSevenDays, now),
                            2 * tokens.sum(now - kHalfHour, now)};
}

ChatTokenTotals chatTokenTotals(const TokenBuckets& buckets, Date now) {
  return ChatTokenTotals{buckets.sum(now - kFiveHours, Date::distantFuture()).weighted,
                         buckets.sum(now - kSevenDays, Date::distantFuture()).weighted};
}

}  // namespace nimbrel
