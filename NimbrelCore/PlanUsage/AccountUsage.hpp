#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"
#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"
#include "NimbrelCore/PlanUsage/UsageReading.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"

namespace nimbrel {

// One account's plan usage for one poll, merged from the desktop app's samples, the monitor's
// own history, the usage endpoint and Claude Code's status-line caches.
struct AccountUsage {
  std::vector<UsageSample> samples;   // ascending by time
  std::map<LimitKind, Date> resets;   // as the newest live reading with one reports
  std::optional<std::string> source;  // where the numbers come from
  std::vector<std::string> failures;  // why there is no live reading; empty when there is one

  // One Claude Code configuration directory of the account.
  struct LiveRow {
    CLIConfigDir dir;
    std::optional<LiveUsageStore::Status> api;
    UsageResult<UsageReading> statusline;
  };

  static AccountUsage combine(const std::vector<UsageSample>& desktop,
                              const std::vector<UsageSample>& history, const std::string& org,
                              const std::vector<LiveRow>& live, Date now);

  bool operator==(const AccountUsage&) const = default;
};

}  // namespace nimbrel
