#pragma once

#include <vector>

#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

// The plan-usage history the desktop app keeps in each profile's data folder.
namespace nimbrel::UsageHistoryReader {

// The readings in "plan-usage-history.json", oldest first; empty when the file is missing or
// unusable. Unusable readings are skipped.
std::vector<UsageSample> read(const Profile& profile);

}  // namespace nimbrel::UsageHistoryReader
