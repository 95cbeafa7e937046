#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/Expected.hpp"

// Changes made directly to the desktop app's record of one chat: finding it, renaming,
// archiving and unarchiving, deleting it into a dated backup and putting it back, and retitling
// a Claude Code transcript. Stateless; no locks: when a profile's files may be touched is the
// caller's decision. Failures are `Error`s whose message is a lower-case clause (the chat edit
// error) that callers place inside their own sentences.
namespace nimbrel::ChatEditor {

// The chat folder: the profile's data folder, "claude-code-sessions/" and the folder text.
std::filesystem::path folder(const Profile& profile, const std::string& folderText);
// The record file of a chat in a chat folder: the id followed by ".json".
std::filesystem::path recordURL(const std::string& sessionId, const std::filesystem::path& folder);
// The record as a JSON object; nothing when it cannot be read, is not JSON or not an object.
std::optional<json::Value> record(const std::string& sessionId,
                                  const std::filesystem::path& folder);

// Two plain names joined by "/": account folder and organisation folder.
bool validFolder(std::string_view folderText);

struct Location {
  Profile profile;
  std::string folder;  // account folder, "/", organisation folder
};
// The first desktop profile, in the given order, whose account and organisation folders (name
// order, dot names skipped) hold the chat's record. Nothing for an invalid id, untouched disk.
std::optional<Location> locate(const std::string& sessionId, const std::vector<Profile>& profiles);

// The record for a change: "invalid chat id", "the chat's record isn't on the Mac any more" or
// "the chat's record is unreadable".
Expected<json::Value> load(const std::string& sessionId, const std::filesystem::path& folder);

// Sets the cleaned title and "titleSource" "user"; every other key stays.
Status rename(const std::string& sessionId, const std::filesystem::path& folder,
              const std::string& title, const MoveFileOps& ops = MoveFileOps::real());
// Sets "isArchived" and keeps the folder's archived list in step. When the list cannot be
// written, the record gets its old bytes back: a failed change changes nothing.
Status setArchived(bool archived, const std::string& sessionId, const std::filesystem::path& folder,
                   const MoveFileOps& ops = MoveFileOps::real());

// The manifest of a deleted chat's backup folder (delete.json).
struct DeleteManifest {
  std::string sessionId;
  std::string folder;  // absolute path of the chat folder
  std::string title;
  Date at;
  bool wasArchived = false;
  std::map<std::string, std::string> moved;  // former path -> path inside the backup folder

  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("folder", folder);
    v("title", title);
    v("at", at);
    v("wasArchived", wasArchived);
    v("moved", moved);
  }
  bool operator==(const DeleteManifest&) const = default;
};
NIMBREL_JSON(DeleteManifest)

// Moves the record, the transcripts and their companion folders into a new dated backup folder
// under `backups`, takes the chat off the archived list and leaves a tombstone. Every change is
// written down first as the delete's plan (plan.json, `MovePlan`, named `planId`) in the backup,
// so a delete killed midway is settled by the next run; any failure puts everything back. Only
// the chat's own transcripts (`plan_places::isOwnTranscript`) may be given: any other path
// refuses the delete before anything changes. Returns the backup folder.
Expected<std::filesystem::path> deleteChat(const std::string& sessionId,
                                           const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& transcripts,
                                           const std::filesystem::path& backups, Date now,
                                           const MoveFileOps& ops = MoveFileOps::real(),
                                           const std::string& planId = {});
// Moves everything of a deleted chat back; returns its id. The backup folder stays.
Expected<std::string> restore(const std::filesystem::path& backup,
                              const MoveFileOps& ops = MoveFileOps::real());
// The README.txt of a backup folder.
std::string restoreNote(const DeleteManifest& manifest);
// The tombstone's name: "deleted_" and the id without "local_".
std::string tombstoneName(const std::string& sessionId);

// Renames a terminal chat by appending a custom-title and an agent-name record to its
// transcript, on a line of their own.
Status renameTranscript(const std::filesystem::path& transcript, const std::string& sessionId,
                        const std::string& title);
// The two title records, each followed by a line feed.
std::string titleRecords(const std::string& sessionId, const std::string& title);

}  // namespace nimbrel::ChatEditor
