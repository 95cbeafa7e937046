#include "NimbrelCore/Prompts/HeadlessRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Retry/CLIRetry.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ProcessSignal.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

struct HeadlessRunner::Shared {
  struct Run {
    pid_t pid = 0;  // 0 while the run is being started
    std::optional<ProcessIdentity> identity;
  };
  mutable std::mutex lock;
  std::map<std::string, Run> running;
  std::function<void(const std::string&, std::int32_t)> onExit;
};

namespace {

RetryError permanentError(std::string message, bool blocked = false) {
  return RetryError{std::move(message), true, blocked};
}

std::string noTokenMessage(const Profile& profile) {
  return "No CLI token for " + profile.name + ". On the Mac run: nimbrel set-token " + profile.id;
}

std::vector<std::string> mcpArguments(const std::optional<std::vector<std::string>>& tool) {
  if (!tool || tool->empty()) return {};
  json::Node args = json::Node::array();
  for (std::size_t i = 1; i < tool->size(); ++i) args.push_back((*tool)[i]);
  const json::Node config = {
      {"mcpServers", {{"nimbrel", {{"args", std::move(args)}, {"command", tool->front()}}}}}};
  auto text = json::write(config, json::Style::outside());
  if (!text) return {};
  return {"--mcp-config", *text, "--permission-prompt-tool",
          std::string(HeadlessRunner::promptToolName)};
}

bool isAbsoluteFolder(const std::string& path) {
  return !path.empty() && fs::path(path).is_absolute();
}

std::int32_t exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

// Reaps the child and reports its end, as long as the runner is still there.
void watchExit(std::weak_ptr<HeadlessRunner::Shared> weak, std::string sid, pid_t pid) {
  std::thread([weak = std::move(weak), sid = std::move(sid), pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto shared = weak.lock();
    if (!shared) return;
    std::function<void(const std::string&, std::int32_t)> onExit;
    {
      std::lock_guard guard(shared->lock);
      auto found = shared->running.find(sid);
      if (found != shared->running.end() && found->second.pid == pid) shared->running.erase(found);
      onExit = shared->onExit;
    }
    if (onExit) onExit(sid, exitStatusOf(status));
  }).detach();
}

}  // namespace

HeadlessRunner::HeadlessRunner(Binary binary, Token token, PromptTool promptTool, fs::path logs)
    : binary_(std::move(binary)),
      token_(std::move(token)),
      promptTool_(std::move(promptTool)),
      logs_(std::move(logs)),
      shared_(std::make_shared<Shared>()) {}

HeadlessRunner::~HeadlessRunner() = default;

void HeadlessRunner::setOnExit(std::function<void(const std::string&, std::int32_t)> onExit) {
  std::lock_guard guard(shared_->lock);
  shared_->onExit = std::move(onExit);
}

std::vector<std::string> HeadlessRunner::arguments(
    const std::string& cli, const std::string& text,
    const std::optional<std::string>& permissionMode,
    const std::optional<std::vector<std::string>>& tool) {
  std::vector<std::string> args{"--resume", cli, "-p", "--output-format", "json"};
  for (auto& arg : CLIRetry::permissionArgs(permissionMode)) args.push_back(std::move(arg));
  if (permissionMode != "bypassPermissions") {
    for (auto& arg : mcpArguments(tool)) args.push_back(std::move(arg));
  }
  args.push_back("--");
  args.push_back(text);
  return args;
}

std::vector<std::string> HeadlessRunner::newChatArguments(
    const std::string& prompt, const std::string& sid,
    const std::optional<std::vector<std::string>>& tool, const std::vector<std::string>& addDirs) {
  std::vector<std::string> args{"-p", "--session-id", sid, "--output-format", "json"};
  for (auto& arg : mcpArguments(tool)) args.push_back(std::move(arg));
  if (!addDirs.empty()) {
    args.push_back("--add-dir");
    args.insert(args.end(), addDirs.begin(), addDirs.end());
  }
  args.push_back("--");
  args.push_back(prompt);
  return args;
}

HeadlessRunner::Environment HeadlessRunner::environment(const Environment& base,
                                                        const std::optional<Profile>& terminal,
                                                        const std::optional<std::string>& token,
                                                        const fs::path& home) {
  Environment env;
  for (const auto& [name, value] : base) {
    if (name.starts_with("CLAUDE_CODE_") || name == "ANTHROPIC_API_KEY" || name == "CLAUDECODE") {
      continue;
    }
    env.emplace(name, value);
  }
  if (token) env["CLAUDE_CODE_OAUTH_TOKEN"] = *token;
  if (terminal && terminal->id != Profile::terminalId) {
    const fs::path folder = terminal->dataDir.filePath();
    std::error_code error;
    const fs::path standard = fs::weakly_canonical(folder, error).lexically_normal();
    const fs::path dotClaude = fs::weakly_canonical(home / ".claude", error).lexically_normal();
    auto trim = [](fs::path p) {
      std::string text = p.string();
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      return text;
    };
    if (trim(standard) == trim(dotClaude)) {
      env.erase("CLAUDE_CONFIG_DIR");
    } else {
      env["CLAUDE_CONFIG_DIR"] = trim(folder.lexically_normal());
    }
  }
  env[std::string(headlessEnv)] = "1";
  return env;
}

std::string HeadlessRunner::logName(const std::string& sid, std::int64_t seconds) {
  std::string kept;
  for (char c : sid) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') kept.push_back(c);
  }
  return "remote-" + kept + "-" + std::to_string(seconds) + ".log";
}

bool HeadlessRunner::reserve(const std::string& sid) {
  std::lock_guard guard(shared_->lock);
  auto found = shared_->running.find(sid);
  if (found != shared_->running.end()) {
    if (found->second.pid == 0) return false;
    if (found->second.identity && isStillRunning(*found->second.identity)) return false;
    if (!found->second.identity && ::kill(found->second.pid, 0) == 0) return false;
  }
  shared_->running[sid] = Shared::Run{};
  return true;
}

void HeadlessRunner::release(const std::string& sid) {
  std::lock_guard guard(shared_->lock);
  auto found = shared_->running.find(sid);
  if (found != shared_->running.end() && found->second.pid == 0) shared_->running.erase(found);
}

HeadlessRunner::Result<pid_t> HeadlessRunner::reply(const std::string& text,
                                                    const SessionInfo& session,
                                                    const Profile& profile,
                                                    SessionStatus::Activity activity) {
  if (activity == SessionStatus::Activity::working) {
    return permanentError(std::string(busyMessage));
  }
  if (!reserve(session.id)) return permanentError(std::string(busyMessage));
  auto fail = [&](RetryError error) -> Result<pid_t> {
    release(session.id);
    return error;
  };
  if (!session.cliSessionId) return fail(permanentError("This chat has no CLI session yet"));
  const bool terminalChat = session.isTerminalChat();
  if (terminalChat && (!profile.isTerminal() || profile.id != session.profileId)) {
    return fail(permanentError("This terminal chat's CLI config dir wasn't found"));
  }
  const auto token = token_(profile.id);
  if (!token && !terminalChat) return fail(permanentError(noTokenMessage(profile), true));
  const auto executable = binary_(profile);
  if (!executable) return fail(permanentError(CLIRetry::notFoundMessage(profile)));
  const auto args = arguments(*session.cliSessionId, text, session.permissionMode.asOptional(),
                              promptTool_(session.id));
  const auto env = environment(CLIConfigDir::processEnvironment(),
                               terminalChat ? std::optional<Profile>(profile) : std::nullopt, token,
                               Paths::home());
  auto launched = launch(*executable, args, session.cwd, env, session.id);
  if (std::holds_alternative<RetryError>(launched)) release(session.id);
  return launched;
}

HeadlessRunner::Result<std::string> HeadlessRunner::start(const std::string& prompt,
                                                          const std::string& cwd,
                                                          const Profile& profile,
                                                          const std::vector<std::string>& addDirs) {
  std::error_code error;
  if (!isAbsoluteFolder(cwd) || !fs::exists(cwd, error)) {
    return permanentError("No such folder on the Mac: " + cwd);
  }
  for (const auto& dir : addDirs) {
    if (!isAbsoluteFolder(dir)) return permanentError("No such folder on the Mac: " + dir);
  }
  const auto token = token_(profile.id);
  if (!token && !profile.isTerminal()) return permanentError(noTokenMessage(profile), true);
  const auto executable = binary_(profile);
  if (!executable) return permanentError(CLIRetry::notFoundMessage(profile));
  const std::string sid = unicode::lowercased(randomUuidOrAbort());
  if (!reserve(sid)) return permanentError(std::string(busyMessage));
  const auto args = newChatArguments(prompt, sid, promptTool_(sid), addDirs);
  const auto env = environment(
      CLIConfigDir::processEnvironment(),
      profile.isTerminal() ? std::optional<Profile>(profile) : std::nullopt, token, Paths::home());
  auto launched = launch(*executable, args, cwd, env, sid);
  if (auto* failed = std::get_if<RetryError>(&launched)) {
    release(sid);
    return *failed;
  }
  return sid;
}

HeadlessRunner::Result<pid_t> HeadlessRunner::launch(const std::string& executable,
                                                     const std::vector<std::string>& args,
                                                     const std::string& cwd, const Environment& env,
                                                     const std::string& sid) {
  const fs::path logs = logs_.empty() ? Paths::logs() : logs_;
  const auto now = static_cast<std::int64_t>(systemClock()->now());
  const fs::path log = logs / logName(sid, now);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (logFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  }
  std::error_code error;
  if (isAbsoluteFolder(cwd) && fs::exists(cwd, error)) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  std::vector<std::string> argText{executable};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int failed =
      ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (logFd >= 0) ::close(logFd);
  if (failed != 0)
    return RetryError{"Couldn't start claude: " + std::string(std::strerror(failed))};
  {
    std::lock_guard guard(shared_->lock);
    shared_->running[sid] = Shared::Run{pid, identifyProcess(pid)};
  }
  watchExit(shared_, sid, pid);
  return pid;
}

bool HeadlessRunner::stop(const std::string& sessionId) {
  std::optional<ProcessIdentity> identity;
  {
    std::lock_guard guard(shared_->lock);
    auto found = shared_->running.find(sessionId);
    if (found == shared_->running.end() || found->second.pid == 0) return false;
    identity = found->second.identity;
  }
  if (!identity || !isStillRunning(*identity)) return false;
  if (signalProcess(*identity, SIGINT) != SignalOutcome::sent) return false;
  std::thread([identity = *identity] {
    std::this_thread::sleep_for(std::chrono::duration<double>(terminateAfterSeconds));
    if (isStillRunning(identity)) (void)signalProcess(identity, SIGTERM);
  }).detach();
  return true;
}

bool HeadlessRunner::isRunning(const std::string& sessionId) const {
  std::lock_guard guard(shared_->lock);
  auto found = shared_->running.find(sessionId);
  if (found == shared_->running.end() || found->second.pid == 0) return false;
  return found->second.identity && isStillRunning(*found->second.identity);
}

}  // namespace nimbrel
