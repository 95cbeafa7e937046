#include "Platform/SetAside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "Platform/SystemError.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMostTries = 1000;

// Renames without ever replacing an existing file. Returns 0 or an errno value.
int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int code = errno;
    ::unlink(to.c_str());
    return code;
  }
  return 0;
}

}  // namespace

Expected<fs::path> setAside(const fs::path& file, std::string_view suffix) {
  return setAside(file, suffix, systemClock()->now());
}

Expected<fs::path> setAside(const fs::path& file, std::string_view suffix, double now) {
  std::string ending(suffix);
  if (ending.empty()) {
    // Whole seconds, the fraction cut off; a time that is no number of seconds cannot name it.
    if (!std::isfinite(now) || std::abs(now) >= 9.2e18) {
      return Error{
          fmt::format("Couldn't set {} aside: the clock gave no usable time.", file.string())};
    }
    ending = fmt::format(".corrupt-{}", static_cast<long long>(std::trunc(now)));
  }
  if (file.filename().empty()) {
    return Error{
        fmt::format("Couldn't set {} aside: it names a folder, not a file.", file.string())};
  }
  fs::path base = file;
  base += ending;
  for (int attempt = 1; attempt <= kMostTries; ++attempt) {
    fs::path candidate = base;
    if (attempt > 1) candidate += fmt::format("-{}", attempt);
    int code = renameWithoutReplacing(file, candidate);
    if (code == 0) return candidate;
    if (code != EEXIST) {
      return Error{fmt::format("Couldn't set {} aside: {}.", file.string(), systemErrorText(code))};
    }
  }
  return Error{fmt::format("Couldn't set {} aside: every name from {} on is taken.", file.string(),
                           base.string())};
}

}  // namespace nimbrel
