#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The client side of the prompt socket: one JSON line out, one line back, per connection.
namespace nimbrel::UnixSocket {

// The longest socket path tried, in bytes.
inline constexpr std::size_t maxPathBytes = 103;

// The longest reply line taken, in bytes; a longer one counts as no reply.
inline constexpr std::size_t maxReplyBytes = 1048576;

// Sends `line` and a line feed to the socket at `path` and returns the reply up to its first
// line feed (or all that came before the server closed). `timeout` seconds (whole seconds,
// at least 1) bound the whole exchange: connect, send and reply. Nothing when no reply came
// in time or the reply is longer than maxReplyBytes.
// Whoever answers there approves tool uses, so the path must be a socket owned by this user
// and the peer must run as this user; anything else counts as no reply.
std::optional<std::string> request(const std::string& path, std::string_view line, double timeout);

}  // namespace nimbrel::UnixSocket
