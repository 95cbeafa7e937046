/*
 * Works out where files live from the environment and the home folder. Roots come first, and the
 * other locations are built by appending a name to one of them. Entries of the support folder go
 * through inSupport and support, so merely asking for one of those paths tries to create that
 * folder. The Claude locations follow CLAUDE_CONFIG_DIR instead, and nothing here creates them.
 */
#include "NimbrelCore/Base/Paths.hpp"

#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Env.hpp"

namespace nimbrel::Paths {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultDataFolder = "nimbrel";

// An XDG base folder: the variable when it holds an absolute path, else the fallback.
Location xdgFolder(const char* variable, const char* fallbackInHome) {
  // The first-character test keeps out relative values, which would otherwise depend on the
  // working directory.
  if (auto value = environmentValue(variable); value && !value->empty() && (*value)[0] == '/') {
    return Location(*value);
  }
  return home() / fallbackInHome;
}

std::optional<Location> claudeConfigDir() {
  auto value = environmentValue("CLAUDE_CONFIG_DIR");
  if (!value || value->empty()) return std::nullopt;
  std::error_code ignored;
  // A relative value is resolved against the current working directory. With an error code
  // fs::absolute does not throw but returns an empty path, and then the value is used as it was
  // given.
  Location absolute = fs::absolute(*value, ignored);
  return absolute.empty() ? Location(*value) : absolute;
}

// A failure is dropped here because the callers want a path in any case; ensureSupport is the call
// that reports it.
Location created(Location folder) {
  (void)ensureFolder(folder, 0700);
  return folder;
}

Location inSupport(const char* name) {
  return support() / name;
}

}  // namespace

// The static is set on the first call, so later changes to the variable have no effect and the
// whole process agrees on one folder.
const std::string& dataFolder() {
  static const std::string name =
      environmentValue("NIMBREL_DATA_FOLDER").value_or(kDefaultDataFolder);
  return name;
}

bool isSideBySide() {
  return dataFolder() != kDefaultDataFolder;
}

Location home() {
  return homeFolder();
}

Location dataHome() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

Location configHome() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

// Built from the constant rather than dataFolder(), so installations with different data-folder
// names get the same engine lock and secrets folder.
Location defaultSupport() {
  return dataHome() / kDefaultDataFolder;
}

namespace {

Location supportLocation() {
  // The name is appended as text: an empty name is the data home itself.
  Location name = Location(dataFolder()).relative_path();
  return name.empty() ? dataHome() : dataHome() / name;
}

}  // namespace

Location support() {
  return created(supportLocation());
}

Status ensureSupport() {
  const Location folder = supportLocation();
  Status made = ensureFolder(folder, 0700);
  // The folder may have existed already with other permissions. Adding a file to a folder takes
  // both write and search permission, hence the two flags.
  if (made && ::access(folder.c_str(), W_OK | X_OK) != 0) {
    made = Error{"Couldn't write in the folder " + folder.string() + "."};
  }
  if (!made) {
    return Error{made.error().message +
                 " Nimbrel keeps its settings, caches and retry queue "
                 "there, so nothing it learns now will be kept."};
  }
  return made;
}

Location claudeHome() {
  return claudeConfigDir().value_or(home() / ".claude");
}

Location engineLock() {
  return defaultSupport() / "engine.lock";
}

Location secrets() {
  return defaultSupport() / "secrets";
}

Location projects() {
  return claudeHome() / "projects";
}

Location sessionRegistry() {
  return claudeHome() / "sessions";
}

Location claudeSettings() {
  return claudeHome() / "settings.json";
}

Location tasks() {
  return claudeHome() / "tasks";
}

Location claudeGlobalConfig() {
  // The file is beside ".claude" by default but inside the folder when the variable is set:
  // ~/.claude.json against, say, /work/cfg/.claude.json.
  return claudeConfigDir().value_or(home()) / ".claude.json";
}

Location defaultProfile() {
  return configHome() / "Claude";
}

Location profilesRoot() {
  return home() / "Claude-Profiles";
}

Location config() {
  return inSupport("config.json");
}
Location state() {
  return inSupport("state.json");
}
Location retryRequest() {
  return inSupport("retry-request");
}
Location retryLog() {
  return inSupport("retry-log.jsonl");
}
Location scanCache() {
  return inSupport("scan-cache.json");
}
Location transcriptSummaries() {
  return inSupport("transcript-summaries.json");
}
Location chatEdits() {
  return inSupport("chat-edits.json");
}
Location deletedChats() {
  return inSupport("deleted-chats");
}
Location moves() {
  return inSupport("moves.json");
}
Location moveBackups() {
  return inSupport("moves");
}
Location commandRuns() {
  return inSupport("commands");
}
Location logs() {
  // Two folders are created in turn: inSupport makes the support folder, then created makes "logs"
  // in it.
  return created(inSupport("logs"));
}
Location devices() {
  return inSupport("devices.json");
}
Location remoteLog() {
  return inSupport("remote-log.jsonl");
}
Location macIdentity() {
  return inSupport("mac-id");
}
Location relayIdentity() {
  return inSupport("relay.json");
}
Location replyQueue() {
  return inSupport("reply-queue.json");
}
Location drafts() {
  return inSupport("drafts.json");
}
Location continueSchedule() {
  return inSupport("continue-schedule.json");
}
Location uploads() {
  return inSupport("uploads");
}
Location hookToken() {
  return inSupport("hook-token");
}
Location hookPrograms() {
  return inSupport("hook-programs.json");
}
Location manifestCache() {
  return inSupport("manifest-cache.json");
}
Location announcementsSeen() {
  return inSupport("announcements-seen.json");
}
std::string bridgeSocket() {
  return inSupport("bridge.sock").string();
}

}  // namespace nimbrel::Paths
