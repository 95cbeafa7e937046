#pragma once

#include <filesystem>

// Read-only checks of the hooks this tool puts into Claude Code's settings.json, as
// `nimbrel terminal` reports them. Anything unreadable counts as not installed.
namespace nimbrel::cli::HookCheck {

// The file a settings path really names: symbolic links followed (at most 16), the links in
// its folder resolved, its own name kept.
std::filesystem::path realFile(const std::filesystem::path& settings);

// The "PermissionRequest" list under "hooks" holds an entry with the prompt hook.
bool promptHookInstalled(const std::filesystem::path& settings);

// Each of the seven lifecycle events under "hooks" carries exactly one hook-event hook.
bool activityHooksInstalled(const std::filesystem::path& settings);

}  // namespace nimbrel::cli::HookCheck
