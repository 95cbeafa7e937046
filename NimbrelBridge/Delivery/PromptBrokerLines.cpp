// The broker's two lines on a connection: the request line read within its time limit and the
// reply line written to a reader that must take it in time. Both wait in short polls and keep
// their deadlines on the broker's clock.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge {

// Until a line feed; nothing when the peer ends first, the line grows too long or does not
// come within `lineTimeout`.
std::optional<std::string> PromptBroker::readLine(int fd) const {
  const double deadline = clock_->monotonic() + lineTimeout;
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (clock_->monotonic() >= deadline) return std::nullopt;
      pollfd watch{fd, POLLIN, 0};
      ::poll(&watch, 1, pollUntil(deadline));
      continue;
    }
    if (got <= 0) return std::nullopt;
    const std::size_t before = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.size() > maxLineBytes) return std::nullopt;
    const auto feed = buffer.find('\n', before);
    if (feed != std::string::npos) {
      buffer.resize(feed);
      return buffer;
    }
  }
}

// The whole line, unless the reader stops taking it for `replyTimeout`: then what is left is
// dropped and the caller closes the connection.
void PromptBroker::writeLine(int fd, std::string_view line) const {
  const double deadline = clock_->monotonic() + replyTimeout;
  while (!line.empty()) {
    const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      line.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (clock_->monotonic() >= deadline) return;
      pollfd watch{fd, POLLOUT, 0};
      ::poll(&watch, 1, pollUntil(deadline));
      continue;
    }
    return;
  }
}

// Milliseconds of poll up to the deadline on the clock, at most `holdPoll`, at least 1.
int PromptBroker::pollUntil(double deadline) const {
  const double left = std::ceil((deadline - clock_->monotonic()) * 1000);
  return static_cast<int>(std::max(1.0, std::min(left, static_cast<double>(holdPoll.count()))));
}

// Compact JSON and a line feed; nothing when the reply cannot be written as JSON.
std::optional<std::string> PromptBroker::line(const json::Value& reply) {
  auto text = json::write(reply.node(), json::Style::wire());
  if (!text) return std::nullopt;
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace nimbrel::bridge
