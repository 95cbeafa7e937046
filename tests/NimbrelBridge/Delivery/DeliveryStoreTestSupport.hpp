/*
 * Reads, writes and lists the files that the store tests check, straight through the file system,
 * so the stores' own code plays no part in the checks.
 */
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"

// What the bridge's store tests look at on disk.
namespace nimbrel::delivery_store_test {

inline std::string fileText(const std::filesystem::path& file) {
  return prompt_test::readAll(file);
}

// Replaces the old content; the temporary stream is flushed and closed when the statement ends.
// The parent folder must already exist.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Zero when `stat` fails, for example on a missing file.
inline unsigned permissions(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// The names in the folder other than `except`, sorted.
inline std::vector<std::string> otherNames(const std::filesystem::path& folder,
                                           const std::string& except) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != except) names.push_back(name);
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nimbrel::delivery_store_test
