/*
 * Keeps inotify watches on the folders of the given trees and turns raw events into changed paths.
 * addTree() walks a tree and records its watches in paths_, removeTree() drops them, and read()
 * looks events up there and calls both as folders come and go. Running out of watches is
 * remembered in addError_, which exhausted() and shortage() report, until watch() or rewatch()
 * tries again. The methods share this state without a lock, so calls must not overlap.
 */
#include "Platform/FolderWatches.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "Platform/SystemError.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// IN_ONLYDIR and IN_DONT_FOLLOW make the call fail when the path has turned into a file or a
// symbolic link since it was looked at.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string joined(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool isInside(const std::string& path, const std::string& folder) {
  if (path.size() <= folder.size() || !path.starts_with(folder)) return false;
  // The separator test keeps /a/bc from counting as inside /a/b.
  return folder.back() == '/' || path[folder.size()] == '/';
}

// These two end a walk; another error, such as a folder that has just vanished, concerns one path
// and the walk goes on.
bool outOfWatches(int error) {
  return error == ENOSPC || error == ENOMEM;
}

}  // namespace

FolderWatches::FolderWatches() {
  open();
}

FolderWatches::~FolderWatches() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatches::open() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  openError_ = fd_ < 0 ? errno : 0;
}

bool FolderWatches::exhausted() const {
  return (fd_ < 0 && !roots_.empty()) || addError_ != 0;
}

std::string FolderWatches::shortage() const {
  if (fd_ < 0 && !roots_.empty()) {
    if (openError_ == EMFILE) {
      return "The system's limit on inotify instances (fs.inotify.max_user_instances) is reached";
    }
    return "Folder watching (inotify) cannot be used here: " + systemErrorText(openError_);
  }
  if (addError_ == ENOSPC) {
    return "The system's limit on watched folders (fs.inotify.max_user_watches) is reached";
  }
  if (addError_ != 0) return "Watching folders failed: " + systemErrorText(addError_);
  return {};
}

bool FolderWatches::isRoot(const std::string& path) const {
  return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
}

void FolderWatches::watch(const std::vector<std::string>& roots) {
  if (roots == roots_ && !rootLost_) return;
  for (const auto& old : roots_) {
    // Removal comes before adding: dropping /a while keeping /a/b also takes the watches under
    // /a/b, and the loop below puts them back.
    if (std::find(roots.begin(), roots.end(), old) == roots.end()) removeTree(old);
  }
  // Set before addTree(), which asks isRoot() whether a plain file may be watched.
  roots_ = roots;
  rootLost_ = false;
  addError_ = 0;
  if (fd_ < 0) return;
  for (const auto& root : roots_) {
    if (!addTree(root, nullptr)) break;
  }
}

void FolderWatches::rewatch() {
  if (fd_ < 0) {
    open();
    if (fd_ < 0) return;
  }
  addError_ = 0;
  // Adding a watch to a folder that has one returns the same descriptor, so this fills gaps and
  // makes no duplicates.
  for (const auto& root : roots_) {
    if (!addTree(root, nullptr)) break;
  }
}

bool FolderWatches::addTree(const std::string& path, std::vector<std::string>* found) {
  std::error_code error;
  const auto rootStatus = fs::symlink_status(path, error);
  if (error || !fs::exists(rootStatus)) return true;
  if (!fs::is_directory(rootStatus)) {
    // Only a root can be a plain file; inside a folder, a file's changes come from the folder.
    if (!isRoot(path)) return true;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kFileMask);
    if (wd >= 0) {
      paths_[wd] = path;
    } else if (outOfWatches(errno)) {
      addError_ = errno;
      return false;
    }
    return true;
  }
  std::vector<std::string> folders{path};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    // The watch comes before the listing, so whatever appears in between is seen either way.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderMask);
    if (wd >= 0) {
      paths_[wd] = folder;
    } else if (outOfWatches(errno)) {
      addError_ = errno;
      return false;
    }
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code typeError;
      const auto status = it->symlink_status(typeError);
      if (typeError) continue;
      // The status is the link's own, so a linked folder counts as a file here and links can't
      // lead the walk in circles.
      if (fs::is_directory(status)) {
        folders.push_back(it->path().string());
      } else if (found) {
        found->push_back(it->path().string());
      }
    }
    error.clear();
  }
  return true;
}

void FolderWatches::removeTree(const std::string& path) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->second == path || isInside(it->second, path)) {
      // The kernel answers with IN_IGNORED; as the entry is gone by the time read() sees it, a
      // deliberate removal doesn't set rootLost_.
      if (fd_ >= 0) ::inotify_rm_watch(fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

FolderWatches::Changes FolderWatches::read() {
  Changes changes;
  if (fd_ < 0) return changes;
  std::unordered_set<std::string> seen;
  auto report = [&](const std::string& path) {
    if (seen.insert(path).second) changes.paths.push_back(path);
  };

  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (std::size_t offset = 0; offset + sizeof(struct inotify_event) <= std::size_t(got);) {
      struct inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof event;
      // The kernel pads names with zero bytes: a.txt may come with a len of 16, of which 5 count.
      const std::size_t nameLength = ::strnlen(name, event.len);
      offset += sizeof event + event.len;

      if (event.mask & IN_Q_OVERFLOW) {
        changes.lost = true;
        continue;
      }
      const auto watched = paths_.find(event.wd);
      if (event.mask & IN_IGNORED) {
        if (watched != paths_.end()) {
          // Makes the next watch() with the same roots do its work instead of returning early.
          if (isRoot(watched->second)) rootLost_ = true;
          paths_.erase(watched);
        }
        continue;
      }
      if (watched == paths_.end()) continue;
      // A copy, because removeTree() below erases the entry it comes from.
      const std::string folder = watched->second;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Below a root, the parent folder's own event already named it.
        if (!isRoot(folder)) continue;
        report(folder);
        if (event.mask & IN_MOVE_SELF) {
          // The watch follows the folder to its new place and would go on reporting under the old
          // name.
          removeTree(folder);
          rootLost_ = true;
        }
        continue;
      }
      const std::string path =
          nameLength == 0 ? folder : joined(folder, std::string(name, nameLength).c_str());
      report(path);
      if (event.mask & IN_ISDIR) {
        // A rename from /r/a to /r/b drops the watches of /r/a here, and its IN_MOVED_TO adds them
        // again as /r/b.
        if (event.mask & IN_MOVED_FROM) removeTree(path);
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
          std::vector<std::string> found;
          addTree(path, &found);
          for (const auto& file : found) report(file);
        }
      }
    }
  }
  // A lost event may have been the creation of a folder, which would then stay unwatched.
  if (changes.lost) rewatch();
  return changes;
}

}  // namespace nimbrel
