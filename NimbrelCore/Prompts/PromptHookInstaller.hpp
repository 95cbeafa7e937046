#pragma once

#include <filesystem>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "Platform/Expected.hpp"

// The PermissionRequest hook that runs `nimbrel prompt-hook` from Claude Code's settings.json.
namespace nimbrel::PromptHookInstaller {

// '<cli>' prompt-hook --socket '<socket>' --wait 14400
std::string command(const std::string& cli, const std::string& socket);
// The "PermissionRequest" list holds an entry with a hook of ours.
bool isInstalled(const std::filesystem::path& settings);
// Exactly one hook of ours, with this command and a time-out of 14430.
bool isCurrent(const std::filesystem::path& settings, const std::string& command);
// Puts our entry last in the list, replacing older ones; rewrites (with a backup) every time.
Status install(const std::filesystem::path& settings, const std::string& command, Date now);
// Takes every hook of ours out; does nothing when none is there.
Status remove(const std::filesystem::path& settings, Date now);

}  // namespace nimbrel::PromptHookInstaller
