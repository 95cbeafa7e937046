#include "NimbrelCore/Prompts/PromptSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace nimbrel::UnixSocket {
namespace {

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

timeval wholeSeconds(double timeout) {
  double seconds = std::isfinite(timeout) ? std::floor(timeout) : 1.0;
  if (seconds < 1) seconds = 1;
  if (seconds > 1e9) seconds = 1e9;
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds);
  return value;
}

bool ownedSocketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

bool peerIsUs(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

}  // namespace

std::optional<std::string> request(const std::string& path, std::string_view line, double timeout) {
  if (path.size() > maxPathBytes) return std::nullopt;
  if (!ownedSocketFile(path)) return std::nullopt;
  SocketFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A server whose backlog is full would hold connect() for good without a send time-out.
  const timeval limit = wholeSeconds(timeout);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  if (!peerIsUs(socket.get())) return std::nullopt;

  std::string out(line);
  out.push_back('\n');
  ssize_t sent;
  do {
    sent = ::send(socket.get(), out.data(), out.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(out.size())) return std::nullopt;

  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (auto end = buffer.find('\n'); end != std::string::npos) return buffer.substr(0, end);
  }
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

}  // namespace nimbrel::UnixSocket
