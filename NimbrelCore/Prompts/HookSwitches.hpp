#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"

// The two hook switches of config.json, applied to every Claude Code configuration folder.
// An absent switch leaves settings.json untouched; true installs, false removes. Each switch
// calls its installer only when its hooks are not as they should be.
namespace nimbrel::HookSwitches {

struct Switches {
  std::optional<bool> answerTerminalPrompts;
  std::optional<bool> activityHooks;
  bool operator==(const Switches&) const = default;
};

struct Applied {
  // One per settings file that failed.
  std::vector<std::string> sentences;
  // A settings file kept changing while it was edited: worth applying again at the next poll.
  bool again = false;
};

// Applies both switches with the tool at `cli` and the prompt socket at `socket`. `programs` is
// the file that remembers every tool path an install wrote, so that their hooks stay ours; `cli`
// joins it before any hook with it is written. While it can't be read (it is then set aside, and
// stays so until a readable one is back or the copy set aside is removed) no hook is added or
// removed, and the one sentence says so.
Applied apply(const Switches& switches, const std::vector<CLIConfigDir>& dirs,
              const std::optional<std::string>& cli, const std::string& socket,
              const std::filesystem::path& programs, Date now);

// The tool paths whose hooks are ours: those `programs` remembers, and `cli` when given.
SettingsFile::Programs programsOf(const std::filesystem::path& programs,
                                  const std::optional<std::string>& cli);

// Appends each sentence as a JSON line to `log` (0600 from creation).
void log(const std::vector<std::string>& sentences, const std::filesystem::path& log, Date now);

}  // namespace nimbrel::HookSwitches
