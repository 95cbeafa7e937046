#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/PlanUsage/AccountUsage.hpp"
#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/Transcripts/TokenTotals.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

namespace nimbrel {

// Places signed in to one account.
struct AccountGroup {
  std::string key;               // the account key, or "profile:" and the profile id
  std::vector<Profile> members;  // never empty

  // The profile that stands for the account: the first member that is neither the "default"
  // desktop profile nor a terminal profile; else the first desktop profile; else the first.
  const Profile& primary() const;
};

// Profiles in their order, grouped by `accounts[profile id]` ("profile:" and the id when it has
// no entry); groups in the order their keys were first met.
std::vector<AccountGroup> accountGroups(const std::vector<Profile>& profiles,
                                        const std::map<std::string, std::string>& accounts);

// The plan-usage sources of accounts between polls: each desktop profile's usage history,
// re-read only when its file changes, and the live readings of each Claude Code configuration
// directory kept for 8 days. Memory only; used on the monitor queue alone, so it has no lock.
class AccountUsageSources {
 public:
  // `store` must outlive this object. `access` gives a directory's `usageAccess` setting from
  // the current configuration.
  AccountUsageSources(LiveUsageStore& store, LiveUsageStore::AccessOf access);

  // The profile's "plan-usage-history.json" samples, as UsageHistoryReader reads them.
  const std::vector<UsageSample>& samples(const Profile& profile);
  // Of the desktop members' histories (only `org`'s samples when it is known), the one whose
  // last sample is the newest; the earlier member on a tie.
  std::vector<UsageSample> desktopSamples(const std::vector<Profile>& desktopMembers,
                                          const std::optional<std::string>& org);
  // One account's plan usage: the desktop history merged with the endpoint state, the
  // status-line cache and the kept history of each of its configuration directories. Then adds
  // this poll's readings to those histories.
  AccountUsage liveAccountUsage(const std::vector<UsageSample>& desktop,
                                const std::optional<std::string>& org,
                                const std::vector<CLIConfigDir>& dirs, Date now);

  // By configuration directory path, oldest first.
  const std::map<std::string, std::vector<UsageSample>>& liveHistory() const {
    return liveHistory_;
  }

 private:
  struct CachedHistory {
    Date mtime;
    std::vector<UsageSample> samples;
  };

  LiveUsageStore& store_;
  LiveUsageStore::AccessOf access_;
  std::map<std::string, CachedHistory> usageCache_;  // by profile id
  std::map<std::string, std::vector<UsageSample>> liveHistory_;
};

}  // namespace nimbrel
