#pragma once

#include <filesystem>
#include <string>

#include "Platform/Expected.hpp"

namespace nimbrel {

// An exclusive advisory lock (flock) on a lock file, held while the object lives. Every holder
// opens its own descriptor, so two holders in one process exclude each other as well.
class FileLock {
 public:
  // Opens the lock file, creating it with mode 0600 when missing, and takes the lock. Blocking
  // waits as long as it takes; otherwise a lock held elsewhere gives an error at once.
  static Expected<FileLock> acquire(const std::filesystem::path& lockFile, bool blocking = true);
  // Waits at most `patience` seconds for a lock held elsewhere; then says which file is busy.
  static Expected<FileLock> acquireWithin(const std::filesystem::path& lockFile, double patience);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd);
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Takes an exclusive flock on an open descriptor, waiting at most `patience` seconds. False when
// it is still held elsewhere by then (errno EWOULDBLOCK) or flock fails otherwise.
bool lockWithin(int fd, double patience);

// The sentence a command prints when `file` stayed locked by another process too long.
std::string busyFileSentence(const std::filesystem::path& file, double patience);

// The lock file that guards `target`: its path with ".lock" appended.
std::filesystem::path lockPathFor(const std::filesystem::path& target);

}  // namespace nimbrel
