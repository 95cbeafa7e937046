#pragma once

#include <optional>
#include <string_view>

#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"
#include "NimbrelCore/PlanUsage/UsageReading.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"

// Claude Code's status-line usage cache: live percents that need no login and no network.
// Only read; never changed or removed.
namespace nimbrel::StatuslineCache {

inline constexpr std::string_view fileName = ".usage-cache.json";
// Older than this (seconds) is stale.
inline constexpr double maxAge = 604800;

// The file's bytes and its modification time; fails with badPayload.
UsageResult<UsageReading> parse(std::string_view bytes, std::optional<Date> modified);
// The cache of one configuration directory; noFile, badPayload or stale when there is none.
UsageResult<UsageReading> read(const CLIConfigDir& dir, Date now);

}  // namespace nimbrel::StatuslineCache
