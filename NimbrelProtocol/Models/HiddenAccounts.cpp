/*
 * Builds the snapshot that remains when the user hides accounts. The hide keys are first resolved
 * to profile ids; those ids then decide which profiles, chat locations, prompts and queue items go
 * along with their account.
 */
#include <algorithm>

#include "NimbrelProtocol/Models/ProfileOrder.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {
namespace {

template <class T, class Predicate>
void removeWhere(std::vector<T>& items, Predicate predicate) {
  items.erase(std::remove_if(items.begin(), items.end(), predicate), items.end());
}

}  // namespace

// Adds the account's own profile id as well, since the member list may lack it; the set absorbs a
// repeat.
std::set<std::string> Snapshot::hiddenProfileIds(const std::vector<AccountStatus>& accounts,
                                                 const std::set<std::string>& keys) {
  std::set<std::string> ids;
  for (const auto& account : accounts) {
    if (!keys.contains(account.hideKey())) continue;
    ids.insert(account.memberProfileIds.begin(), account.memberProfileIds.end());
    ids.insert(account.profile.id);
  }
  return ids;
}

// Works on a copy, so the caller's snapshot stays whole.
Snapshot Snapshot::hiding(const std::set<std::string>& keys) const& {
  return Snapshot(*this).hiding(keys);
}

Snapshot Snapshot::hiding(const std::set<std::string>& keys) && {
  Snapshot copy = std::move(*this);
  if (keys.empty()) return copy;
  // The ids and the hiddenAccounts entries must be taken while the hidden accounts are still
  // listed; after the removal below neither could be derived. A key that matches no account adds
  // nothing.
  const auto hiddenIds = hiddenProfileIds(copy.accounts, keys);
  const auto isHidden = [&keys](const AccountStatus& account) {
    return keys.contains(account.hideKey());
  };
  for (const auto& account : copy.accounts) {
    if (!isHidden(account)) continue;
    copy.hiddenAccounts.push_back(
        HiddenAccount{account.hideKey(), account.profile.name, ProfileOrder::lastActive(account)});
  }
  const auto inHiddenProfile = [&hiddenIds](const std::string& profileId) {
    return hiddenIds.contains(profileId);
  };
  removeWhere(copy.accounts, isHidden);
  removeWhere(copy.profiles, [&](const Profile& profile) { return inHiddenProfile(profile.id); });
  removeWhere(copy.locations,
              [&](const ChatLocation& location) { return inHiddenProfile(location.profileId); });
  removeWhere(copy.prompts,
              [&](const PendingPrompt& prompt) { return inHiddenProfile(prompt.profileId); });
  removeWhere(copy.queue, [&](const RetryItem& item) { return inHiddenProfile(item.profileId); });
  return copy;
}

}  // namespace nimbrel
