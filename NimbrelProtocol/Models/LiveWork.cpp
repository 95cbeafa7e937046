/*
 * Answers what still runs in a chat and puts it into short texts. Agents and shells stay listed
 * after they end, so the methods filter them by status, whereas each entry in the running tools
 * counts as active by being there.
 */
#include "NimbrelProtocol/Models/LiveWork.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view separator = " \u00b7 ";

template <class T>
std::vector<T> stillRunning(const std::vector<T>& items) {
  std::vector<T> result;
  std::copy_if(items.begin(), items.end(), std::back_inserter(result),
               [](const T& item) { return item.status == LiveWorkStatus::running; });
  return result;
}

template <class T>
std::size_t countRunning(const std::vector<T>& items) {
  return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const T& item) {
    return item.status == LiveWorkStatus::running;
  }));
}

// Zero would take the plural, but the callers leave out empty counts.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  return std::to_string(n) + " " + std::string(many);
}

}  // namespace

// A type "Explore" with the description "find tests" gives "Explore · find tests"; a missing,
// empty or general-purpose type adds nothing.
std::string AgentRun::title() const {
  if (type && !type->empty() && *type != "general-purpose") {
    return *type + std::string(separator) + description;
  }
  return description;
}

// Ended entries count here, so work can be neither empty nor active.
bool LiveWork::isEmpty() const {
  return running.empty() && agents.empty() && shells.empty();
}

std::vector<AgentRun> LiveWork::activeAgents() const {
  return stillRunning(agents);
}

std::vector<BackgroundShell> LiveWork::activeShells() const {
  return stillRunning(shells);
}

bool LiveWork::isActive() const {
  return !running.empty() || countRunning(agents) > 0 || countRunning(shells) > 0;
}

// Edits the filtered copies, so this object keeps its steps. Running tools are carried over whole,
// and nothing is returned when all three lists would be empty.
std::optional<LiveWork> LiveWork::brief() const {
  std::vector<AgentRun> briefAgents = activeAgents();
  for (auto& agent : briefAgents) {
    agent.step.reset();
    agent.steps = 0;
  }
  std::vector<BackgroundShell> briefShells = activeShells();
  if (running.empty() && briefAgents.empty() && briefShells.empty()) return std::nullopt;
  return LiveWork{running, std::move(briefAgents), std::move(briefShells)};
}

std::optional<std::string> LiveWork::agentsLine() const {
  const std::size_t n = countRunning(agents);
  if (n == 0) return std::nullopt;
  return counted(n, "agent running", "agents running");
}

// Two running agents, one running shell and a tool with the summary "Run tests" give "2 agents · 1
// shell · Run tests".
std::optional<std::string> LiveWork::line() const {
  std::vector<std::string> pieces;
  if (const std::size_t a = countRunning(agents); a >= 1)
    pieces.push_back(counted(a, "agent", "agents"));
  if (const std::size_t s = countRunning(shells); s >= 1)
    pieces.push_back(counted(s, "shell", "shells"));
  // Tools are kept oldest first, so the last one is the newest.
  if (!running.empty()) pieces.push_back(running.back().summary);
  if (pieces.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pieces, separator));
}

NIMBREL_JSON_DEFINE(RunningTool)
NIMBREL_JSON_DEFINE(AgentRun)
NIMBREL_JSON_DEFINE(BackgroundShell)
NIMBREL_JSON_DEFINE(LiveWork)

}  // namespace nimbrel
