#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Models/RetryItem.hpp"

namespace nimbrel::cli {

// The retry log's counts of one retry mode.
struct ModeStats {
  RetryMode mode = RetryMode::ui;
  std::int64_t sent = 0;
  std::int64_t sendFailed = 0;
  std::int64_t verified = 0;
  std::int64_t relimited = 0;
  std::int64_t noResponse = 0;
  std::optional<double> avgLatency;  // seconds: the mean of the logged reply latencies

  bool operator==(const ModeStats&) const = default;
};

// One record per retry mode that has entries in the log text, in the order of the modes.
std::vector<ModeStats> retryStats(std::string_view logText);

}  // namespace nimbrel::cli
