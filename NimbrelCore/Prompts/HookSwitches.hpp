#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"

// The two hook switches of config.json, applied to every Claude Code configuration folder.
// An absent switch leaves settings.json untouched; true installs, false removes.
namespace nimbrel::HookSwitches {

struct Switches {
  std::optional<bool> answerTerminalPrompts;
  std::optional<bool> activityHooks;
  bool operator==(const Switches&) const = default;
};

// Applies both switches with the tool at `cli` and the prompt socket at `socket`; one sentence
// per settings file that failed.
std::vector<std::string> apply(const Switches& switches, const std::vector<CLIConfigDir>& dirs,
                               const std::optional<std::string>& cli, const std::string& socket,
                               Date now);

// Appends each sentence as a JSON line to `log` (0600 from creation).
void log(const std::vector<std::string>& sentences, const std::filesystem::path& log, Date now);

}  // namespace nimbrel::HookSwitches
