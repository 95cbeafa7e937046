#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "NimbrelCore/TerminalSessions/PackedTranscriptMeta.hpp"
#include "NimbrelCore/TerminalSessions/StoredSummaries.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMeta.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/BackgroundLoad.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// A transcript's summary with the size and modification time it was read at, as the file holds
// it.
struct StoredTranscriptMeta {
  std::uint64_t size = 0;
  Date mtime;
  TranscriptMeta meta;

  template <class V>
  void fields(V& v) {
    v("size", size);
    v("mtime", mtime);
    v("meta", meta);
  }
  bool operator==(const StoredTranscriptMeta&) const = default;
};
NIMBREL_JSON(StoredTranscriptMeta)

// Summaries of transcripts by path, kept in a file beside the scan cache so that a later
// process reads nothing of a transcript that did not change. A cache: a file that cannot be
// used is replaced. One owner, one thread at a time.
class TranscriptMetaStore {
 public:
  static constexpr int currentVersion = 2;

  // In memory only, when `file` is empty.
  explicit TranscriptMetaStore(std::filesystem::path file = {});

  // The summary stored for `path`, when it was read at this size and time.
  const PackedTranscriptMeta* find(std::string_view path, std::uint64_t size, Date mtime) const;
  // Stores a summary; the stored one stays where it is until its path is put or pruned again.
  const PackedTranscriptMeta& put(std::string_view path, std::uint64_t size, Date mtime,
                                  const TranscriptMeta& meta);
  // How many summaries are of files below `folder`.
  std::size_t countBelow(std::string_view folder) const {
    return loaded_.value().countBelow(folder);
  }
  // Whether a summary is stored for `path`, whatever its size and time.
  bool holds(std::string_view path) const { return loaded_.value().find(path) != nullptr; }
  // Drops the summaries of files below `folder` but those of the paths `eachKept` names: it
  // is called once, with a function to call with each path to keep.
  template <class EachKept>
  void pruneAllBut(const std::string& folder, EachKept eachKept) {
    (void)settleBackgroundSave();
    StoredSummaries& summaries = loaded_.value();
    ++prunes_;
    std::size_t kept = 0;
    eachKept([&](std::string_view path) {
      StoredSummary* stored = summaries.find(path);
      if (stored != nullptr && stored->prune != prunes_) {
        stored->prune = prunes_;
        ++kept;
      }
    });
    // Every summary kept, as between listings that found no file gone: nothing to walk.
    if (kept == summaries.size()) return;
    if (summaries.eraseBelowUnlessKept(folder, prunes_)) dirty_ = true;
  }

  // Writes the file when something changed; a failed write is reported. Waits for a write
  // started in the background first, and reports its failure when it failed.
  Status save();
  // Starts writing the file on a thread of its own when something changed, so that the owner
  // goes on meanwhile: the thread copies the summaries, and the owner only reads them until the
  // write ends (a change waits for it). The next save waits for it too; a failed write leaves
  // the summaries to be written by a later save.
  void saveInBackground();
  std::size_t size() const { return loaded_.value().size(); }

 private:
  // Waits for a write started in the background; a failed one leaves the summaries changed.
  Status settleBackgroundSave();

  static StoredSummaries load(const std::filesystem::path& file);

  std::filesystem::path file_;
  // Read and indexed on a thread of its own while the first listing runs; the first use waits
  // for it.
  BackgroundLoad<StoredSummaries> loaded_;
  std::uint32_t prunes_ = 0;
  bool dirty_ = false;
  // Declared after the summaries it reads: it goes first, and its end waits for the write.
  std::future<Status> pendingSave_;
};

}  // namespace nimbrel
