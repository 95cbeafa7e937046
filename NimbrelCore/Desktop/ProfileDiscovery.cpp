/*
 * Finds profiles by looking at folders on disk and then applies the settings to them. The discover
 * function gathers the default profile and the extra folders, then filters and renames them by id.
 * The canonicalId function serves ids stored earlier, turning the name of a linked folder into the
 * name it links to. Links are left out of discover, so a folder reached through a link in the root
 * is not listed twice.
 */
#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "NimbrelCore/Base/Paths.hpp"

namespace nimbrel::ProfileDiscovery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultId = "default";
constexpr const char* kDefaultName = "Claude";

// stat follows links, so a link counts when its destination exists.
bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The entry itself is a folder (a symbolic link never is).
bool isRealFolder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A real folder counts as a profile once it holds at least one of these two entries; other folders
// in the root are ignored.
bool isProfileFolder(const fs::path& folder) {
  return isRealFolder(folder) &&
         (pathExists(folder / "Local State") || pathExists(folder / "config.json"));
}

// Directory order is unspecified, so the names are sorted to give the same profile order each
// time. A missing or unreadable folder gives an empty list.
std::vector<std::string> sortedNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

// One plain name inside a folder: it cannot climb out of it.
bool isPlainName(const std::string& name) {
  // The explicit length 2 keeps the zero byte in the search set; without it the text would end
  // after the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

std::vector<Profile> discover(const Config& config) {
  std::vector<Profile> found;
  const fs::path defaultFolder = Paths::defaultProfile();
  if (pathExists(defaultFolder / "claude-code-sessions")) {
    found.push_back(
        Profile{kDefaultId, kDefaultName, Url::file(defaultFolder, true), std::nullopt});
  }
  const fs::path root = Paths::profilesRoot();
  for (const auto& name : sortedNames(root)) {
    const fs::path folder = root / name;
    if (!isProfileFolder(folder)) continue;
    found.push_back(Profile{name, name, Url::file(folder, true), std::nullopt});
  }

  std::vector<Profile> result;
  for (auto& profile : found) {
    // Settings are looked up by id, the folder name. A configured name changes only what is shown,
    // and an empty one is ignored.
    auto setting = config.profiles.find(profile.id);
    if (setting != config.profiles.end()) {
      if (setting->second.hidden.value_or(false)) continue;
      if (setting->second.name && !setting->second.name->empty())
        profile.name = *setting->second.name;
    }
    result.push_back(std::move(profile));
  }
  return result;
}

std::string canonicalId(const std::string& id) {
  if (!isPlainName(id)) return id;
  const fs::path root = Paths::profilesRoot();
  std::error_code error;
  // Fails for a real folder and for a missing entry alike, and then the id is returned unchanged.
  // Only one link is followed, not a chain.
  const fs::path target = fs::read_symlink(root / id, error);
  if (error) return id;
  fs::path resolved = (target.is_absolute() ? target : root / target).lexically_normal();
  // A destination written with a trailing slash has no file name: "main/" becomes "<root>/main/",
  // and its parent path "<root>/main" then yields "main".
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  std::string name = resolved.filename().string();
  return name.empty() ? id : name;
}

}  // namespace nimbrel::ProfileDiscovery
