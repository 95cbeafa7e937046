/*
 * Makes the file changes of a move with POSIX calls and hands each failure back as a Status
 * instead of throwing. `MoveFileOps::real` bundles these calls into one table, while `replaceFile`
 * works through whichever table it is given, so a substituted write or rename takes effect there
 * too.
 */
#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/AtomicFile.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel {

namespace move_file_ops_detail {

Error systemError(std::string_view what, const std::filesystem::path& file, int code) {
  return Error{std::string(what) + " " + file.string() + ": " + std::strerror(code)};
}

// `mode` counts only when the open creates the file, and the umask can narrow it. O_NOFOLLOW makes
// a symlink at the last path component fail the open, so bytes are not written through it.
Status writeBytes(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("could not write", file, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // errno is copied first, since close may overwrite it.
      int code = errno;
      ::close(fd);
      return systemError("could not write", file, code);
    }
    // A write may take only part: of 10 bytes with 6 taken, `done` is 6 and the next call offers
    // the last 4.
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) return systemError("could not write", file, errno);
  return {};
}

Status moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  if (code == EINVAL || code == ENOSYS) {
    // A file system without the flag: a check before the move, the best it allows.
    struct stat info {};
    // lstat also sees a dangling symlink, which counts as something standing there.
    if (::lstat(to.c_str(), &info) == 0) return Error{"exists: " + to.string()};
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    code = errno;
  }
  if (code == EEXIST) return Error{"exists: " + to.string()};
  return systemError("could not move", from, code);
}

}  // namespace move_file_ops_detail

Status replaceFile(const std::filesystem::path& target, std::string_view bytes,
                   const MoveFileOps& ops) {
  // Staying in the target's folder lets the rename work within one file system; the random part
  // keeps simultaneous writers apart.
  const std::filesystem::path temporary =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + randomUuidOrAbort());
  if (auto wrote = ops.write(temporary, bytes, 0600); !wrote) {
    (void)ops.remove(temporary);
    return wrote;
  }
  if (auto renamed = ops.rename(temporary, target); !renamed) {
    (void)ops.remove(temporary);
    return renamed;
  }
  return {};
}

const MoveFileOps& MoveFileOps::real() {
  using namespace move_file_ops_detail;
  // The entries follow the member order of the struct. `rename`, `moveNew` and `link` share one
  // signature, so swapping them would still compile.
  static const MoveFileOps ops{
      writeBytes,
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0)
          return systemError("could not move", from, errno);
        return {};
      },
      moveWithoutReplacing,
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> Status {
        if (::link(from.c_str(), to.c_str()) == 0) return {};
        int code = errno;
        if (code == EEXIST) return Error{"exists: " + to.string()};
        return Error{std::strerror(code)};
      },
      [](const std::filesystem::path& file) -> Status {
        // A file already gone counts as removed, so cleanup after a write that never created its
        // temporary file succeeds.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
          return systemError("could not remove", file, errno);
        }
        return {};
      },
      [](const std::filesystem::path& folder) -> Status { return ensureFolder(folder, 0700); },
  };
  return ops;
}

}  // namespace nimbrel
