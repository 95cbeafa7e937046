/*
 * Puts accounts in display order and lets profiles and locations follow them. `lastActive` feeds
 * `tier`, and both feed the sort keys in `sorted`. `positions` then maps profile ids to places in
 * the sorted accounts, which the template in the header uses to arrange other lists.
 * `Snapshot::ordered` runs these steps, accounts first.
 */
#include "NimbrelProtocol/Models/ProfileOrder.hpp"

#include <tuple>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {
namespace ProfileOrder {

std::optional<Date> lastActive(const AccountStatus& account) {
  if (account.lastActiveAt) return account.lastActiveAt;
  std::optional<Date> newest;
  for (const auto& chat : account.sessions) {
    const Date at = chat.info.lastActivityAt;
    // The first chat is taken even with a NaN time, and any chat with a later `sortKey` replaces
    // it. On a tie the earlier chat stays.
    if (!newest || sortKey(at) > sortKey(*newest)) newest = at;
  }
  return newest;
}

int tier(const AccountStatus& account, Date now) {
  if (account.running || account.state == AccountState::working) return 0;
  const auto last = lastActive(account);
  // The limit is inclusive: a difference of exactly 2,592,000 seconds is still tier 1, one second
  // more is tier 2. A NaN time fails the comparison and also ends in tier 2.
  if (last && now - *last <= idleAfter) return 1;
  return 2;
}

std::vector<AccountStatus> sorted(std::vector<AccountStatus> accounts, Date now) {
  struct Entry {
    int tier;
    // Negated so that one ascending comparison puts the latest first: dates 100 and 200 become
    // -100 and -200, and 200 leads.
    double newestFirst;  // the negated sort date
    size_t position;
  };
  std::vector<Entry> entries;
  entries.reserve(accounts.size());
  for (size_t index = 0; index < accounts.size(); ++index) {
    const Date last = lastActive(accounts[index]).value_or(Date::distantPast());
    entries.push_back({tier(accounts[index], now), -sortKey(last), index});
  }
  // `position` is unique, so no two entries are equal and a plain sort still keeps the input order
  // of ties.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.tier, a.newestFirst, a.position) <
           std::tie(b.tier, b.newestFirst, b.position);
  });
  std::vector<AccountStatus> result;
  result.reserve(accounts.size());
  // Each position occurs once, so no account is read after it was moved from.
  for (const auto& entry : entries) result.push_back(std::move(accounts[entry.position]));
  return result;
}

std::unordered_map<std::string, size_t> positions(const std::vector<AccountStatus>& like) {
  std::unordered_map<std::string, size_t> byProfile;
  for (size_t index = 0; index < like.size(); ++index) {
    // `emplace` keeps the first entry. If account 0 has member "p2" and account 1 is "p2" itself,
    // "p2" maps to 0.
    byProfile.emplace(like[index].profile.id, index);
    for (const auto& member : like[index].memberProfileIds) byProfile.emplace(member, index);
  }
  return byProfile;
}

}  // namespace ProfileOrder

Snapshot Snapshot::ordered(std::optional<Date> now) const& {
  // The temporary copy selects the rvalue overload below; calling `ordered` on `*this` would call
  // this one again.
  return Snapshot(*this).ordered(now);
}

Snapshot Snapshot::ordered(std::optional<Date> now) && {
  Snapshot copy = std::move(*this);
  // Accounts must come first, because the two sorts below read their positions from the finished
  // list. Without `now`, the snapshot's own time decides the tiers.
  copy.accounts = ProfileOrder::sorted(std::move(copy.accounts), now.value_or(copy.at));
  copy.profiles = ProfileOrder::sorted(
      std::move(copy.profiles),
      [](const Profile& profile) -> const std::string& { return profile.id; }, copy.accounts);
  copy.locations = ProfileOrder::sorted(
      std::move(copy.locations),
      [](const ChatLocation& location) -> const std::string& { return location.profileId; },
      copy.accounts);
  return copy;
}

}  // namespace nimbrel
