#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// A path's size, modification time and kind, symbolic links followed.
struct FileStat {
  std::uint64_t size = 0;
  Date mtime;
  bool isDir = false;

  // Nothing when the path cannot be examined (missing, no permission, dangling link).
  static std::optional<FileStat> get(const std::string& path);

  bool operator==(const FileStat&) const = default;
};

}  // namespace nimbrel
