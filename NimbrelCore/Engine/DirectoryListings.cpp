/*
 * Caches folder listings by path and modification time. A walk runs beginPass(), names() for the
 * folders it visits, then endPass(), which drops listings the walk did not visit. The change
 * counter lets the walker notice that something was listed anew or forgotten.
 */
#include "NimbrelCore/Engine/DirectoryListings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

namespace nimbrel {
namespace {

// names() returns a reference, so the empty answer needs a list that outlives the call.
const std::vector<std::string> kNoNames;

}  // namespace

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return names;
  while (dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  return names;
}

const std::vector<std::string>& DirectoryListings::names(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    // Only losing a cached listing counts; asking again for a missing folder does not.
    if (cache_.erase(path) > 0) ++changes_;
    return kNoNames;
  }
  seen_.insert(path);
  const std::int64_t sec = info.st_mtim.tv_sec, nsec = info.st_mtim.tv_nsec;
  auto cached = cache_.find(path);
  if (cached != cache_.end() && cached->second.sec == sec && cached->second.nsec == nsec) {
    return cached->second.names;
  }
  auto& listing = cache_[path];
  // The time predates the listing, so an entry added in between brings a newer time and another
  // listing.
  listing = Listing{sec, nsec, listFolder(path)};
  ++changes_;
  return listing.names;
}

void DirectoryListings::endPass() {
  if (cache_.size() == seen_.size()) return;
  bool dropped = false;
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    if (seen_.count(entry->first)) {
      ++entry;
    } else {
      entry = cache_.erase(entry);
      dropped = true;
    }
  }
  // One step for the pass, however many listings went.
  if (dropped) ++changes_;
}

}  // namespace nimbrel
