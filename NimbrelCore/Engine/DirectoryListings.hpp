#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel {

// The names in a folder, without "." and ".."; empty when it cannot be listed.
std::vector<std::string> listFolder(const std::string& path);

// Folder listings re-read only when a folder's modification time changes, walked in passes.
// One walker owns an instance and uses it from one thread at a time.
class DirectoryListings {
 public:
  // The folder's entry names in the order the file system gives them; empty when the path is
  // not a folder. A folder is marked as seen in the current pass. The list stays valid until
  // the next call for the same path or the end of the pass.
  const std::vector<std::string>& names(const std::string& path);
  // Starts a pass: nothing is seen yet.
  void beginPass() { seen_.clear(); }
  // Forgets the listings of folders not seen in this pass.
  void endPass();
  // Grows with every folder listed anew, every cached folder found gone and every pass end
  // that forgot listings; a walker compares it before and after a stretch of calls.
  std::int64_t changes() const { return changes_; }
  bool seenNothing() const { return seen_.empty(); }

 private:
  struct Listing {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::vector<std::string> names;
  };
  std::unordered_map<std::string, Listing> cache_;
  std::set<std::string> seen_;
  std::int64_t changes_ = 0;
};

}  // namespace nimbrel
