#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel {

// The names in a folder, without "." and ".."; empty when it cannot be listed.
std::vector<std::string> listFolder(const std::string& path);

// Listings that several walkers of the same folders share: a folder is read once for all of
// them at each modification time, and its names are held once. Any thread. A walker that asks
// for a folder another is reading waits for that reading rather than making its own.
class SharedListings {
 public:
  using Names = std::vector<std::string>;
  // The names of the folder at `path` when its modification time is `sec`.`nsec`: those a walker
  // still holds from a reading at that time, or else read now.
  std::shared_ptr<const Names> names(const std::string& path, std::int64_t sec, std::int64_t nsec);

 private:
  struct Slot {
    bool reading = false;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::weak_ptr<const Names> names;  // the walkers hold it; the last one to let go frees it
  };
  // Drops the slots of folders no walker holds, once the slots have doubled since the last time.
  void sweep();

  std::mutex mutex_;
  std::condition_variable read_;
  std::unordered_map<std::string, Slot> slots_;
  std::size_t sweepAt_ = 64;
};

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
  // Takes folders others have read at the same modification time from `shared`, and offers
  // those this walker reads. Set before the first listing.
  void shareWith(std::shared_ptr<SharedListings> shared) { shared_ = std::move(shared); }

 private:
  struct Listing {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  std::shared_ptr<SharedListings> shared_;
  std::unordered_map<std::string, Listing> cache_;
  std::set<std::string> seen_;
  std::int64_t changes_ = 0;
};

}  // namespace nimbrel
