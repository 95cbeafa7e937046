/*
 * Sends one line over a Unix socket and waits for one line back, on a fresh connection for each
 * call. request() checks the socket file before connecting and the peer straight after, so nothing
 * is sent until both have passed. Connecting, sending and waiting all take their limits from one
 * steady-clock deadline. Every failure comes back as an empty optional without a reason, and no
 * state outlives a call.
 */
#include "NimbrelCore/Prompts/PromptSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace nimbrel::UnixSocket {
namespace {

// Owns one descriptor and closes it on every return path of request(). Copying is deleted because
// two owners would close the same number twice.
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

using Steady = std::chrono::steady_clock;

// The whole seconds of a time-out, at least 1.
std::chrono::seconds wholeSeconds(double timeout) {
  // Infinity and NaN become 1, and 2.9 becomes 2. The upper bound keeps the cast to an integer in
  // range.
  double seconds = std::isfinite(timeout) ? std::floor(timeout) : 1.0;
  if (seconds < 1) seconds = 1;
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The time left until `deadline`, at least a millisecond: 0 would mean no time-out at all.
timeval leftUntil(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now());
  // With 1.5 s left this is 1500000 microseconds, which splits into tv_sec 1 and tv_usec 500000.
  const std::int64_t micros = std::max<std::int64_t>(left.count(), 1000);
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return value;
}

int millisecondsUntil(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  // A passed deadline gives 0, so poll() only looks and returns; a negative number would make it
  // wait without end.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// lstat() doesn't follow links, so a symbolic link at the path is refused even when it leads to a
// socket of this user.
bool ownedSocketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

// The kernel supplies these credentials, so the answer doesn't rest on anything the peer sends.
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
  // maxPathBytes is below the size of sun_path on Linux, and the address was zeroed, so a
  // terminating zero always follows the copied path.
  std::memcpy(address.sun_path, path.data(), path.size());
  // One deadline for the whole exchange: a server whose backlog is full would hold connect()
  // for good without a send time-out, and one that sends a byte now and then would hold a
  // read time-out off for ever.
  const Steady::time_point deadline = Steady::now() + wholeSeconds(timeout);
  timeval limit = leftUntil(deadline);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  if (!peerIsUs(socket.get())) return std::nullopt;

  std::string out(line);
  out.push_back('\n');
  limit = leftUntil(deadline);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    sent = ::send(socket.get(), out.data(), out.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A send cut short by the time-out returns fewer bytes than asked. The server then lacks the
  // closing line feed, so the exchange is given up.
  if (sent != static_cast<ssize_t>(out.size())) return std::nullopt;

  std::string buffer;
  char chunk[4096];
  for (;;) {
    pollfd ready{socket.get(), POLLIN, 0};
    const int waited = ::poll(&ready, 1, millisecondsUntil(deadline));
    if (waited < 0 && errno == EINTR) continue;
    if (waited <= 0) break;
    // poll() can report a socket ready that then has nothing to read. MSG_DONTWAIT keeps recv()
    // from blocking past the deadline, and the loop goes back to poll().
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    const std::string_view piece(chunk, static_cast<std::size_t>(got));
    const std::size_t end = piece.find('\n');
    // Without a line feed `end` is npos and the whole piece is taken; bytes after a line feed are
    // dropped.
    buffer.append(piece.substr(0, end));
    if (buffer.size() > maxReplyBytes) return std::nullopt;
    if (end != std::string_view::npos) return buffer;
  }
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

}  // namespace nimbrel::UnixSocket
