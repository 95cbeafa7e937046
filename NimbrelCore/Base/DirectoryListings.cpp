#include "NimbrelCore/Base/DirectoryListings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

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
  // Listings are kept between polls: a folder of transcripts holds no room for more names.
  names.shrink_to_fit();
  return names;
}

std::shared_ptr<const SharedListings::Names> SharedListings::names(const std::string& path,
                                                                   std::int64_t sec,
                                                                   std::int64_t nsec) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot& slot = slots_[path];
    if (slot.reading) {
      read_.wait(lock);
      continue;  // the slot may have been swept meanwhile: looked up again
    }
    if (slot.sec == sec && slot.nsec == nsec) {
      if (auto held = slot.names.lock()) return held;
    }
    slot.reading = true;
    break;
  }
  lock.unlock();
  std::shared_ptr<const Names> read;
  try {
    read = std::make_shared<const Names>(listFolder(path));
  } catch (...) {
    lock.lock();
    slots_[path].reading = false;
    read_.notify_all();
    throw;
  }
  lock.lock();
  slots_[path] = Slot{false, sec, nsec, read};  // a slot being read is never swept
  sweep();
  read_.notify_all();
  return read;
}

void SharedListings::sweep() {
  if (slots_.size() < sweepAt_) return;
  std::erase_if(slots_, [](const auto& entry) {
    return !entry.second.reading && entry.second.names.expired();
  });
  sweepAt_ = std::max<std::size_t>(64, 2 * slots_.size());
}

const std::vector<std::string>& DirectoryListings::names(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (cache_.erase(path) > 0) ++changes_;
    return kNoNames;
  }
  seen_.insert(path);
  const std::int64_t sec = info.st_mtim.tv_sec, nsec = info.st_mtim.tv_nsec;
  auto cached = cache_.find(path);
  if (cached != cache_.end() && cached->second.sec == sec && cached->second.nsec == nsec) {
    return *cached->second.names;
  }
  auto& listing = cache_[path];
  listing = Listing{sec, nsec,
                    shared_ ? shared_->names(path, sec, nsec)
                            : std::make_shared<const std::vector<std::string>>(listFolder(path))};
  ++changes_;
  return *listing.names;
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
  if (dropped) ++changes_;
}

}  // namespace nimbrel
