#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// A regular file of another program, opened for reading only. Opening never waits (a FIFO or
// device in its place is refused, not opened for good).
class OutsideFile {
 public:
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
  // Moves the position; false when that failed (the position is then unchanged).
  bool seek(std::uint64_t offset);

 private:
  OutsideFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  int fd_ = -1;
  struct stat info_ {};
};

// Whole regular file of at most `limit` bytes; nothing when it cannot be read or is larger.
std::optional<std::string> readOutsideFile(const std::filesystem::path& file, std::uint64_t limit);

}  // namespace nimbrel
