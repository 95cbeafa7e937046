#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// A working folder the Mac suggests for a new chat; its path is its id in lists.
struct FolderSuggestion {
  std::string cwd;
  Date lastUsedAt;
  std::optional<bool> trusted;

  const std::string& id() const { return cwd; }

  template <class V>
  void fields(V& v) {
    v("cwd", cwd);
    v("lastUsedAt", lastUsedAt);
    v("trusted", trusted);
  }
  bool operator==(const FolderSuggestion&) const = default;
};
NIMBREL_JSON(FolderSuggestion)

// What the Mac knows of one folder the person typed or picked.
struct FolderCheck {
  std::string path;
  bool exists = false;
  bool trusted = false;

  template <class V>
  void fields(V& v) {
    v("path", path);
    v("exists", exists);
    v("trusted", trusted);
  }
  bool operator==(const FolderCheck&) const = default;
};
NIMBREL_JSON(FolderCheck)

}  // namespace nimbrel
