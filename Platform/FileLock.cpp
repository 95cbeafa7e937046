/*
 * Takes exclusive flock locks on lock files and hands them out as movable FileLock objects. Both
 * acquire functions open a descriptor, lock it and pass it to the private constructor;
 * acquireWithin() leaves the waiting to lockWithin(), which gives its reason through errno. The
 * lock ends when release() closes the descriptor, and the lock file itself stays on disk.
 */
#include "Platform/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "Platform/SystemError.hpp"

namespace nimbrel {

Expected<FileLock> FileLock::acquire(const std::filesystem::path& lockFile, bool blocking) {
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold the
  // lock after this object is gone.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error{fmt::format("Couldn't open the lock file {}: {}.", lockFile.string(),
                             systemErrorText(errno))};
  }
  int operation = blocking ? LOCK_EX : LOCK_EX | LOCK_NB;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, since close() may change errno.
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return Error{fmt::format("The lock {} is held by someone else.", lockFile.string())};
    }
    return Error{fmt::format("Couldn't lock {}: {}.", lockFile.string(), systemErrorText(code))};
  }
  return FileLock(lockFile, fd);
}

Expected<FileLock> FileLock::acquireWithin(const std::filesystem::path& lockFile, double patience) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error{fmt::format("Couldn't open the lock file {}: {}.", lockFile.string(),
                             systemErrorText(errno))};
  }
  if (!lockWithin(fd, patience)) {
    const int code = errno;
    ::close(fd);
    std::filesystem::path guarded = lockFile;
    // Undoes lockPathFor() for the message: notes.txt.lock is reported as notes.txt.
    if (guarded.extension() == ".lock") guarded.replace_extension();
    if (code == EWOULDBLOCK) return Error{busyFileSentence(guarded, patience)};
    return Error{fmt::format("Couldn't lock {}: {}.", lockFile.string(), systemErrorText(code))};
  }
  return FileLock(lockFile, fd);
}

bool lockWithin(int fd, double patience) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(patience, 0.0)));
  // Pauses run 2, 4, 8, 16, 32, then 50 ms. The deadline is checked after an attempt, so a
  // patience of 0 still tries once, and a wait can overrun by one pause.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string busyFileSentence(const std::filesystem::path& file, double patience) {
  return fmt::format(
      "{} is busy: another process has held its lock for {:g} seconds. Try again once it is "
      "done.",
      file.string(), patience);
}

FileLock::FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // The source must give up the descriptor, or its destructor would close it and drop the lock.
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last descriptor drops the lock
    fd_ = -1;
  }
}

std::filesystem::path lockPathFor(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  // Appended, not swapped for the extension, so notes.txt and notes.md get different locks.
  lock += ".lock";
  return lock;
}

}  // namespace nimbrel
