/*
 * Stores launch lines in a JSON file, one per profile, and makes up a line from the last kept
 * program for a profile that has none. remember() rewrites the whole file under a lock, while
 * load() reads it without one.
 */
#include "NimbrelCore/Retry/DesktopLaunch.hpp"

#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/FileLock.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(DesktopLaunch)
NIMBREL_JSON_DEFINE(DesktopLaunchRecords)

DesktopLaunchRecords DesktopLaunchRecords::load(const std::filesystem::path& file) {
  auto records = JSONFile::load<DesktopLaunchRecords>(file);
  return records ? std::move(*records) : DesktopLaunchRecords{};
}

Status DesktopLaunchRecords::remember(const std::filesystem::path& file,
                                      const std::string& profileId, const DesktopLaunch& launch) {
  // Held from load to save, so that two writers cannot drop each other's profile.
  auto lock = FileLock::acquire(lockPathFor(file));
  if (!lock) return lock.error();
  std::error_code error;
  DesktopLaunchRecords records;
  // symlink_status does not follow links, so a dangling link counts as present and is loaded, not
  // taken for a missing file.
  if (std::filesystem::symlink_status(file, error).type() !=
      std::filesystem::file_type::not_found) {
    auto loaded = JSONFile::load<DesktopLaunchRecords>(file);
    // A damaged file is not overwritten.
    if (!loaded) return loaded.error();
    records = std::move(*loaded);
  }
  records.profiles[profileId] = launch;
  records.executable = launch.executable;
  return JSONFile::save(records, file, json::Style::enginePretty());
}

std::optional<DesktopLaunch> DesktopLaunchRecords::lineFor(const Profile& profile) const {
  if (auto kept = profiles.find(profile.id); kept != profiles.end()) return kept->second;
  if (!executable) return std::nullopt;
  // The program appears twice because the argument list starts with its own name.
  DesktopLaunch line{*executable, {*executable}};
  if (!profile.isDefault()) {
    line.arguments.push_back("--user-data-dir=" + profile.dataDir.filePath().string());
  }
  return line;
}

}  // namespace nimbrel
