#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Base/Shell.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"

namespace nimbrel {

// Measures and empties the places in the user's home that only hold what can be made again:
// the Trash, the npm cache and Homebrew's cache. Xcode's derived data and simulators do not
// exist here and measure nothing.
struct DiskCleaner {
  using Runner = std::function<std::optional<Shell::Result>(
      const std::string& path, const std::vector<std::string>& arguments)>;

  static constexpr double commandTimeout = 300;
  static const std::vector<std::string>& ids();
  static std::string label(const std::string& id);

  std::filesystem::path home;
  // The freedesktop Trash: files/, info/ and expunged/ inside it.
  std::filesystem::path trash;
  std::filesystem::path brewCache;
  // Where Homebrew may be installed; the first executable one is used.
  std::vector<std::filesystem::path> brewCandidates;
  Runner run;

  // The places for `home` as the environment (XDG_DATA_HOME, HOMEBREW_CACHE) puts them, and
  // commands run with a time-out of 300 s.
  static DiskCleaner forHome(const std::filesystem::path& home);

  struct Cleaned {
    std::int64_t freed = 0;
    std::vector<std::string> errors;
  };

  // The targets with something to free, in the order of `ids()`.
  std::vector<CleanTarget> measure() const;
  Cleaned clean(const std::vector<std::string>& targets) const;

  std::optional<std::filesystem::path> place(const std::string& id) const;
  std::optional<std::filesystem::path> brew() const;
  std::optional<std::int64_t> sizeOf(const std::string& id) const;
  // Allocated bytes of the regular files below `folder`; nothing when it cannot be listed.
  // Symbolic links are never followed.
  static std::optional<std::int64_t> size(const std::filesystem::path& folder);
};

}  // namespace nimbrel
