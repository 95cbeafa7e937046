/*
 * Picks out the command-line processes that the desktop app hosts and reads which chat and account
 * each one serves. The claudePids function narrows the process table by name, list fetches
 * arguments and three environment variables for each candidate, and runner decides from the
 * executable path and the session variable. One result of claudePids can feed both this list and
 * the one in ClaudeProcesses, so that both describe the same moment.
 */
#include "NimbrelCore/Desktop/Runners.hpp"

#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kRunnerFolder = "/claude-code/";
constexpr std::string_view kRunnerProgram = "/claude";

bool startsWithClaude(std::string_view name) {
  constexpr std::string_view prefix = "claude";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = name[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// Keeps "not set" apart from "set but empty", and cleans the value so that it is valid UTF-8.
std::optional<std::string> variable(const ProcessArguments& process, const char* name) {
  auto found = process.environment.find(name);
  if (found == process.environment.end()) return std::nullopt;
  return unicode::sanitizeUtf8(found->second);
}

}  // namespace

std::optional<std::string> Runner::identity() const {
  // Half a pair would not identify an account, so one missing part gives nothing.
  if (!accountUuid || !orgUuid) return std::nullopt;
  return *accountUuid + "/" + *orgUuid;
}

namespace Runners {

std::optional<Runner> runner(pid_t pid, const ProcessArguments& process) {
  if (process.arguments.empty()) return std::nullopt;
  const std::string& executable = process.arguments.front();
  // Splits the path at the first match: "/u/data/claude-code/1.2/claude" gives the data folder
  // "/u/data" and leaves "1.2/claude" to be checked.
  const size_t folder = executable.find(kRunnerFolder);
  if (folder == std::string::npos) return std::nullopt;
  // At least a version folder between "claude-code" and the program.
  const std::string_view inside =
      std::string_view(executable).substr(folder + kRunnerFolder.size());
  // "claude-code/claude" fails the first test because no slash remains before the program;
  // "claude-code//claude" fails the second because nothing stands before that slash.
  if (!inside.ends_with(kRunnerProgram) || inside.size() <= kRunnerProgram.size()) {
    return std::nullopt;
  }
  Runner result;
  result.pid = static_cast<std::int32_t>(pid);
  result.dataDir = executable.substr(0, folder);
  result.sessionId = variable(process, sessionVariable).value_or("");
  // A missing and an empty session variable end the same way: without a chat the process is not a
  // runner. The account and organisation may be absent.
  if (result.sessionId.empty()) return std::nullopt;
  result.accountUuid = variable(process, accountVariable);
  result.orgUuid = variable(process, organizationVariable);
  return result;
}

std::vector<pid_t> claudePids() {
  std::vector<pid_t> pids;
  for (const auto& listing : ownProcesses()) {
    // This is a wide first filter that lets through the app itself as well as its runners; the
    // callers do the exact check.
    if (startsWithClaude(listing.name)) pids.push_back(listing.record.pid);
  }
  return pids;
}

std::vector<Runner> list() {
  return list(claudePids());
}

std::vector<Runner> list(const std::vector<pid_t>& claudeProcesses) {
  static const std::vector<std::string> wanted = {sessionVariable, accountVariable,
                                                  organizationVariable};
  std::vector<Runner> result;
  for (pid_t pid : claudeProcesses) {
    auto process = processArguments(pid, wanted);
    if (!process) continue;
    if (auto found = runner(pid, *process)) result.push_back(std::move(*found));
  }
  return result;
}

}  // namespace Runners
}  // namespace nimbrel

// Mixes the same five fields that the defaulted equality compares, so equal runners get equal
// hashes. A field left out of equality must not be added here.
size_t std::hash<nimbrel::Runner>::operator()(const nimbrel::Runner& runner) const noexcept {
  size_t seed = std::hash<std::int32_t>{}(runner.pid);
  // The shifts of the running seed make the order of the fields count, so swapping two values
  // normally changes the hash.
  auto mix = [&seed](size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<std::string>{}(runner.dataDir));
  mix(std::hash<std::string>{}(runner.sessionId));
  mix(std::hash<std::optional<std::string>>{}(runner.accountUuid));
  mix(std::hash<std::optional<std::string>>{}(runner.orgUuid));
  return seed;
}
