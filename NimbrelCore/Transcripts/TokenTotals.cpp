/*
 * Computes weighted token totals over recent time windows. `AccountTokens` merges the buckets of
 * several chats into sorted `keys` with running sums in `prefix`, so that a later `sum` needs two
 * binary searches and one subtraction. `accountTokenTotals` asks it for three windows, while
 * `chatTokenTotals` sums one chat's buckets directly.
 */
#include "NimbrelCore/Transcripts/TokenTotals.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

namespace nimbrel {
namespace {

constexpr double kFiveHours = 18000;
constexpr double kSevenDays = 604800;
constexpr double kHalfHour = 1800;
// Keys summed in a flat row when they lie this close together: more than a week of buckets.
constexpr std::uint64_t kFlatKeys = 4096;

}  // namespace

AccountTokens::AccountTokens(const std::vector<TokenBuckets>& chats) {
  std::vector<const TokenBuckets*> held;
  held.reserve(chats.size());
  for (const auto& chat : chats) held.push_back(&chat);
  *this = AccountTokens(held);
}

AccountTokens::AccountTokens(const std::vector<const TokenBuckets*>& chats) {
  // Each key's total is summed chat by chat in the given order, in a slot per key: over a
  // week's buckets a flat row, over keys far apart an ordered map.
  std::size_t entries = 0;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  for (const auto* chat : chats) {
    if (chat->b.empty()) continue;
    entries += chat->b.size();
    lowest = std::min(lowest, chat->b.begin()->first);
    highest = std::max(highest, chat->b.rbegin()->first);
  }
  if (entries == 0) return;
  // Unsigned arithmetic keeps the distance right even for keys so far apart that a signed
  // subtraction would overflow.
  const auto span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
  // A week is 2016 buckets and so stays flat. With 5000 entries a span of up to 9999 does too,
  // which keeps the row in proportion to the data.
  if (span >= std::max<std::uint64_t>(kFlatKeys, 2 * entries)) {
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
    return;
  }
  std::vector<double> totals(span + 1, 0.0);
  // Marks the keys that occur, so one whose weights add up to 0 is still kept, as in the map.
  std::vector<bool> used(span + 1, false);
  for (const auto* chat : chats) {
    for (const auto& [key, count] : chat->b) {
      const auto slot = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(lowest);
      totals[slot] += count.weighted;
      used[slot] = true;
    }
  }
  for (std::uint64_t slot = 0; slot <= span; ++slot) {
    if (!used[slot]) continue;
    keys.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + slot));
    prefix.push_back(prefix.back() + totals[slot]);
  }
}

double AccountTokens::sum(Date start, Date end) const {
  if (!(end > start)) return 0;
  const std::int64_t first = TokenBuckets::key(start);
  const std::int64_t last = TokenBuckets::key(end);
  const auto from = std::lower_bound(keys.begin(), keys.end(), first) - keys.begin();
  const auto to = std::upper_bound(keys.begin(), keys.end(), last) - keys.begin();
  // `prefix` is one longer than `keys`. The buckets at both ends count whole: from second 3400 to
  // 3700, keys 11 and 12 are summed in full.
  return to > from ? prefix[to] - prefix[from] : 0;
}

AccountTokenTotals accountTokenTotals(const AccountTokens& tokens, Date now) {
  // The last half hour is doubled to give an hourly rate.
  return AccountTokenTotals{tokens.sum(now - kFiveHours, now), tokens.sum(now - kSevenDays, now),
                            2 * tokens.sum(now - kHalfHour, now)};
}

ChatTokenTotals chatTokenTotals(const TokenBuckets& buckets, Date now) {
  // With no upper bound, buckets later than the one holding `now` count too, unlike in the account
  // totals.
  return ChatTokenTotals{buckets.sum(now - kFiveHours, Date::distantFuture()).weighted,
                         buckets.sum(now - kSevenDays, Date::distantFuture()).weighted};
}

}  // namespace nimbrel
