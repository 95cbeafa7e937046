#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

// Whether Claude Code has already accepted a folder, as its global configuration file records
// it under "projects" with "hasTrustDialogAccepted". Read only: the file is never written.
namespace nimbrel::WorkspaceTrust {

using AcceptedSet = std::set<std::string>;

// Claude Code's global configuration file, decided afresh on every call.
std::filesystem::path configFile();

// The normalised folders accepted in `file`; empty when it is missing, unreadable or not such
// JSON.
AcceptedSet acceptedFolders(const std::filesystem::path& file);

// NFC, "~" expanded, repeated "/", "." and ".." components resolved without the disk, and
// one final "/" dropped.
std::string normalize(std::string_view path);

// True when the absolute folder, or a folder above it, was accepted under its real path: links
// resolved as far as folders exist, so a folder not made yet is judged by where it will be. The
// given path counts only when that cannot be resolved. Relative paths are never trusted.
bool isTrusted(std::string_view folder, const AcceptedSet& accepted);
// The same, reading configFile() first.
bool isTrusted(std::string_view folder);

}  // namespace nimbrel::WorkspaceTrust
