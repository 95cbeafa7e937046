#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Prompts/OpenToolUse.hpp"
#include "NimbrelCore/Transcripts/Subagents.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// The tool use on which a chat waits, and the subagent whose transcript holds it (absent for
// the chat's own transcript).
struct WaitingTool {
  OpenToolUse tool;
  std::optional<Subagents::Meta> agent;

  bool operator==(const WaitingTool&) const = default;
};

// Finds the tool uses of a Claude Code chat that wait on the person and describes them as
// prompts. Keeps no state and caches nothing: every call reads the files again. Safe on any
// thread.
namespace PromptDetector {

// Only the end of a transcript is read; a line this long is searched, not parsed.
inline constexpr std::size_t tailBytes = 262144;

// The tool uses without a tool result, oldest first. `sidechain` is true for a subagent's own
// transcript, whose side-chain lines count. A line without a readable timestamp is taken as
// written at `now`. An unreadable file has none.
std::vector<OpenToolUse> openToolUses(const std::filesystem::path& transcript, bool sidechain,
                                      Date now);
std::vector<OpenToolUse> openToolUses(const std::filesystem::path& transcript, bool sidechain);
// The first open tool use of a chat's own transcript.
std::optional<OpenToolUse> openToolUse(const std::filesystem::path& transcript);

// Whether the tool use waits on the person rather than still running. `childStarts` are the
// start times of the chat process's direct children.
bool isWaiting(const OpenToolUse& tool, Date transcriptMtime, const std::vector<Date>& childStarts,
               Date now);

// Which of a chat's open tool uses (its own transcript, side chains left out) waits, looking
// into the running subagents that open "Agent" or "Task" calls started.
std::optional<WaitingTool> waiting(const std::vector<OpenToolUse>& openTools,
                                   const std::filesystem::path& transcript, Date transcriptMtime,
                                   const std::vector<Date>& childStarts, Date now);

// The prompt describing a tool use of a chat; no view-only flag, reason or agent.
PendingPrompt prompt(const SessionInfo& chat, const OpenToolUse& tool,
                     PendingPrompt::Source source);
PendingPrompt prompt(const SessionInfo& chat, const WaitingTool& tool,
                     PendingPrompt::Source source);

// True when the phone may only view the prompt, false when it may answer, nothing when not
// decided here.
std::optional<bool> viewOnly(const PendingPrompt& prompt, const SessionInfo& chat);
// Why a prompt whose `viewOnly` is set can only be viewed.
std::optional<std::string> viewOnlyReason(const PendingPrompt& prompt, const SessionInfo& chat);

// The prompt as the monitor shows a waiting tool use it found: source desktop, the subagent's
// label as agent, the view-only flag and reason, and no always-allow in a terminal chat.
PendingPrompt foundPrompt(const SessionInfo& chat, const WaitingTool& waiting);

}  // namespace PromptDetector
}  // namespace nimbrel
