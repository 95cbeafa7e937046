#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

// The places a move's or a delete's plan may act on. A plan is read back from the disk, so a
// damaged or hand-edited one must not reach anything its operation doesn't name itself: each
// step's paths are checked against folders worked out anew from the queue entry, never taken
// from the plan. Paths are compared as written (no link is followed), so a path holding "..",
// "." or an empty component never matches.
namespace nimbrel::plan_places {

// A move touches the chat's record in the two chat folders and their archived lists, the chat's
// scratch workspace in the two scratch workspace parents, its transcript folders in the projects
// folder, and its own backup folder.
struct MovePlaces {
  std::string sessionId;
  std::filesystem::path sourceFolder;
  std::filesystem::path destinationFolder;
  std::filesystem::path sourceScratch;  // the folder holding the source's scratch workspaces
  std::filesystem::path destinationScratch;
  std::filesystem::path projects;
  std::filesystem::path backup;
};
std::optional<std::string> strayInMove(const MoveStep& step, const MovePlaces& places);

// A delete touches the chat's record, archived list and tombstone in its chat folder, the chat's
// own transcripts and their companion folders, and its own backup folder.
struct DeletePlaces {
  std::string sessionId;
  std::vector<std::string> transcriptIds;  // the chat's Claude Code session ids
  std::filesystem::path folder;
  std::filesystem::path backup;
};
std::optional<std::string> strayInDelete(const MoveStep& step, const DeletePlaces& places);

// The chat's Claude Code session ids its record names ("cliSessionId", "priorCliSessionIds"),
// those of a session id's shape only.
std::vector<std::string> transcriptIds(const json::Node& record);
// Whether `path` is one of the chat's transcripts: "<folder>/projects/<project>/<id>.jsonl", an
// absolute path, for one of `ids`.
bool isOwnTranscript(const std::filesystem::path& path, const std::vector<std::string>& ids);

// A delete's backup keeps a tombstone that stood before it under this name.
inline constexpr const char* kEarlierTombstone = "earlier-tombstone";

}  // namespace nimbrel::plan_places
