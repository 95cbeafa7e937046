#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// How a desktop-app instance was started: the program and its whole command line, kept when
// the instance is quit so that it can be started again the same way.
struct DesktopLaunch {
  std::string executable;
  std::vector<std::string> arguments;  // the program's own name first

  template <class V>
  void fields(V& v) {
    v("executable", executable);
    v("arguments", arguments);
  }
  bool operator==(const DesktopLaunch&) const = default;
};
NIMBREL_JSON(DesktopLaunch)

// The kept launch lines, by profile id, in desktop-launch.json of the support folder.
struct DesktopLaunchRecords {
  std::map<std::string, DesktopLaunch> profiles;
  // The program of the line kept last; starts profiles never seen.
  std::optional<std::string> executable;

  template <class V>
  void fields(V& v) {
    v("profiles", profiles, json::defaulted);
    v("executable", executable);
  }
  bool operator==(const DesktopLaunchRecords&) const = default;

  // The file's records; none when it is missing or unreadable (it is then left alone).
  static DesktopLaunchRecords load(const std::filesystem::path& file);
  // Keeps `launch` for the profile, under the file's lock.
  static Status remember(const std::filesystem::path& file, const std::string& profileId,
                         const DesktopLaunch& launch);

  // The line that starts the profile's instance: its own kept line; for a profile never seen,
  // the kept program, on the profile's data folder unless it is the default profile; nothing
  // when no program is kept.
  std::optional<DesktopLaunch> lineFor(const Profile& profile) const;
};
NIMBREL_JSON(DesktopLaunchRecords)

}  // namespace nimbrel
