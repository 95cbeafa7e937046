#include "nimbrel/RetryStats.hpp"

#include <cmath>

#include "NimbrelProtocol/Models/RetryLog.hpp"

namespace nimbrel::cli {

std::vector<ModeStats> retryStats(std::string_view logText) {
  const auto entries = readRetryLog(logText);
  std::vector<ModeStats> result;
  for (const RetryMode mode : allRetryModes) {
    ModeStats stats{mode};
    bool any = false;
    double latencySum = 0;
    std::int64_t latencyCount = 0;
    for (const auto& entry : entries) {
      if (entry.mode != mode) continue;
      any = true;
      if (entry.outcome == "sent") ++stats.sent;
      if (entry.outcome == "send_failed") ++stats.sendFailed;
      if (entry.outcome == "verified") ++stats.verified;
      if (entry.outcome == "relimited") ++stats.relimited;
      if (entry.outcome == "no_response") ++stats.noResponse;
      if (entry.latencySeconds && std::isfinite(*entry.latencySeconds)) {
        latencySum += *entry.latencySeconds;
        ++latencyCount;
      }
    }
    if (!any) continue;
    if (latencyCount > 0) stats.avgLatency = latencySum / static_cast<double>(latencyCount);
    result.push_back(stats);
  }
  return result;
}

}  // namespace nimbrel::cli
