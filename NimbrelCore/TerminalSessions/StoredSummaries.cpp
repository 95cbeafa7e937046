#include "NimbrelCore/TerminalSessions/StoredSummaries.hpp"

namespace nimbrel {

void StoredSummary::appendPath(std::string& out) const {
  if (folder != nullptr) {
    out += *folder;
    out += '/';
  }
  out += meta.name();
}

StoredSummary* StoredSummaries::find(std::string_view path) const {
  return byPath_.find(path);
}

StoredSummary& StoredSummaries::put(std::string_view path, std::uint64_t size, Date mtime,
                                    const TranscriptMeta& meta) {
  const std::size_t hash = decltype(byPath_)::hashOf(path);
  if (StoredSummary* stored = byPath_.find(path, hash)) {
    // Made before the old block goes: the name is copied out of it.
    PackedTranscriptMeta packed(meta, stored->meta.name());
    stored->meta = std::move(packed);
    stored->size = size;
    stored->mtime = mtime;
    return *stored;
  }
  return added(path, hash, size, mtime, meta);
}

void StoredSummaries::add(std::string_view path, std::uint64_t size, Date mtime,
                          const TranscriptMeta& meta) {
  const std::size_t hash = decltype(byPath_)::hashOf(path);
  if (byPath_.find(path, hash) == nullptr) added(path, hash, size, mtime, meta);
}

StoredSummary& StoredSummaries::added(std::string_view path, std::size_t hash, std::uint64_t size,
                                      Date mtime, const TranscriptMeta& meta) {
  StoredSummary* stored = nullptr;
  if (!unused_.empty()) {
    stored = unused_.back();
    unused_.pop_back();
  } else {
    stored = &entries_.emplace_back();
  }
  const std::size_t slash = path.rfind('/');
  stored->folder = slash == std::string_view::npos ? nullptr : folderOf(path.substr(0, slash));
  stored->meta =
      PackedTranscriptMeta(meta, slash == std::string_view::npos ? path : path.substr(slash + 1));
  stored->size = size;
  stored->mtime = mtime;
  stored->prune = 0;
  stored->inUse = true;
  byPath_.insertNew(*stored, hash);
  ++live_;
  return *stored;
}

const std::string* StoredSummaries::folderOf(std::string_view folder) {
  // Summaries come folder by folder, from the file and from a listing alike.
  if (lastFolder_ == nullptr || lastFolder_->first != folder) {
    auto found = folders_.find(folder);
    if (found == folders_.end()) found = folders_.emplace(std::string(folder), 0).first;
    lastFolder_ = &*found;
  }
  ++lastFolder_->second;
  return &lastFolder_->first;
}

std::size_t StoredSummaries::countBelow(std::string_view folder) const {
  std::size_t count = 0;
  for (const auto& [name, summaries] : folders_) {
    if (name.starts_with(folder) && (name.size() == folder.size() || name[folder.size()] == '/')) {
      count += summaries;
    }
  }
  return count;
}

bool StoredSummaries::eraseBelowUnlessKept(const std::string& folder, std::uint32_t kept) {
  const std::string prefix = folder + "/";
  const std::string* lastLooked = nullptr;
  bool lastBelow = false;
  bool erased = false;
  std::string path;
  for (StoredSummary& stored : entries_) {
    if (!stored.inUse || stored.prune == kept || stored.folder == nullptr) continue;
    // Whether the stored path begins with `prefix`, found once for each folder in a row.
    if (stored.folder != lastLooked) {
      lastLooked = stored.folder;
      lastBelow = *stored.folder == folder || stored.folder->starts_with(prefix);
    }
    if (!lastBelow) continue;
    path.clear();
    stored.appendPath(path);
    byPath_.erase(path);
    --folders_.find(*stored.folder)->second;
    stored = StoredSummary{};
    unused_.push_back(&stored);
    --live_;
    erased = true;
  }
  return erased;
}

}  // namespace nimbrel
