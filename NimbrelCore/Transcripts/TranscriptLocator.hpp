#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelCore/Transcripts/TranscriptMap.hpp"

namespace nimbrel {

// Finds transcripts under Claude Code's projects folders:
//   <root>/<project>/<id>.jsonl                       the main transcript of session <id>
//   <root>/<project>/<id>/subagents/<name>.jsonl      a subagent transcript (<id>: 36 characters)
// A root's map is rebuilt only when a listing under it changed. Used from one thread at a time.
class TranscriptLocator {
 public:
  // `roots` in priority order; see merge for an id found under several roots.
  TranscriptMap locate(const std::vector<std::filesystem::path>& roots);
  // The same, shared with this locator while it keeps it: one root's map is not copied.
  std::shared_ptr<const TranscriptMap> locateShared(
      const std::vector<std::filesystem::path>& roots);

  // One map from several in priority order: the first non-empty map whole, then ids not yet
  // present. A later list replaces a kept one only when its main transcript is strictly newer
  // (a missing or unreadable main transcript counts as the distant past). Lists of two maps
  // are never combined.
  static TranscriptMap merge(const std::vector<TranscriptMap>& maps);

  const DirectoryListings& listings() const { return listings_; }
  // Folders other walkers read are taken from `shared` (see DirectoryListings::shareWith).
  void shareListings(std::shared_ptr<SharedListings> shared) {
    listings_.shareWith(std::move(shared));
  }
  size_t rootsKept() const { return perRoot_.size(); }

 private:
  DirectoryListings listings_;
  std::map<std::string, std::shared_ptr<const TranscriptMap>> perRoot_;
};

}  // namespace nimbrel
