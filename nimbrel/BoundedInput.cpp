/*
 * Reads input under limits, in two ways. `readBoundedStream` polls before each read, so a silent
 * descriptor can't hold it past its deadline; `readSecretLine` blocks until a line feed, the end
 * of input, an error or too much text. Both retry a read broken off by a signal and give no
 * partial text when a limit is passed.
 */
#include "nimbrel/BoundedInput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace nimbrel::cli {

std::optional<std::string> readBoundedStream(int fd, std::size_t limit, double seconds) {
  using Steady = std::chrono::steady_clock;
  // An infinite or NaN time can't be converted to clock ticks; it becomes 0, and the first check
  // below then returns nothing.
  const auto budget = std::chrono::duration<double>(std::isfinite(seconds) ? seconds : 0);
  const Steady::time_point deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(budget);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd input{fd, POLLIN, 0};
    // The cap keeps the wait within an int.
    const int ready = ::poll(&input, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;                           // the deadline is checked at the top
    // `bytes` never exceeds `limit` here, so the subtraction can't wrap. With a limit of 10 and 8
    // bytes held, room is 3: an eleventh byte proves the overflow.
    const std::size_t room = limit - bytes.size() + 1;  // one byte more tells of an overflow
    const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, room));
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > limit) return std::nullopt;
  }
}

SecretLine readSecretLine(std::size_t limit) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int fd = tty >= 0 ? tty : STDIN_FILENO;
  termios saved{};
  const bool terminal = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the final line feed, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  SecretLine result;
  std::string line;
  bool any = false;
  bool failed = false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    any = true;
    const std::string_view piece(chunk, static_cast<std::size_t>(got));
    const std::size_t end = piece.find('\n');
    // Without a line feed `end` is npos, and the whole piece is taken.
    const std::string_view part = piece.substr(0, end);
    if (line.size() + part.size() > limit) {
      result.tooLong = true;
      break;
    }
    line.append(part);
    if (end != std::string_view::npos) break;
  }
  // The loop is left only by `break`, so each outcome, failures included, passes through this
  // restore.
  if (terminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (tty >= 0) ::close(tty);
  // An input that ends at once gives no text; a bare line feed gives an empty one.
  if (!failed && any && !result.tooLong) result.text = std::move(line);
  return result;
}

}  // namespace nimbrel::cli
