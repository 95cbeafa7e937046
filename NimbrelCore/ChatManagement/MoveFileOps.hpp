#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

namespace nimbrel {

// The file changes a move makes, one function each, so a test can make any of them fail.
struct MoveFileOps {
  // Creates (or truncates) the file with `mode` and writes the bytes.
  std::function<Status(const std::filesystem::path&, std::string_view, mode_t)> write;
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Moves a file or folder to a path where nothing stands, never replacing anything; the error
  // text starts with "exists:" when something does.
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> moveNew;
  // A hard link; the error text starts with "exists:" when the target exists.
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> link;
  std::function<Status(const std::filesystem::path&)> remove;
  // Creates the folder and missing parents.
  std::function<Status(const std::filesystem::path&)> makeFolders;

  static const MoveFileOps& real();
};

// Replaces the file whole: the bytes go to a temporary file beside it (0600), which is then
// renamed over the target, so the target holds the old bytes or the new ones.
Status replaceFile(const std::filesystem::path& target, std::string_view bytes,
                   const MoveFileOps& ops);

}  // namespace nimbrel
