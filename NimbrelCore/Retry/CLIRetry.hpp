#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

// Continues a chat without its window: a headless `claude` run on the chat's Claude Code
// session, under the token the user stored for the profile, left running with its output in a
// log file.
namespace nimbrel::CLIRetry {

struct Environment {
  std::function<std::optional<std::string>(const std::string& profileId)> token;
  std::function<std::optional<std::string>(const Profile&)> binary;
  std::filesystem::path logs;
  std::function<double()> now;
};

// The stored tokens, `binary`, the support folder's logs folder and the system clock.
Environment systemEnvironment();

// Starts the run and returns without waiting: "pid <pid>, log <file name>" or why not.
RetryResult send(const std::string& message, const SessionInfo& session, const Profile& profile,
                 const std::vector<std::string>& extraArgs,
                 const Environment& environment = systemEnvironment());

// The `claude` to run for the profile, the first executable file of: the desktop app's own
// copies under the profile's data folder (newest version first), what the user's login shell
// finds, this process's PATH, then Claude Code's own installs under the home folder
// (~/.local/bin/claude, ~/.claude/local/claude). Always an absolute path.
std::optional<std::string> binary(const Profile& profile);
// The desktop app's copies only, newest version first.
std::optional<std::string> bundledBinary(const std::filesystem::path& dataDir);
// The login shell's answer only ($SHELL, else the user database's shell).
std::optional<std::string> loginShellBinary();
// The first absolute folder of a PATH-style list that holds an executable `claude`.
std::optional<std::string> pathBinary(std::string_view searchPath);
// ~/.local/bin/claude, then ~/.claude/local/claude.
std::optional<std::string> installedBinary(const std::filesystem::path& home);
// The one-line failure when `binary` finds nothing, naming where it looked.
std::string notFoundMessage(const Profile& profile);
// The failure of a send for a profile that has no token stored.
std::string missingTokenMessage(const Profile& profile);

// The flags that reproduce a chat's permission mode.
std::vector<std::string> permissionArgs(const std::optional<std::string>& mode);

// The command line after the program: resume, prompt, output format, then the extra arguments
// or, when there are none, the permission flags.
std::vector<std::string> arguments(const std::string& cliSessionId, const std::string& message,
                                   const std::optional<std::string>& permissionMode,
                                   const std::vector<std::string>& extraArgs);

// `environment` ("NAME=value" entries) without Claude Code's and the API key's variables, with
// the token as CLAUDE_CODE_OAUTH_TOKEN.
std::vector<std::string> childEnvironment(const std::vector<std::string>& environment,
                                          const std::string& token);

// The log file's name: the chat id's letters, digits, "-" and "_", "-", whole seconds, ".log".
std::string logName(const std::string& chatId, double now);

}  // namespace nimbrel::CLIRetry
