#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/Processes.hpp"

// Running main processes of the Claude desktop app: a program named "Claude" that is not one
// of its helpers (which carry a "--type=" argument).
namespace nimbrel::ClaudeProcesses {

struct Instance {
  std::int32_t pid = 0;
  // The "--user-data-dir=" argument; absent when the app runs on its default data folder.
  std::optional<std::string> dataDir;

  bool operator==(const Instance&) const = default;
};

// The instances of the current user, in process-table order.
std::vector<Instance> list();
// The same among these processes (Runners::claudePids of one look at the process table).
std::vector<Instance> list(const std::vector<pid_t>& claudeProcesses);

// The instance a process with these arguments is; nothing for any other process.
std::optional<Instance> instance(pid_t pid, const std::vector<std::string>& arguments);

// The process id of the instance that serves `profile` (symbolic links resolved on both
// sides); nothing for a terminal profile or when none does.
std::optional<std::int32_t> pid(const Profile& profile, const std::vector<Instance>& instances);

}  // namespace nimbrel::ClaudeProcesses
