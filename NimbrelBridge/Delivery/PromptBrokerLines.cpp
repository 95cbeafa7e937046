// The broker's two lines on a connection: the request line read as it comes and the reply line
// sent as the reader takes it. Both work on non-blocking sockets and never wait; the loop
// calls them again when the socket is ready and keeps their deadlines.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "NimbrelBridge/Delivery/PromptBrokerLoop.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge {

namespace prompt_lines {

Read readSome(int fd, std::string& buffer, std::size_t maxBytes) {
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::waiting;
    if (got <= 0) return Read::ended;
    const std::size_t before = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.size() > maxBytes) return Read::ended;
    const auto feed = buffer.find('\n', before);
    if (feed != std::string::npos) {
      buffer.resize(feed);
      return Read::line;
    }
  }
}

Send sendSome(int fd, std::string& left) {
  while (!left.empty()) {
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      left.erase(0, static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Send::waiting;
    return Send::failed;
  }
  return Send::done;
}

}  // namespace prompt_lines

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
