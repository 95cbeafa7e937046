#pragma once

#include <filesystem>
#include <string>

#include "Platform/Expected.hpp"

// Where every file of the system lives. Each root is decided by one function here; the
// locations are computed afresh on every call, except the data-folder name, which is decided
// once per process.
namespace nimbrel::Paths {

using Location = std::filesystem::path;

// "nimbrel", or the value of NIMBREL_DATA_FOLDER when that variable is present (even empty).
const std::string& dataFolder();
// The data-folder name is not "nimbrel": a second installation beside the normal one.
bool isSideBySide();

// Roots.
Location home();
// ${XDG_DATA_HOME:-$HOME/.local/share}; a relative XDG_DATA_HOME is ignored.
Location dataHome();
// ${XDG_CONFIG_HOME:-$HOME/.config}; a relative XDG_CONFIG_HOME is ignored.
Location configHome();
// The support folder of the default installation, whatever the data-folder name; not created.
Location defaultSupport();
// The support folder: dataHome() followed by the data-folder name. Created (mode 0700, with
// missing parents) on every call; a failure to create it is left to whoever writes there.
Location support();
// Makes the support folder when missing and checks that it can be written; the error is one
// sentence for the person.
Status ensureSupport();
// Claude Code's configuration folder: CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
Location claudeHome();

// Beside the roots.
Location engineLock();
Location secrets();
Location projects();
Location sessionRegistry();
Location claudeSettings();
Location tasks();
// ".claude.json" in CLAUDE_CONFIG_DIR when set and not empty, else directly in the home folder.
Location claudeGlobalConfig();
// The desktop app's default profile and the folder of its extra profiles.
Location defaultProfile();
Location profilesRoot();

// Entries of the support folder.
Location config();
Location state();
Location retryRequest();
Location retryLog();
Location scanCache();
Location transcriptSummaries();
Location chatEdits();
Location deletedChats();
Location moves();        // the moves queue
Location moveBackups();  // one dated backup folder per move
Location commandRuns();
Location logs();  // created (mode 0700) on every call
Location devices();
Location remoteLog();
Location relayIdentity();
Location macIdentity();
Location replyQueue();
Location drafts();
Location continueSchedule();
Location uploads();
Location hookToken();
// The tool paths that installs wrote into Claude Code's settings.json.
Location hookPrograms();
Location manifestCache();
Location announcementsSeen();
std::string bridgeSocket();

}  // namespace nimbrel::Paths
