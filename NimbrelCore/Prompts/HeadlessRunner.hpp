#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"

namespace nimbrel {

// Runs `claude` without a terminal for replies and new chats sent from the phone, with the
// permission-prompt tool offered as an MCP server. At most one run per chat id is tracked; one
// mutex guards the runs. Text from the phone always goes last, after "--".
class HeadlessRunner {
 public:
  using Binary = std::function<std::optional<std::string>(const Profile&)>;
  using Token = std::function<std::optional<std::string>(const std::string& profileId)>;
  using PromptTool =
      std::function<std::optional<std::vector<std::string>>(const std::string& chatId)>;
  using Environment = std::map<std::string, std::string>;
  template <class T>
  using Result = std::variant<T, RetryError>;

  static constexpr std::string_view promptToolName = "mcp__nimbrel__approve";
  static constexpr std::string_view busyMessage =
      "Claude is still working on this chat. Stop it first, or wait.";
  static constexpr std::string_view headlessEnv = "NIMBREL_HEADLESS";
  // How long a stopped run has after SIGINT before it gets SIGTERM.
  static constexpr double terminateAfterSeconds = 5;

  HeadlessRunner(Binary binary, Token token, PromptTool promptTool,
                 std::filesystem::path logs = {});
  ~HeadlessRunner();
  HeadlessRunner(const HeadlessRunner&) = delete;
  HeadlessRunner& operator=(const HeadlessRunner&) = delete;

  // Continues the chat with the reply; the child's pid.
  Result<pid_t> reply(const std::string& text, const SessionInfo& session, const Profile& profile,
                      SessionStatus::Activity activity);
  // Starts a new chat; its session id.
  Result<std::string> start(const std::string& prompt, const std::string& cwd,
                            const Profile& profile, const std::vector<std::string>& addDirs);
  // Interrupts the chat's run, terminating it a little later if it is still there.
  bool stop(const std::string& sessionId);
  bool isRunning(const std::string& sessionId) const;
  // Called once per run when it ends, with the chat id and its exit code (or signal number).
  void setOnExit(std::function<void(const std::string&, std::int32_t)> onExit);

  static std::vector<std::string> arguments(const std::string& cli, const std::string& text,
                                            const std::optional<std::string>& permissionMode,
                                            const std::optional<std::vector<std::string>>& tool);
  static std::vector<std::string> newChatArguments(
      const std::string& prompt, const std::string& sid,
      const std::optional<std::vector<std::string>>& tool, const std::vector<std::string>& addDirs);
  static Environment environment(const Environment& base, const std::optional<Profile>& terminal,
                                 const std::optional<std::string>& token,
                                 const std::filesystem::path& home);
  // The log file's name for a run: only letters, digits, "-" and "_" of the chat id are kept.
  static std::string logName(const std::string& sid, std::int64_t seconds);

  struct Shared;

 private:
  Result<pid_t> launch(const std::string& executable, const std::vector<std::string>& args,
                       const std::string& cwd, const Environment& env, const std::string& sid);
  // Takes the chat id for a run about to start; false when a run holds it.
  bool reserve(const std::string& sid);
  void release(const std::string& sid);

  Binary binary_;
  Token token_;
  PromptTool promptTool_;
  std::filesystem::path logs_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nimbrel
