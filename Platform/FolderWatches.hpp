#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace nimbrel {

// Paths watched through one inotify descriptor, each folder together with every folder below
// it: inotify watches one folder at a time, so a folder that appears inside a watched one gets
// a watch of its own as soon as its creation is read. No thread and no lock of its own: one
// owner at a time.
class FolderWatches {
 public:
  struct Changes {
    // Changed paths in the order the kernel reported them, each once. A folder that appeared
    // comes with the files already inside it (written before its watch existed).
    std::vector<std::string> paths;
    // The kernel's queue overflowed and changes were lost; every folder has been watched again.
    bool lost = false;
  };

  FolderWatches();
  ~FolderWatches();
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  // What to wait on for readability; -1 when inotify could not be opened.
  int descriptor() const { return fd_; }

  // Watches exactly these paths (absolute, resolved) and the folders below them. Does nothing
  // when they are the roots already and each root still has its watch.
  void watch(const std::vector<std::string>& roots);
  // Watches every folder below the roots again: after lost events, or to retry after running
  // out of watches (reopening inotify when it could not be opened).
  void rewatch();
  // Reads every event waiting, without blocking.
  Changes read();

  const std::vector<std::string>& roots() const { return roots_; }
  std::size_t watchCount() const { return paths_.size(); }
  // Some folder under the roots has no watch: the system ran out of watches, or inotify
  // cannot be used at all.
  bool exhausted() const;
  // Why, as one sentence without its full stop; empty when nothing is missing.
  std::string shortage() const;

 private:
  void open();
  bool isRoot(const std::string& path) const;
  // Adds watches for the path and every folder below it; with `found`, also lists the files
  // inside. False when the system has run out of watches.
  bool addTree(const std::string& path, std::vector<std::string>* found);
  void removeTree(const std::string& path);
  void removeAll();

  int fd_ = -1;
  int openError_ = 0;
  int addError_ = 0;
  std::vector<std::string> roots_;
  std::map<int, std::string> paths_;  // watch descriptor -> watched path
  bool rootLost_ = false;
};

}  // namespace nimbrel
