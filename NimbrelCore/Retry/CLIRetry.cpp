/*
 * Starts a detached `claude` process that resumes a chat's session, after checking in turn the
 * session id, the stored token and the executable, each of which can end the attempt with its own
 * error. The executable comes from a chain of lookups that give an absolute path or nothing, the
 * next being tried only when the one before finds none. Token, binary, logs folder and time come
 * through Environment, so a caller can replace them.
 */
#include "NimbrelCore/Retry/CLIRetry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Base/SessionIds.hpp"
#include "NimbrelCore/Base/Shell.hpp"
#include "NimbrelCore/Base/TokenStore.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Clock.hpp"
#include "Platform/DetachedProcess.hpp"
#include "Platform/Env.hpp"
#include "Platform/Unicode.hpp"

extern char** environ;

namespace nimbrel::CLIRetry {
namespace {

constexpr double shellLookupSeconds = 10;
// The login shell's answer is one path; what a chatty profile prints beyond this isn't read.
constexpr std::size_t shellAnswerLimit = 4096;

// Needs an absolute path, since stat and access would resolve a relative one against the current
// folder. Symbolic links are followed, and the regular-file test is needed because folders usually
// carry the execute bit too.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Version names compared part by part, numbers as numbers: 2.1.10 after 2.1.9.
bool newerVersion(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // With leading zeros gone, the longer run of digits is the larger number, so no conversion
      // is made that could overflow. For 2.1.10 against 2.1.9 the runs are "10" and "9", and 2
      // digits beat 1.
      if (na.size() != nb.size()) return na.size() > nb.size();
      if (na != nb) return na > nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] > b[j];
      ++i;
      ++j;
    }
  }
  // One name is used up, so the one with text left is newer: 2.1.1 has 2 characters more than 2.1.
  // Equal names give false, which std::sort requires of its comparison.
  return a.size() - i > b.size() - j;
}

// $SHELL when it names an absolute path, else the user database's shell, else /bin/sh.
std::string loginShell() {
  if (auto shell = environmentValue("SHELL"); shell && shell->starts_with('/')) return *shell;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell) {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

}  // namespace

// The token, binary and time are looked up when called, the logs folder once here. The default
// argument of send builds a new Environment for each call that leaves it out.
Environment systemEnvironment() {
  Environment environment;
  environment.token = [](const std::string& profileId) {
    return TokenStore::shared().get(profileId);
  };
  environment.binary = [](const Profile& profile) { return binary(profile); };
  environment.logs = Paths::logs();
  environment.now = [] { return systemClock()->now(); };
  return environment;
}

std::optional<std::string> bundledBinary(const std::filesystem::path& dataDir) {
  std::error_code error;
  std::vector<std::string> versions;
  // The error_code forms don't throw: a missing folder gives no names, and a failure part way ends
  // the loop with the names read so far.
  for (std::filesystem::directory_iterator it(dataDir / "claude-code", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Entries that don't begin with a digit aren't taken for versions. The cast matters, as
    // isdigit is undefined for negative char values.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.front()))) {
      versions.push_back(name);
    }
  }
  std::sort(versions.begin(), versions.end(), newerVersion);
  // The newest folder may lack a runnable file, so older ones are tried in turn.
  for (const auto& version : versions) {
    const auto candidate = dataDir / "claude-code" / version / "claude";
    if (isExecutableFile(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> loginShellBinary() {
  auto found =
      Shell::run(loginShell(), {"-lc", "command -v claude"}, shellLookupSeconds, shellAnswerLimit);
  if (!found) return std::nullopt;
  std::string path = unicode::trimmed(found->out);
  // An alias or a shell function makes `command -v` print something other than a path, and profile
  // output ahead of the path fails this test too; `binary` then moves on to PATH.
  if (!isExecutableFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> pathBinary(std::string_view searchPath) {
  while (true) {
    const size_t colon = searchPath.find(':');
    const std::string_view folder = searchPath.substr(0, colon);
    // Only absolute folders: an empty or relative entry would name a file in whatever folder
    // this process happens to run in.
    if (folder.starts_with('/')) {
      const std::string candidate = std::string(folder) + "/claude";
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

std::optional<std::string> installedBinary(const std::filesystem::path& home) {
  if (home.empty() || !home.is_absolute()) return std::nullopt;
  for (const auto* relative : {".local/bin/claude", ".claude/local/claude"}) {
    const std::string candidate = (home / relative).string();
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> binary(const Profile& profile) {
  if (auto bundled = bundledBinary(profile.dataDir.filePath())) return bundled;
  if (auto shell = loginShellBinary()) return shell;
  if (auto onPath = pathBinary(environmentValue("PATH").value_or(""))) return onPath;
  return installedBinary(homeFolder());
}

std::string notFoundMessage(const Profile& profile) {
  return unicode::collapseWhitespace("claude CLI not found (looked in " +
                                     (profile.dataDir.filePath() / "claude-code").string() +
                                     ", the login shell, PATH, ~/.local/bin and ~/.claude/local)");
}

std::string missingTokenMessage(const Profile& profile) {
  return "No CLI token for " + profile.name + ". Run: nimbrel set-token " + profile.id;
}

// An absent or unknown mode yields no flags, so this adds nothing to the command line but the
// modes listed here.
std::vector<std::string> permissionArgs(const std::optional<std::string>& mode) {
  if (!mode) return {};
  if (*mode == "acceptEdits" || *mode == "plan" || *mode == "auto" || *mode == "default") {
    return {"--permission-mode", *mode};
  }
  if (*mode == "bypassPermissions") {
    return {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"};
  }
  return {};
}

std::vector<std::string> arguments(const std::string& cliSessionId, const std::string& message,
                                   const std::optional<std::string>& permissionMode,
                                   const std::vector<std::string>& extraArgs) {
  std::vector<std::string> result{"--resume", cliSessionId,      "-p",
                                  message,    "--output-format", "json"};
  // Extra arguments replace the permission flags rather than add to them: with mode "plan" and any
  // extra argument, "--permission-mode plan" is left out.
  const auto tail = extraArgs.empty() ? permissionArgs(permissionMode) : extraArgs;
  result.insert(result.end(), tail.begin(), tail.end());
  return result;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& environment,
                                          const std::string& token) {
  std::vector<std::string> result;
  for (const auto& entry : environment) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The prefix also drops an inherited CLAUDE_CODE_OAUTH_TOKEN, so the one appended below is the
    // only one in the list.
    if (name.starts_with("CLAUDE_CODE_") || name == "ANTHROPIC_API_KEY" || name == "CLAUDECODE") {
      continue;
    }
    result.push_back(entry);
  }
  result.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + token);
  return result;
}

// Dropping slashes and dots keeps the result a single file name inside the logs folder. Chat id
// "ab/c.1" at 1700000000.9 gives "abc1-1700000000.log", and a time that toInt64 can't convert is
// written as 0.
std::string logName(const std::string& chatId, double now) {
  std::string safe;
  for (unsigned char c : chatId) {
    if (std::isalnum(c) || c == '-' || c == '_') safe.push_back(static_cast<char>(c));
  }
  const double whole = std::trunc(now);
  return safe + "-" + std::to_string(toInt64(whole).value_or(0)) + ".log";
}

RetryResult send(const std::string& message, const SessionInfo& session, const Profile& profile,
                 const std::vector<std::string>& extraArgs, const Environment& environment) {
  // The id becomes an argument of `claude`: only a session id's own shape is passed on.
  if (!session.cliSessionId || !isSessionIdText(*session.cliSessionId)) {
    return RetryError{"Session has no CLI id", true, false};
  }
  // Checked before the binary, whose lookup may have to start a login shell.
  const auto token = environment.token(profile.id);
  if (!token) {
    return RetryError{missingTokenMessage(profile), true, false};
  }
  const auto executable = environment.binary(profile);
  if (!executable) return RetryError{notFoundMessage(profile), true, false};

  std::vector<std::string> ownEnvironment;
  for (char** entry = environ; entry && *entry; ++entry) ownEnvironment.emplace_back(*entry);
  DetachedLaunch launch;
  launch.executable = *executable;
  launch.arguments = {*executable};
  const auto rest =
      arguments(*session.cliSessionId, message, session.permissionMode.asOptional(), extraArgs);
  launch.arguments.insert(launch.arguments.end(), rest.begin(), rest.end());
  launch.environment = childEnvironment(ownEnvironment, *token);
  std::error_code error;
  // A folder that is gone or can't be checked leaves workingFolder unset, and the launch still
  // goes ahead.
  if (!session.cwd.empty() && std::filesystem::exists(session.cwd, error)) {
    launch.workingFolder = session.cwd;
  }

  const std::string name = logName(session.id, environment.now());
  const auto logFile = environment.logs / name;
  ::unlink(logFile.c_str());
  // With the old file removed, O_EXCL insists on creating a new one and O_NOFOLLOW won't open a
  // link in its place. Mode 0600 keeps the run's output to the user's own account.
  const int log =
      ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A failed open passes -1 on here and doesn't stop the launch.
  launch.outputFd = log;
  auto started = startDetached(launch);
  // This process's own descriptor is closed whether or not the launch worked, or each send would
  // leak one.
  if (log >= 0) ::close(log);
  if (!started) return RetryError{"Couldn't start claude: " + started.error().message};
  return RetryResult::success("pid " + std::to_string(*started) + ", log " + name);
}

}  // namespace nimbrel::CLIRetry
