#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/AtomicFile.hpp"

namespace nimbrel {

namespace move_file_ops_detail {

Error systemError(std::string_view what, const std::filesystem::path& file, int code) {
  return Error{std::string(what) + " " + file.string() + ": " + std::strerror(code)};
}

Status writeBytes(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("could not write", file, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int code = errno;
      ::close(fd);
      return systemError("could not write", file, code);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) return systemError("could not write", file, errno);
  return {};
}

}  // namespace move_file_ops_detail

const MoveFileOps& MoveFileOps::real() {
  using namespace move_file_ops_detail;
  static const MoveFileOps ops{
      writeBytes,
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0)
          return systemError("could not move", from, errno);
        return {};
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> Status {
        if (::link(from.c_str(), to.c_str()) == 0) return {};
        int code = errno;
        if (code == EEXIST) return Error{"exists: " + to.string()};
        return Error{std::strerror(code)};
      },
      [](const std::filesystem::path& file) -> Status {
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
