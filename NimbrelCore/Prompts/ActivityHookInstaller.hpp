#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/Expected.hpp"

// The seven lifecycle hooks that run `nimbrel hook-event` from Claude Code's settings.json. A
// hook is ours when its command is exactly what `command` makes for one of the programs.
namespace nimbrel::ActivityHookInstaller {

inline constexpr int timeout = 5;

// '<cli>' hook-event
std::string command(const std::string& cli);
// Every event carries exactly one hook of ours (with this command, when given).
bool isInstalled(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
                 const std::optional<std::string>& command = std::nullopt);
// Puts the seven entries in; writes nothing when they are current.
Status install(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs, Date now);
// Takes every hook of ours out of the seven events; writes nothing when there is none.
Status remove(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
              Date now);
// Installs (on) or removes the hooks in every directory's settings.json, each real file once;
// one sentence per failure. `programs` holds `cli` when it is given.
std::vector<std::string> sync(bool on, const std::optional<std::string>& cli,
                              const SettingsFile::Programs& programs,
                              const std::vector<CLIConfigDir>& dirs, Date now);

}  // namespace nimbrel::ActivityHookInstaller
