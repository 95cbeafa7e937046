/*
 * Finds the configuration directories, describes each as a terminal profile and merges their
 * session lists into one. Discovery starts with the primary directory, then tries the candidates
 * in the home folder, using link-resolved paths to list each folder once. The constructor derives
 * the account file and the child's environment value from the path, and only then can the account
 * be read. Merging expects the sessions of a part to carry that part's profile id, since this
 * decides whose live entries stay.
 */
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/Base/ChatOrder.hpp"
#include "NimbrelCore/Base/DirectoryListings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "Platform/Env.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigDirVariable = "CLAUDE_CONFIG_DIR";

fs::path withoutTrailingSlash(fs::path path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // A lone "/" stays as it is, because the loop stops at one character.
  return text;
}

// "." and ".." resolved by the text alone; symbolic links stay.
fs::path standardised(const fs::path& path) {
  // The slash is stripped after normalising, since "a/b/." becomes "a/b/" and would otherwise
  // differ from "a/b".
  return withoutTrailingSlash(path.lexically_normal());
}

// Symbolic links resolved, for telling whether two paths name the same folder.
std::string keyOf(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  // When links can't be resolved, the path itself serves as the key, so discovery goes on.
  if (error) resolved = path;
  return standardised(resolved).string();
}

bool isHomeClaude(const fs::path& dir, const fs::path& home) {
  // Compared by text, without resolving links: a differently named link to the home folder's
  // ".claude" is not taken for it and gets its own account file path and environment value.
  return standardised(dir) == standardised(home / ".claude");
}

bool isDirectory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

fs::path primaryDir(const fs::path& home, const Environment& env) {
  auto named = env.find(kConfigDirVariable);
  // An empty variable counts as unset. A relative value is made absolute against the current
  // working directory.
  if (named != env.end() && !named->second.empty()) {
    std::error_code error;
    fs::path absolute = fs::absolute(named->second, error);
    return withoutTrailingSlash(error ? fs::path(named->second) : absolute);
  }
  return home / ".claude";
}

CLIConfigDir withAccount(fs::path dir, bool isDefault, const fs::path& home) {
  // Built without an account first, because the constructor works out the accountFile that the
  // next line reads.
  CLIConfigDir found(std::move(dir), isDefault, home, std::nullopt);
  found.account = CLIAccount::read(found.accountFile);
  return found;
}

}  // namespace

CLIConfigDir::CLIConfigDir(fs::path dir, bool isDefault, const fs::path& home,
                           std::optional<CLIAccount> account)
    : dir(withoutTrailingSlash(std::move(dir))), isDefault(isDefault), account(std::move(account)) {
  // The parameter `dir` has been moved from by now, so the body must use the member through
  // this->dir.
  if (isHomeClaude(this->dir, home)) {
    accountFile = withoutTrailingSlash(home) / ".claude.json";
  } else {
    accountFile = this->dir / ".claude.json";
    env = this->dir.string();
  }
}

std::string CLIConfigDir::shortName() const {
  std::string name = dir.filename().string();
  if (name.starts_with('.')) name.erase(0, 1);
  return name;
}

std::string CLIConfigDir::profileId() const {
  if (isDefault) return std::string(Profile::terminalId);
  return std::string(Profile::terminalId) + ":" + shortName();
}

std::string CLIConfigDir::identity() const {
  // Two directories signed into the same account and organisation share an identity; without an
  // account the profile id stands in.
  return account ? account->identity() : profileId();
}

Profile CLIConfigDir::profile() const {
  Profile profile;
  profile.id = profileId();
  profile.name = isDefault ? "Terminal" : "Terminal (" + shortName() + ")";
  profile.dataDir = Url::file(dir, true);
  return profile;
}

Environment CLIConfigDir::processEnvironment() {
  Environment env;
  if (auto value = environmentValue(kConfigDirVariable)) env[kConfigDirVariable] = *value;
  return env;
}

std::vector<CLIConfigDir> CLIConfigDir::discover(const fs::path& home, const Environment& env) {
  std::vector<CLIConfigDir> found;
  std::set<std::string> seen;
  fs::path primary = primaryDir(home, env);
  seen.insert(keyOf(primary));
  // The primary directory is listed even if it doesn't exist or has no account; the checks below
  // apply only to the others.
  found.push_back(withAccount(std::move(primary), true, home));

  std::vector<std::string> names;
  for (auto& name : listFolder(home.string())) {
    if (name.starts_with(".claude-")) names.push_back(std::move(name));
  }
  // Sorted so that the result doesn't depend on the order of the folder listing. ".claude" is put
  // in front afterwards.
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), ".claude");

  for (const auto& name : names) {
    fs::path candidate = home / name;
    if (!isDirectory(candidate)) continue;
    // Skips a folder reached before under another name, for instance when the primary directory is
    // ".claude-work" itself or a link to it.
    if (!seen.insert(keyOf(candidate)).second) continue;
    CLIConfigDir dir = withAccount(std::move(candidate), false, home);
    if (dir.account || isDirectory(dir.projects())) found.push_back(std::move(dir));
  }
  return found;
}

std::optional<Profile> CLIConfigDir::profile(const std::string& id, const fs::path& home,
                                             const Environment& env) {
  if (!Profile::isTerminalId(id)) return std::nullopt;
  if (id == Profile::terminalId) {
    // The default profile needs neither a folder listing nor an account, so this path avoids the
    // cost of discover.
    return CLIConfigDir(primaryDir(home, env), true, home, std::nullopt).profile();
  }
  for (const auto& dir : discover(home, env)) {
    if (dir.profileId() == id) return dir.profile();
  }
  return std::nullopt;
}

CLIConfigDir::Merged CLIConfigDir::merge(std::vector<Part> parts) {
  if (parts.size() == 1) {
    // One directory lists each session once, under its own profile.
    Merged merged{std::move(parts.front().sessions), std::move(parts.front().live)};
    sortNewestFirst(merged.sessions);
    return merged;
  }
  std::vector<SessionInfo> kept;
  std::unordered_map<std::string, size_t> byId;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.sessions.size();
  kept.reserve(total);
  byId.reserve(total);
  for (auto& part : parts) {
    for (auto& session : part.sessions) {
      // Maps a session id to its place in `kept`. A winning later copy takes over that place, so
      // the stored indexes stay valid.
      auto [at, added] = byId.try_emplace(session.id, kept.size());
      if (added) {
        // Strictly later, so on a tie the copy from the earlier directory stays.
        kept.push_back(std::move(session));
      } else if (session.recordModifiedAt > kept[at->second].recordModifiedAt) {
        kept[at->second] = std::move(session);
      }
    }
  }
  Merged merged;
  for (const auto& part : parts) {
    for (const auto& entry : part.live) {
      auto at = byId.find(entry.sessionId);
      // Example: directories A and B both list session s, and B's record is later. `kept` holds
      // B's copy, so A's live entry for s is dropped and B's stays. An entry whose session is in
      // no list is kept.
      if (at != byId.end() && kept[at->second].profileId != part.profileId) continue;
      merged.live.push_back(entry);
    }
  }
  sortNewestFirst(kept);
  merged.sessions = std::move(kept);
  return merged;
}

}  // namespace nimbrel
