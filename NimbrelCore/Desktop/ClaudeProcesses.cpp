/*
 * Recognises main app processes by their arguments and matches them to profiles. The list
 * functions fetch the arguments of each candidate process and let instance accept or reject it;
 * pid then searches such a list for the one that serves a profile. Nothing is cached, so a result
 * is only as fresh as the list passed in.
 */
#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"

#include <filesystem>

#include "NimbrelCore/Desktop/Runners.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel::ClaudeProcesses {
namespace {

constexpr std::string_view kProgramName = "Claude";
constexpr std::string_view kDataDirArgument = "--user-data-dir=";
constexpr std::string_view kHelperArgument = "--type=";

bool isAppProgram(std::string_view executable) {
  // Compares the last path component with case: "/x/Claude" matches, "/x/claude" does not. That
  // keeps out the lower-case runner program, which the process list from Runners also contains.
  const size_t slash = executable.rfind('/');
  return executable.substr(slash == std::string_view::npos ? 0 : slash + 1) == kProgramName;
}

// Resolves links in the part of the path that exists, and falls back to a purely textual clean-up
// on error. Trailing slashes are dropped so that "/a/b/" equals "/a/b"; a lone "/" stays.
std::string normalised(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
  if (error) result = path.lexically_normal();
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<Instance> instance(pid_t pid, const std::vector<std::string>& arguments) {
  if (arguments.empty() || !isAppProgram(arguments.front())) return std::nullopt;
  Instance result;
  result.pid = static_cast<std::int32_t>(pid);
  for (const auto& argument : arguments) {
    // A helper argument anywhere in the list rejects the process, even after a data folder was
    // found.
    if (argument.starts_with(kHelperArgument)) return std::nullopt;
    // The first data folder argument wins. One with nothing after the "=" still sets an empty
    // text, which is different from having no argument.
    if (!result.dataDir && argument.starts_with(kDataDirArgument)) {
      result.dataDir = argument.substr(kDataDirArgument.size());
    }
  }
  return result;
}

std::vector<Instance> list() {
  return list(Runners::claudePids());
}

std::vector<Instance> list(const std::vector<pid_t>& claudeProcesses) {
  std::vector<Instance> result;
  for (pid_t pid : claudeProcesses) {
    auto process = processArguments(pid);
    // A process whose arguments cannot be had, for example because it has ended since the list was
    // taken, is skipped.
    if (!process) continue;
    if (auto found = instance(pid, process->arguments)) result.push_back(std::move(*found));
  }
  return result;
}

std::optional<std::int32_t> pid(const Profile& profile, const std::vector<Instance>& instances) {
  if (profile.isTerminal()) return std::nullopt;
  // The default profile is matched by the absence of a data folder argument, not by comparing
  // paths.
  if (MacScope::raw(profile.id) == "default") {
    for (const auto& candidate : instances) {
      if (!candidate.dataDir) return candidate.pid;
    }
    return std::nullopt;
  }
  const std::string wanted = normalised(profile.dataDir.filePath());
  for (const auto& candidate : instances) {
    if (candidate.dataDir && normalised(*candidate.dataDir) == wanted) return candidate.pid;
  }
  return std::nullopt;
}

}  // namespace nimbrel::ClaudeProcesses
