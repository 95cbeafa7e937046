#include "Platform/OutsideFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace nimbrel {

std::optional<OutsideFile> OutsideFile::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OutsideFile(fd, info);
}

OutsideFile::OutsideFile(OutsideFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

OutsideFile& OutsideFile::operator=(OutsideFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
  }
  return *this;
}

OutsideFile::~OutsideFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<struct stat> OutsideFile::infoNow() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::nullopt;
  return info;
}

std::string OutsideFile::read(std::uint64_t limit) {
  std::string bytes;
  constexpr std::uint64_t chunk = 64 * 1024;
  while (bytes.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(chunk, limit - bytes.size()));
    const size_t had = bytes.size();
    bytes.resize(had + want);
    ssize_t got = ::read(fd_, bytes.data() + had, want);
    if (got < 0 && errno == EINTR) {
      bytes.resize(had);
      continue;
    }
    if (got < 0) return {};
    bytes.resize(had + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

bool OutsideFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<std::string> readOutsideFile(const std::filesystem::path& file, std::uint64_t limit) {
  auto opened = OutsideFile::open(file);
  if (!opened) return std::nullopt;
  std::string bytes = opened->read(limit + 1);
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace nimbrel
