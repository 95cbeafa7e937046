#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Expected.hpp"

// Claude Code's settings.json as the hook installers read and rewrite it: the file a link
// points to, never written when it can't be read or carried back exactly, a backup of every
// version it had, and everything outside the installers' own hooks as it was written.
namespace nimbrel::SettingsFile {

// The sentence of a file that is not written because it couldn't be read.
std::string unreadable(const std::string& reason);
// The file changed under every one of an edit's tries: left alone for now, worth a new try.
bool changedMeanwhile(std::string_view failure);

// The file really read and written: links followed (at most 16), the links of its folder
// resolved, its own name kept.
std::filesystem::path realFile(const std::filesystem::path& settings);
// Real files of the settings paths, each once, in the order of first appearance.
std::vector<std::filesystem::path> files(const std::vector<std::filesystem::path>& settings);
// The file's object: empty when missing, empty or blank; an error sentence otherwise, also for
// a file holding what a rewrite couldn't give back as written (a key twice, a byte-order mark).
// Strings keep their bytes; numbers the writer wouldn't give back are held as their text.
Expected<json::Node> load(const std::filesystem::path& real);
// Sorted, indented JSON with " : ", "/" as it is, every value as read, and a line feed.
Expected<std::string> text(const json::Node& object);
// The first name a backup made at `now` (local time) may take; when it is taken, "-2", "-3"...
// comes before ".bak".
std::filesystem::path backupPath(const std::filesystem::path& real, Date now);

// What an edit does to the file's object: true when it changed it, false when there is nothing
// to write, or the failure that leaves the file alone.
using Change = std::function<Expected<bool>(json::Node& object)>;
// Reads the file, applies the change and, when the text differs, backs the file up beside itself
// and replaces it atomically with its own mode, provided it may be written and is still the file
// that was read (same inode, size, modification time and bytes); when another program changed
// it meanwhile, it is read again and the change redone, a few times at most. The backup is kept
// only when the file was replaced.
Status edit(const std::filesystem::path& real, const Change& change, Date now);

// The program paths whose hooks are Nimbrel's: the one the installers write now and every one an
// earlier install wrote.
using Programs = std::vector<std::string>;
// The command's part after its program when the program is one of `programs`, quoted exactly as
// shellQuoted quotes it; nothing otherwise.
std::optional<std::string_view> afterProgram(std::string_view command, const Programs& programs);
// The text after a path quoted as shellQuoted quotes it, with the path; nothing when the text
// does not begin so.
std::optional<std::pair<std::string, std::string_view>> quoted(std::string_view text);

using IsOurs = std::function<bool(const json::Node& hook)>;
// The entries of an event's list with our hooks taken out; an entry left without hooks goes.
json::Node strip(const json::Node* list, const IsOurs& ours);
// How many hooks in the list's entries are ours, with the last one seen.
std::size_t countOurs(const json::Node& list, const IsOurs& ours, const json::Node** last);
// Takes our hooks out of `root`'s lists of these events, drops a list left empty and a "hooks"
// left empty; true when anything changed.
bool removeOurs(json::Node& root, std::span<const char* const> events, const IsOurs& ours);
// A hook's "command" when it is text.
const std::string* commandOf(const json::Node& hook);
// A path in single quotes for /bin/sh, its own quotes written as '\''.
std::string shellQuoted(const std::string& path);
// Why no hook may start `cli`: no path, or one that is no executable file; nothing when it may.
std::optional<std::string> unusableProgram(const std::optional<std::string>& cli);

}  // namespace nimbrel::SettingsFile
