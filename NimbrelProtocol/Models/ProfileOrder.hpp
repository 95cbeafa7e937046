#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"

namespace nimbrel {

// The one display order of accounts: busy accounts first, then those active in the last
// 30 days, then the rest; each group latest activity first, then in input order.
namespace ProfileOrder {

inline constexpr double idleAfter = 2'592'000.0;  // 30 days

// The seconds by which a date sorts; a NaN time counts as the oldest.
inline double sortKey(Date date) {
  return std::isnan(date.seconds) ? -std::numeric_limits<double>::infinity() : date.seconds;
}

// `lastActiveAt`, else the newest activity among the account's chats, else nothing.
std::optional<Date> lastActive(const AccountStatus& account);
// 0 running or working, 1 active within `idleAfter` of `now` (or later than it), 2 the rest.
int tier(const AccountStatus& account, Date now);

std::vector<AccountStatus> sorted(std::vector<AccountStatus> accounts, Date now);

// Each profile id's position among accounts already in display order (own id, then members;
// an id several accounts hold keeps the earliest position).
std::unordered_map<std::string, size_t> positions(const std::vector<AccountStatus>& like);

// Items in the order of their accounts in `like`; items of no account come last, and items
// that share a position keep their input order.
template <class T, class ProfileId>
std::vector<T> sorted(std::vector<T> items, ProfileId profileId,
                      const std::vector<AccountStatus>& like) {
  const auto byProfile = positions(like);
  std::vector<std::pair<size_t, size_t>> keys;  // account position, input position
  keys.reserve(items.size());
  for (size_t index = 0; index < items.size(); ++index) {
    const auto found = byProfile.find(profileId(items[index]));
    keys.emplace_back(found == byProfile.end() ? std::numeric_limits<size_t>::max() : found->second,
                      index);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<T> result;
  result.reserve(items.size());
  for (const auto& key : keys) result.push_back(std::move(items[key.second]));
  return result;
}

}  // namespace ProfileOrder

}  // namespace nimbrel
