#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Transcripts/TranscriptJson.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"

namespace nimbrel {

struct LineMembers;

// Follows the work running in one chat (tool calls, subagents, background shells and monitors)
// from its transcript lines, fed one at a time in file order. A plain value: copy it freely.
// It reads the clock only for a line without a usable timestamp.
struct WorkTracker {
  std::map<std::string, RunningTool> tools;        // tool-use id -> call without a result yet
  std::vector<AgentRun> agents;                    // in the order started
  std::map<std::string, std::string> agentIds;     // subagent id -> tool-use id of its AgentRun
  std::vector<BackgroundShell> shells;             // in the order added
  std::map<std::string, Date> expires;             // shell id -> when a running monitor is gone
  std::map<std::string, std::string> shellLabels;  // tool-use id -> label of a pending shell
  std::map<std::string, std::string> stops;        // tool-use id -> task id it stops
  std::map<std::string, double> monitorTimeouts;   // tool-use id -> seconds (0: persistent)

  // One parsed transcript line: a user or assistant line, or a work attachment.
  void consume(const simdjson::dom::object& line);
  // The same from the line's members found already and the date its timestamp gave (nothing
  // when it gave none).
  void consume(const LineMembers& line, std::optional<Date> at);
  // A tool result; `info` is the line's "toolUseResult" object, or null when there is none
  // (a line too long to parse gives only the id, the error flag and the time).
  void result(const std::string& id, bool isError, const simdjson::dom::object* info, Date at);
  // What the state shows at `now`, leaving out what has aged out. Changes nothing.
  LiveWork live(Date now) const;
  // When the earliest background agent that live(now) shows as running started; nothing
  // without one. Copies nothing.
  std::optional<Date> earliestBackgroundAgent(Date now) const;

  // Subagent progress (from the subagent feeds). `agent` is a subagent id or a tool-use id.
  void step(const std::string& agent, std::string_view tool, const simdjson::dom::object& input,
            std::optional<std::int64_t> count);
  void tokens(const std::string& agent, std::int64_t count);
  void link(const std::string& agent, const std::string& toolUseId);
  // Tool-use ids of the running agents, in list order.
  std::vector<std::string> runningAgents() const;
  // The subagent id linked to a tool-use id.
  std::optional<std::string> agentId(const std::string& toolUseId) const;

  // The first non-empty line of the text, cut to n characters plus "…" when longer.
  static std::string clip(std::string_view text, std::size_t n);
  // One-line label of a tool call.
  static std::string label(std::string_view tool, const simdjson::dom::object& input);
  // Every value between <tag> and </tag>, in order, trimmed of spaces and tabs.
  static std::vector<std::string> tags(std::string_view tag, std::string_view text);
  // Whether a raw line that is neither user nor assistant can matter to a tracker.
  static bool isWorkAttachment(std::string_view rawLine);

  template <class V>
  void fields(V& v) {
    v("tools", tools, json::defaulted, json::lenient);
    v("agents", agents, json::defaulted, json::lenient);
    v("agentIds", agentIds, json::defaulted, json::lenient);
    v("shells", shells, json::defaulted, json::lenient);
    v("expires", expires, json::defaulted, json::lenient);
    v("shellLabels", shellLabels, json::defaulted, json::lenient);
    v("stops", stops, json::defaulted, json::lenient);
    v("monitorTimeouts", monitorTimeouts, json::defaulted, json::lenient);
  }
  bool operator==(const WorkTracker&) const = default;

 private:
  void use(const std::string& id, std::string_view name, const simdjson::dom::object& input,
           Date at);
  void userText(std::string_view text, Date at);
  void end(const std::vector<std::string>& ids, LiveWorkStatus status, Date at);
  void addShell(BackgroundShell shell);
  void notification(std::string_view text, Date at);
  void interrupted(Date at);
  void newTurn();
  AgentRun* agentFor(const std::string& key);
};
NIMBREL_JSON(WorkTracker)

}  // namespace nimbrel
