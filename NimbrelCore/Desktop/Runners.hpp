#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Processes.hpp"

namespace nimbrel {

// A Claude Code process that the desktop app runs for one of its chats:
//   <dataDir>/claude-code/<version>/claude
// with the chat and the account it serves in its environment.
struct Runner {
  std::int32_t pid = 0;
  std::string dataDir;  // the desktop app's data folder it belongs to, raw path bytes
  std::string sessionId;
  std::optional<std::string> accountUuid;
  std::optional<std::string> orgUuid;

  // "<account>/<organisation>" when both are known.
  std::optional<std::string> identity() const;

  bool operator==(const Runner&) const = default;
};

namespace Runners {

// The only environment variables ever read from a runner.
inline constexpr const char* sessionVariable = "CLAUDE_CODE_HOST_SESSION_ID";
inline constexpr const char* accountVariable = "CLAUDE_CODE_ACCOUNT_UUID";
inline constexpr const char* organizationVariable = "CLAUDE_CODE_ORGANIZATION_UUID";

// The desktop-hosted runners of the current user, in process-table order.
std::vector<Runner> list();
// The same among these processes (claudePids of one look at the process table).
std::vector<Runner> list(const std::vector<pid_t>& claudeProcesses);

// The runner a process with these arguments and variables is; nothing for any other process.
std::optional<Runner> runner(pid_t pid, const ProcessArguments& process);

// Processes of the current user whose short name begins with "claude" (any case), in table
// order.
std::vector<pid_t> claudePids();

}  // namespace Runners
}  // namespace nimbrel

template <>
struct std::hash<nimbrel::Runner> {
  size_t operator()(const nimbrel::Runner& runner) const noexcept;
};
