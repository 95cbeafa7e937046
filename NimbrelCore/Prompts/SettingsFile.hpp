#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Expected.hpp"

// Claude Code's settings.json as the hook installers read and rewrite it: the file a link
// points to, never written when it can't be read, a dated backup before every write, and
// everything outside the installers' own hooks carried over.
namespace nimbrel::SettingsFile {

// The sentence of a file that is not written because it couldn't be read.
std::string unreadable(const std::string& reason);

// The file really read and written: links followed (at most 16), the links of its folder
// resolved, its own name kept.
std::filesystem::path realFile(const std::filesystem::path& settings);
// Real files of the settings paths, each once, in the order of first appearance.
std::vector<std::filesystem::path> files(const std::vector<std::filesystem::path>& settings);
// The file's object: empty when missing, empty or blank; an error sentence otherwise.
Expected<json::Node> load(const std::filesystem::path& real);
// Sorted, indented JSON with " : ", "/" as it is, and a line feed.
Expected<std::string> text(const json::Node& object);
// Backs the file up beside itself (named after `now`, local time), then replaces it atomically.
// Backup and rewrite get the file's own mode from the moment they exist.
Status save(const json::Node& object, const std::filesystem::path& real, Date now);
std::filesystem::path backupPath(const std::filesystem::path& real, Date now);

using IsOurs = std::function<bool(const json::Node& hook)>;
// The entries of an event's list with our hooks taken out; an entry left without hooks goes.
json::Node strip(const json::Node* list, const IsOurs& ours);
// How many hooks in the list's entries are ours, with the last one seen.
std::size_t countOurs(const json::Node& list, const IsOurs& ours, const json::Node** last);
// A hook's "command" when it is text.
const std::string* commandOf(const json::Node& hook);
// A path in single quotes for /bin/sh, its own quotes written as '\''.
std::string shellQuoted(const std::string& path);

}  // namespace nimbrel::SettingsFile
