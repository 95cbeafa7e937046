#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/TerminalSessions/CLIAccount.hpp"
#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

// Environment variables by name, as a child process or discovery sees them.
using Environment = std::map<std::string, std::string>;

// One Claude Code configuration directory: where `claude` keeps its transcripts, session
// registry, settings and tasks, with the account it is signed into.
struct CLIConfigDir {
  std::filesystem::path dir;  // as found; symbolic links are not resolved
  bool isDefault = false;     // the one `claude` uses in this process's environment
  std::filesystem::path accountFile;
  std::optional<CLIAccount> account;
  // What a child process needs in CLAUDE_CONFIG_DIR to work here; nothing for the home
  // folder's ".claude" (the child then runs without the variable).
  std::optional<std::string> env;

  // Keeps `dir`, `isDefault` and `account`; works out `accountFile` and `env` from `dir` and
  // the home folder.
  CLIConfigDir(std::filesystem::path dir, bool isDefault, const std::filesystem::path& home,
               std::optional<CLIAccount> account);

  std::filesystem::path settings() const { return dir / "settings.json"; }
  std::filesystem::path projects() const { return dir / "projects"; }
  std::filesystem::path registry() const { return dir / "sessions"; }
  std::filesystem::path tasks() const { return dir / "tasks"; }
  // The folder name without one leading "." (.claude-work gives claude-work).
  std::string shortName() const;
  // "terminal" for the default directory, else "terminal:" and the short name.
  std::string profileId() const;
  // The account's identity, or the profile id when no account is signed in.
  std::string identity() const;
  // The pseudo-profile under which this directory's terminal chats appear.
  Profile profile() const;

  // Only CLAUDE_CONFIG_DIR of this process's environment: nothing else is read or kept.
  static Environment processEnvironment();

  // Every configuration directory: the primary one first (CLAUDE_CONFIG_DIR, else the home
  // folder's ".claude"), then the home folder's ".claude" and ".claude-*" folders that have an
  // account or a projects folder. Lists and reads afresh on every call.
  static std::vector<CLIConfigDir> discover(const std::filesystem::path& home,
                                            const Environment& env = processEnvironment());

  // The profile of the terminal directory with this id; nothing for other ids.
  static std::optional<Profile> profile(const std::string& id, const std::filesystem::path& home,
                                        const Environment& env = processEnvironment());

  struct Part {
    std::string profileId;
    std::vector<SessionInfo> sessions;
    std::vector<RegistryEntry> live;
  };
  struct Merged {
    std::vector<SessionInfo> sessions;
    std::vector<RegistryEntry> live;
  };
  // One list of the per-directory lists, in the order of the directories: each session id once
  // (the copy with the latest record time; the earlier directory on a tie), newest activity
  // first; live entries of a session another directory won are dropped. A directory's own list
  // holds each session once, as its index gives it.
  static Merged merge(std::vector<Part> parts);

  bool operator==(const CLIConfigDir&) const = default;
};

}  // namespace nimbrel
