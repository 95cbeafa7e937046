#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// Follows the transcripts of a chat's running subagents ("agent-<id>.jsonl" beside
// "agent-<id>.meta.json" in the chat's "subagents" folder) and adds their steps and tokens to
// the chat's work tracker. An in-memory value owned by one chat feed; never persisted.
struct SubagentFeeds {
  std::filesystem::path dir;                     // the subagents folder
  std::map<std::string, std::uint64_t> offsets;  // subagent id -> bytes consumed
  std::map<std::string, std::int64_t> counts;    // subagent id -> tool calls seen
  std::map<std::string, std::string> linked;     // subagent id -> tool-use id (meta files)
  Date listedAt = Date::distantPast();           // when `dir` was last listed

  // The feeds of a transcript: its path without the extension, then "subagents".
  static SubagentFeeds forTranscript(const std::filesystem::path& transcript);

  // Links unlinked running agents to their subagents (listing the folder at most every 2 s)
  // and reads the new complete lines of every running agent's transcript into `tracker`.
  // Touches no file while no agent runs.
  void poll(WorkTracker& tracker, Date now);

  // Subagent ids that can become part of a file name: letters, digits, "-" and "_".
  static bool isSubagentId(std::string_view id);

 private:
  void read(const std::string& subagentId, const std::string& toolUseId, WorkTracker& tracker);
};

}  // namespace nimbrel
