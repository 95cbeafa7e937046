#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NimbrelCore/TerminalSessions/PackedTranscriptMeta.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMeta.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/KeyIndex.hpp"

namespace nimbrel {

// A transcript's summary as the summary store holds it, with the size and modification time it
// was read at. Its path is kept in two parts: the folder, held once for every file in it, and
// the rest, packed with the summary's texts.
struct StoredSummary {
  const std::string* folder = nullptr;  // up to the path's last "/"; null when it has none
  std::uint64_t size = 0;
  Date mtime;
  PackedTranscriptMeta meta;
  std::uint32_t prune = 0;  // the last prune that kept it
  bool inUse = false;

  void appendPath(std::string& out) const;
};

// Transcripts' summaries by path. A summary stays where it is until its path is put or erased
// again; a path is found with one hash. No lock: one writer, or readers only.
class StoredSummaries {
 public:
  // The index points at the summaries in place: a move keeps them there, a copy could not.
  StoredSummaries() = default;
  StoredSummaries(StoredSummaries&&) = default;
  StoredSummaries& operator=(StoredSummaries&&) = default;
  StoredSummaries(const StoredSummaries&) = delete;
  StoredSummaries& operator=(const StoredSummaries&) = delete;

  std::size_t size() const { return live_; }

  // The summary stored under `path`; null when none is.
  StoredSummary* find(std::string_view path) const;
  // Stores a summary under `path`, in place of the one stored there.
  StoredSummary& put(std::string_view path, std::uint64_t size, Date mtime,
                     const TranscriptMeta& meta);
  // The same, unless a summary is stored there already, which stays.
  void add(std::string_view path, std::uint64_t size, Date mtime, const TranscriptMeta& meta);
  // Erases the summaries of files below `folder` that the prune `kept` did not keep; true when
  // one was.
  bool eraseBelowUnlessKept(const std::string& folder, std::uint32_t kept);
  // How many summaries are of files below `folder`.
  std::size_t countBelow(std::string_view folder) const;

  // Calls `each` with every stored summary, in no particular order.
  template <class Each>
  void forEach(Each each) const {
    for (const StoredSummary& stored : entries_) {
      if (stored.inUse) each(stored);
    }
  }

 private:
  // A stored summary's path as its two parts, which compare with a whole path.
  struct SplitPath {
    const std::string* folder;
    std::string_view rest;

    friend bool operator==(const SplitPath& split, std::string_view path) {
      if (split.folder == nullptr) return path == split.rest;
      const std::string& folder = *split.folder;
      return path.size() == folder.size() + 1 + split.rest.size() && path.ends_with(split.rest) &&
             path[folder.size()] == '/' && path.starts_with(folder);
    }
  };
  struct PathOf {
    SplitPath operator()(const StoredSummary& stored) const {
      return {stored.folder, stored.meta.name()};
    }
  };
  struct FolderHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view folder) const {
      return std::hash<std::string_view>{}(folder);
    }
  };

  StoredSummary& added(std::string_view path, std::size_t hash, std::uint64_t size, Date mtime,
                       const TranscriptMeta& meta);
  // The folder kept for `folder`, counted once more.
  const std::string* folderOf(std::string_view folder);

  // Node by node, with how many summaries are of files in it: a folder stays where it is while
  // others are added.
  std::unordered_map<std::string, std::size_t, FolderHash, std::equal_to<>> folders_;
  std::pair<const std::string, std::size_t>* lastFolder_ = nullptr;
  // Grown at the end only, so that every summary stays in place; erased ones are used again.
  std::deque<StoredSummary> entries_;
  std::vector<StoredSummary*> unused_;
  KeyIndex<StoredSummary, PathOf> byPath_;
  std::size_t live_ = 0;
};

}  // namespace nimbrel
