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
  // A hard link; the error text starts with "exists:" when the target exists.
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> link;
  std::function<Status(const std::filesystem::path&)> remove;
  // Creates the folder and missing parents.
  std::function<Status(const std::filesystem::path&)> makeFolders;

  static const MoveFileOps& real();
};

}  // namespace nimbrel
