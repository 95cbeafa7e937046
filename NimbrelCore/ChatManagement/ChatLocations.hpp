#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatLocation.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

namespace nimbrel {

// Why a move (or a strict read of an archived list) failed: a sentence for the person, whether
// something already stands at the destination, and the backup folder once one was made.
struct MoveError {
  std::string description;
  bool conflict = false;
  std::optional<std::string> backupDir;
};

// The two folders a move works in besides the profiles: Claude Code's per-project transcript
// folders and the folder that receives one dated backup per move.
struct MoverRoots {
  std::filesystem::path projects;
  std::filesystem::path backups;
  // Claude Code's projects folder and the support folder's "moves".
  static MoverRoots live();
};

// The places chats live in the desktop app's profiles, and the chats at one place. Listings
// read the file system afresh and never fail: what cannot be read is left out.
namespace SessionMover {

// The profile's folder of locations: its data folder followed by "claude-code-sessions".
std::filesystem::path sessionsFolder(const Profile& profile);
// The folder of one location inside its profile.
std::filesystem::path locationFolder(const Profile& profile, const ChatLocation& location);

// Every account-and-organisation folder, in profile order, then account and organisation names.
std::vector<ChatLocation> locations(const std::vector<Profile>& profiles, const Config& config);
// The locations a chat at `current` may move to: never its own, never the default profile's.
std::vector<ChatLocation> destinations(const ChatLocation& current,
                                       const std::vector<ChatLocation>& all);
// The chats stored at the location, newest first.
std::vector<ChatRecord> listChats(const ChatLocation& location, const Profile& profile);

// Subfolder names without dot entries, sorted; links to folders count.
std::vector<std::string> subdirectories(const std::filesystem::path& folder);
// Names of the form local_*.json, in listing order.
std::vector<std::string> recordFiles(const std::filesystem::path& folder);

// The archived ids of a location folder; empty whenever the list cannot be read.
std::vector<std::string> readArchived(const std::filesystem::path& folder);

// The archived list as a whole object, for a change that keeps its other keys.
struct ArchivedIndex {
  std::optional<json::Value> object;  // nothing when the folder has no list
  std::optional<MoveError> error;     // the list exists but cannot be used
};
ArchivedIndex loadIndex(const std::filesystem::path& folder, const std::string& label);
// The "archived" ids of an object that loadIndex returned (empty for nothing).
std::vector<std::string> archivedIds(const std::optional<json::Value>& object);
// The bytes of an archived list holding `ids`, keeping the other keys of `existing`; an error
// when they cannot be encoded.
Expected<std::string> archivedBytes(const std::vector<std::string>& ids,
                                    const std::optional<json::Value>& existing);
// Writes the list atomically into the folder's "archived-sessions.idx".
Status writeArchived(const std::vector<std::string>& ids, const std::filesystem::path& folder,
                     const std::optional<json::Value>& existing,
                     const MoveFileOps& ops = MoveFileOps::real());

// "yyyyMMdd-HHmmss" in local time, for dated backup folders.
std::string stamp(Date time);

}  // namespace SessionMover

}  // namespace nimbrel
