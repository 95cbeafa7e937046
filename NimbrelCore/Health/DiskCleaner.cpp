/*
 * Measures and empties a fixed set of space-consuming places, each addressed by a string id.
 * place() maps an id to its folder, and both measure() and clean() size folders through it, so the
 * offered figure and the freed figure rest on the same walk. clean() sizes a target before and
 * after the work and reports the difference instead of trusting the deletion's own result.
 * Failures are collected as sentences, and the remaining targets are still handled.
 */
#include "NimbrelCore/Health/DiskCleaner.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Env.hpp"

namespace nimbrel {

namespace disk_cleaner_detail {

// Walks without following links; unreadable items are skipped.
void addAllocated(const std::filesystem::path& folder, std::int64_t& total, int depth) {
  // Each level keeps its directory open while it descends, so the depth limit bounds open
  // descriptors as well as the stack.
  if (depth > 256) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path item = folder / entry->d_name;
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // Counts allocated space, in units of 512 bytes, not the file's length: 8 blocks are 4096
      // bytes, and a sparse file counts only for what it occupies. A file with several hard links
      // is counted once per name met.
      total += static_cast<std::int64_t>(info.st_blocks) * 512;
    } else if (S_ISDIR(info.st_mode)) {
      addAllocated(item, total, depth + 1);
    }
  }
  ::closedir(dir);
}

// The Trash's folders are emptied only where they really are: a symbolic link in their
// place would lead the deletion out of the Trash.
std::error_code linkInPath(const std::filesystem::path& trash, const char* part) {
  // The Trash itself is checked before the part inside it, because lstat refuses to follow only
  // the last component of a path. A missing folder comes back as the "no such file" error, which
  // clean() takes as nothing to do.
  for (const auto& path : {trash, trash / part}) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (S_ISLNK(info.st_mode))
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  return {};
}

std::string reasonOf(const std::error_code& error) {
  return error.message();
}

}  // namespace disk_cleaner_detail

const std::vector<std::string>& DiskCleaner::ids() {
  static const std::vector<std::string> all{"trash", "derivedData", "simulators", "npm", "brew"};
  return all;
}

std::string DiskCleaner::label(const std::string& id) {
  if (id == "trash") return "Trash";
  if (id == "derivedData") return "Xcode DerivedData";
  if (id == "simulators") return "Unavailable simulators";
  if (id == "npm") return "npm cache";
  if (id == "brew") return "Homebrew cache";
  return id;
}

DiskCleaner DiskCleaner::forHome(const std::filesystem::path& home) {
  DiskCleaner cleaner;
  cleaner.home = home;
  auto dataHome = environmentValue("XDG_DATA_HOME");
  // A variable that is unset, empty or relative is ignored, so the folder never depends on the
  // current working directory.
  cleaner.trash =
      (dataHome && !dataHome->empty() && dataHome->front() == '/' ? std::filesystem::path(*dataHome)
                                                                  : home / ".local/share") /
      "Trash";
  auto cache = environmentValue("HOMEBREW_CACHE");
  cleaner.brewCache = cache && !cache->empty() && cache->front() == '/'
                          ? std::filesystem::path(*cache)
                          : home / ".cache/Homebrew";
  cleaner.brewCandidates = {"/home/linuxbrew/.linuxbrew/bin/brew", home / ".linuxbrew/bin/brew"};
  cleaner.run = [](const std::string& path, const std::vector<std::string>& arguments) {
    return Shell::run(path, arguments, commandTimeout);
  };
  return cleaner;
}

// An id without a folder here, such as "derivedData", gives nothing, which measure() then leaves
// out.
std::optional<std::filesystem::path> DiskCleaner::place(const std::string& id) const {
  if (id == "trash") return trash;
  if (id == "npm") return home / ".npm/_cacache";
  if (id == "brew") return brewCache;
  return std::nullopt;
}

std::optional<std::filesystem::path> DiskCleaner::brew() const {
  for (const auto& candidate : brewCandidates) {
    struct stat info {};
    // Uses stat, not lstat, so a link to the program is accepted as long as it leads to an
    // executable regular file.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> DiskCleaner::size(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  // Opened once just to tell an unreadable folder, which gives nothing, from an empty one, which
  // gives 0; the walk itself would report 0 for both.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  ::closedir(dir);
  std::int64_t total = 0;
  disk_cleaner_detail::addAllocated(folder, total, 0);
  return total;
}

std::optional<std::int64_t> DiskCleaner::sizeOf(const std::string& id) const {
  // A known size of 0 keeps this target out of measure() and makes cleaning it free nothing.
  if (id == "simulators") return 0;
  auto where = place(id);
  if (!where) return std::nullopt;
  return size(*where);
}

std::vector<CleanTarget> DiskCleaner::measure() const {
  std::vector<CleanTarget> targets;
  for (const auto& id : ids()) {
    std::optional<std::int64_t> bytes;
    if (id == "trash") {
      std::error_code error;
      if (!std::filesystem::exists(std::filesystem::symlink_status(trash, error))) continue;
      // A Trash that exists but cannot be sized is still offered, with -1 as its size; the test
      // for 0 below lets that through.
      bytes = size(trash).value_or(-1);
    } else if (id == "brew") {
      if (!brew()) continue;
      bytes = sizeOf(id);
    } else {
      bytes = sizeOf(id);
    }
    if (!bytes || *bytes == 0) continue;
    targets.push_back({id, label(id), *bytes});
  }
  return targets;
}

DiskCleaner::Cleaned DiskCleaner::clean(const std::vector<std::string>& targets) const {
  Cleaned result;
  for (const auto& id : targets) {
    // Must be taken before anything is deleted, as the freed amount is computed from it.
    auto before = sizeOf(id);
    if (id == "trash") {
      for (const char* part : {"files", "info", "expunged"}) {
        std::filesystem::path folder = trash / part;
        std::error_code error = disk_cleaner_detail::linkInPath(trash, part);
        std::filesystem::directory_iterator items;
        if (!error) items = std::filesystem::directory_iterator(folder, error);
        // A Trash need not have all three folders, so a missing one is passed over without an
        // error.
        if (error == std::errc::no_such_file_or_directory) continue;
        // Only the contents go; the folders themselves stay.
        for (; !error && items != std::filesystem::directory_iterator(); items.increment(error)) {
          std::filesystem::remove_all(items->path(), error);
          if (error) break;
        }
        if (error) {
          result.errors.push_back("Couldn't empty the Trash: " +
                                  disk_cleaner_detail::reasonOf(error));
          // Ends the loop over the Trash's folders, not the target, so what was removed before the
          // failure is still counted below.
          break;
        }
      }
    } else if (id == "npm") {
      auto cache = *place(id);
      std::error_code error;
      // Looks at the entry itself without following a link; remove_all likewise removes a link and
      // not what it points to.
      if (std::filesystem::exists(std::filesystem::symlink_status(cache, error))) {
        std::filesystem::remove_all(cache, error);
        if (error) result.errors.push_back("npm cache: " + disk_cleaner_detail::reasonOf(error));
      }
    } else if (id == "derivedData" || id == "simulators") {
      // Nothing of these exists here.
    } else if (id == "brew") {
      auto program = brew();
      if (!program) {
        result.errors.push_back("Homebrew isn't installed");
        continue;
      }
      // A missing runner, a run without a result and a non-zero exit status all count as the same
      // failure.
      auto ran = run ? run(program->string(), {"cleanup", "-s"}) : std::nullopt;
      if (!ran || ran->status != 0) result.errors.push_back("brew cleanup failed");
    } else {
      result.errors.push_back("Unknown target " + id);
      continue;
    }
    if (before) {
      // A folder that is gone afterwards has no size and counts as 0: an npm cache of 500 MB that
      // was removed frees 500 MB. A folder that grew meanwhile adds nothing, so one target cannot
      // reduce the total of the others. For Homebrew only the change in its cache folder is
      // counted.
      std::int64_t after = sizeOf(id).value_or(0);
      if (*before - after > 0) result.freed += *before - after;
    }
  }
  return result;
}

}  // namespace nimbrel
