#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

namespace nimbrel {

// The cap on one of our own files read whole: far above any real one, far below what could
// exhaust the process.
inline constexpr std::uint64_t kOwnFileLimit = 64 * 1024 * 1024;

// A regular file, opened for reading only. Every file the system reads goes through here, its
// own as well as other programs': opening never waits (a FIFO or device in its place is
// refused, not opened for good), and whole reads are capped.
class OutsideFile {
 public:
  // Nothing when the file cannot be opened or is not a regular file; errno then tells why
  // (EINVAL for a FIFO or device, EISDIR for a folder).
  static std::optional<OutsideFile> open(const std::filesystem::path& file);

  OutsideFile(OutsideFile&& other) noexcept;
  OutsideFile& operator=(OutsideFile&& other) noexcept;
  OutsideFile(const OutsideFile&) = delete;
  OutsideFile& operator=(const OutsideFile&) = delete;
  ~OutsideFile();

  // The file's status when it was opened.
  const struct stat& info() const { return info_; }
  // Its status now; nothing when that cannot be read.
  std::optional<struct stat> infoNow() const;
  // Up to `limit` bytes from the current position; nothing at all after a read error.
  std::string read(std::uint64_t limit);
  // Up to `count` bytes at an absolute position, which a failed read can never move: the
  // number read, 0 at the end of the file, -1 on an error.
  ssize_t readAt(char* into, std::size_t count, std::uint64_t position);
  // Moves the position; false when that failed (the position is then unchanged).
  bool seek(std::uint64_t offset);
  // Waits for an exclusive advisory lock on the file, which writers that append to it hold
  // while they write; false when the lock cannot be had.
  bool lockExclusive();

 private:
  OutsideFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  int fd_ = -1;
  struct stat info_ {};
};

// Whole regular file of at most `limit` bytes; nothing when it cannot be read or is larger.
// errno then tells why (EFBIG for a file over the limit).
std::optional<std::string> readOutsideFile(const std::filesystem::path& file, std::uint64_t limit);

// The same, with a sentence naming the file when it cannot be read.
Expected<std::string> readWholeFile(const std::filesystem::path& file,
                                    std::uint64_t limit = kOwnFileLimit);

}  // namespace nimbrel
