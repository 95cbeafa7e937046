/*
 * Opens a regular file read-only, keeps its descriptor in a move-only object and reads it either
 * from the moving position or at absolute offsets. Reads and the lock are tried again when a
 * signal interrupts them. The whole-file functions build on this: readOutsideFile checks the size
 * seen at opening, then reads at offsets until the end or just past the limit and leaves the
 * reason for a failure in errno, which readWholeFile turns into a sentence.
 */
#include "Platform/OutsideFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "Platform/SystemError.hpp"

namespace nimbrel {

std::optional<OutsideFile> OutsideFile::open(const std::filesystem::path& file) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is checked afterwards on the descriptor,
  // so the file checked is the file read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = code;
    return std::nullopt;
  }
  return OutsideFile(fd, info);
}

// The source is left with -1, which its destructor skips; otherwise both objects would close the
// same descriptor number.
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
  // Read into a buffer on the stack and appended, so that only the bytes read are written:
  // a whole chunk zeroed ahead of each read costs a page fault a page, also for a file of a few
  // bytes.
  std::string bytes;
  std::array<char, 16 * 1024> chunk;
  while (bytes.size() < limit) {
    // With a limit of 20000, the first read asks for 16384 bytes and, if it gets them all, the
    // next for 3616.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - bytes.size()));
    const ssize_t got = ::read(fd_, chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

ssize_t OutsideFile::readAt(char* into, std::size_t count, std::uint64_t position) {
  // off_t is signed, so a larger position would turn negative in the cast.
  if (position > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  while (true) {
    const ssize_t n = ::pread(fd_, into, count, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool OutsideFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool OutsideFile::lockExclusive() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::optional<std::string> readOutsideFile(const std::filesystem::path& file, std::uint64_t limit) {
  auto opened = OutsideFile::open(file);
  if (!opened) return std::nullopt;
  if (static_cast<std::uint64_t>(opened->info().st_size) > limit) {
    errno = EFBIG;
    return std::nullopt;
  }
  // One read of the size seen at opening and a byte more; the size may have changed since,
  // so the read goes on until the end, one byte past the limit at most.
  const auto seen = static_cast<std::uint64_t>(opened->info().st_size);
  std::string bytes(static_cast<std::size_t>(std::min(seen, limit) + 1), '\0');
  const ssize_t first = opened->readAt(bytes.data(), bytes.size(), 0);
  if (first < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(first));
  std::array<char, 16 * 1024> more;
  // With a limit of 100 and 10 bytes read so far, up to 91 more are asked for: a 101st byte is
  // what proves the file too large, while a read of 0 ends the loop.
  while (bytes.size() <= limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(more.size(), limit + 1 - bytes.size()));
    const ssize_t got = opened->readAt(more.data(), want, bytes.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(more.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > limit) {
    errno = EFBIG;
    return std::nullopt;
  }
  return bytes;
}

Expected<std::string> readWholeFile(const std::filesystem::path& file, std::uint64_t limit) {
  auto bytes = readOutsideFile(file, limit);
  if (bytes) return std::move(*bytes);
  // Saved before the formatting below, which may change errno.
  const int code = errno;
  if (code == EFBIG) {
    return Error{
        fmt::format("Couldn't read {}: it is larger than {} bytes.", file.string(), limit)};
  }
  if (code == EINVAL) {
    return Error{fmt::format("Couldn't read {}: it is not a regular file.", file.string())};
  }
  return Error{fmt::format("Couldn't read {}: {}.", file.string(), systemErrorText(code))};
}

}  // namespace nimbrel
