#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// Where an agent run or a background shell stands (LiveWork::Status).
enum class LiveWorkStatus { running, done, failed, stopped };

// One tool call that has started and whose result has not arrived.
struct RunningTool {
  std::string id;  // the call's tool-use id
  std::string name;
  std::string summary;
  Date startedAt;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("summary", summary);
    v("startedAt", startedAt);
  }
  bool operator==(const RunningTool&) const = default;
};
NIMBREL_JSON(RunningTool)

// One subagent run launched from the chat.
struct AgentRun {
  std::string id;  // the tool-use id of the launching call
  std::string description;
  std::optional<std::string> type;
  LiveWorkStatus status = LiveWorkStatus::running;
  bool background = false;
  std::optional<std::string> step;  // the latest tool call of the subagent
  std::int64_t steps = 0;
  Date startedAt;
  std::optional<Date> endedAt;
  std::optional<std::string> agentId;
  std::optional<std::int64_t> tokens;

  // The type, " · " and the description for a named type; the description alone otherwise.
  std::string title() const;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("description", description);
    v("type", type);
    v("status", status);
    v("background", background);
    v("step", step);
    v("steps", steps);
    v("startedAt", startedAt);
    v("endedAt", endedAt);
    v("agentId", agentId);
    v("tokens", tokens);
  }
  bool operator==(const AgentRun&) const = default;
};
NIMBREL_JSON(AgentRun)

// One background shell or monitor started from the chat.
struct BackgroundShell {
  enum class Kind { shell, monitor };

  std::string id;
  Kind kind = Kind::shell;
  std::string summary;
  LiveWorkStatus status = LiveWorkStatus::running;
  Date startedAt;
  std::optional<Date> endedAt;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("kind", kind);
    v("summary", summary);
    v("status", status);
    v("startedAt", startedAt);
    v("endedAt", endedAt);
  }
  bool operator==(const BackgroundShell&) const = default;
};
NIMBREL_JSON(BackgroundShell)

// The work running in one chat at one moment.
struct LiveWork {
  using Status = LiveWorkStatus;

  std::vector<RunningTool> running;  // oldest first
  std::vector<AgentRun> agents;      // running or ended
  std::vector<BackgroundShell> shells;

  bool isEmpty() const;
  std::vector<AgentRun> activeAgents() const;
  std::vector<BackgroundShell> activeShells() const;
  bool isActive() const;
  // The trimmed form kept in the snapshot: only what still runs, agents without their step.
  std::optional<LiveWork> brief() const;
  // "1 agent running", "3 agents running"; nothing when no agent runs.
  std::optional<std::string> agentsLine() const;
  // Running agents, running shells and the newest running tool's summary, joined by " · ".
  std::optional<std::string> line() const;

  template <class V>
  void fields(V& v) {
    v("running", running, json::defaulted);
    v("agents", agents, json::defaulted);
    v("shells", shells, json::defaulted);
  }
  bool operator==(const LiveWork&) const = default;
};
NIMBREL_JSON(LiveWork)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LiveWorkStatus> {
  static constexpr std::pair<LiveWorkStatus, std::string_view> cases[] = {
      {LiveWorkStatus::running, "running"},
      {LiveWorkStatus::done, "done"},
      {LiveWorkStatus::failed, "failed"},
      {LiveWorkStatus::stopped, "stopped"},
  };
};
template <>
struct EnumStrings<BackgroundShell::Kind> {
  static constexpr std::pair<BackgroundShell::Kind, std::string_view> cases[] = {
      {BackgroundShell::Kind::shell, "shell"},
      {BackgroundShell::Kind::monitor, "monitor"},
  };
};
}  // namespace nimbrel::json
