#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::move_test {

using files_test::contentOf;
using files_test::putFile;
using files_test::ScratchFolder;

inline Profile desktopProfile(const std::string& id, const std::string& name,
                              const std::filesystem::path& data) {
  return Profile{id, name, Url::file(data, true), std::nullopt};
}

inline ChatLocation locationOf(const Profile& profile, const std::string& account,
                               const std::string& org) {
  return ChatLocation(profile.id, account, org, profile.name, profile.name + " \u00B7 " + org, 0);
}

// Writes a file, making its folder first.
inline void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  putFile(file, content);
}

// Every regular file under `root` with its bytes, except those under `skip`.
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& root,
                                                     const std::filesystem::path& skip = {}) {
  std::map<std::string, std::string> files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto path = entry.path();
    if (!skip.empty() && path.string().rfind(skip.string(), 0) == 0) continue;
    if (entry.is_regular_file()) files[path.lexically_relative(root).string()] = contentOf(path);
  }
  return files;
}

}  // namespace nimbrel::move_test
