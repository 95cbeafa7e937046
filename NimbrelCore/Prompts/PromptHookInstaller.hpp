#pragma once

#include <filesystem>
#include <string>

#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/Expected.hpp"

// The PermissionRequest hook that runs `nimbrel prompt-hook` from Claude Code's settings.json.
// A hook is ours when its command is exactly what `command` makes for one of the programs and
// some socket.
namespace nimbrel::PromptHookInstaller {

// '<cli>' prompt-hook --socket '<socket>' --wait 14400
std::string command(const std::string& cli, const std::string& socket);
// The "PermissionRequest" list holds an entry with a hook of ours.
bool isInstalled(const std::filesystem::path& settings, const SettingsFile::Programs& programs);
// Exactly one hook of ours, with this command and a time-out of 14430.
bool isCurrent(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs);
// Puts our entry last in the list, replacing older ones; rewrites (with a backup) every time the
// text changes.
Status install(const std::filesystem::path& settings, const std::string& command,
               const SettingsFile::Programs& programs, Date now);
// Takes every hook of ours out; does nothing when none is there.
Status remove(const std::filesystem::path& settings, const SettingsFile::Programs& programs,
              Date now);

}  // namespace nimbrel::PromptHookInstaller
