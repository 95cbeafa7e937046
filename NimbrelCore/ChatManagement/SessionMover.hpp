#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"

namespace nimbrel::SessionMover {

// What a finished move leaves: its backup folder and, when the chat's scratch workspace went
// along, the chat's new working folder.
struct Outcome {
  std::filesystem::path backupDir;
  std::optional<std::string> newCwd;
};
using MoveResult = std::variant<Outcome, MoveError>;

// The record keys that belong to the old account; a move drops them.
inline constexpr const char* accountKeys[] = {"remoteMcpServersConfig", "sessionPermissionUpdates",
                                              "alwaysAllowedReasons", "toolSurfaceSnapshot"};

// Moves one desktop chat record (with its scratch workspace and transcripts when it works in
// one) from one location to another. Everything it changes is backed up first, and its plan
// (plan.json, `MovePlan`) is written into the backup before the first change; a failure after
// that takes back every change that was made and names the backup. `moveId` names the queued
// move in the plan.
MoveResult execute(const std::string& sessionId, const ChatLocation& from, const ChatLocation& to,
                   const std::vector<Profile>& profiles, const MoverRoots& roots, Date now,
                   const MoveFileOps& ops = MoveFileOps::real(), const std::string& moveId = {});

// The steps that move the chat's scratch workspace and its transcript folders, and the new
// working folder; nothing when the chat does not work in a scratch workspace of the source
// location. Decided from the disk as it stands; changes nothing.
struct ScratchPlan {
  std::vector<MoveStep> steps;
  std::optional<std::string> newCwd;
  std::optional<MoveError> error;
};
ScratchPlan planScratch(const std::string& cwd, const ChatLocation& from, const Profile& src,
                        const Profile& dst, const ChatLocation& to, const MoverRoots& roots,
                        const std::filesystem::path& backup);

// Claude Code's transcript folder name for a working folder: every character that is not an
// ASCII letter or digit becomes "-".
std::string projectKey(std::string_view path);
// The latest modification time of the folder's ".jsonl" files; the distant past for none.
Date latestWrite(const std::filesystem::path& folder);
// Writes a new file 0600 through a hard link, never replacing one that exists.
std::optional<MoveError> writeExclusive(std::string_view bytes, const std::filesystem::path& target,
                                        const MoveFileOps& ops);

// Creates the dated backup folder `name` under `backups` (0700), adding "-2", "-3"... when the
// name is taken; nothing, with the failure's text, when it cannot be made.
std::optional<std::filesystem::path> makeBackupFolder(const std::filesystem::path& backups,
                                                      const std::string& name,
                                                      const MoveFileOps& ops, std::string& failure);

// One path component of a location: not empty, no "/", not "." or "..".
bool isPlainComponent(std::string_view name);
// Desktop chat ids: "local_" and ASCII letters, digits and "-".
bool isChatId(std::string_view id);

}  // namespace nimbrel::SessionMover
