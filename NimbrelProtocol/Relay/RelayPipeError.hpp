#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

// What the relay's stream layer shares between the Mac and the phone, without sockets: its
// user-facing errors, the relay's own control texts and the size limits of stream messages.
namespace nimbrel::relay {

struct RelayPipeError {
  enum class Kind { closed, timeout };
  Kind kind = Kind::closed;
  std::string text;  // for `closed`: the relay's reason, possibly empty

  static RelayPipeError closed(std::string text) { return {Kind::closed, std::move(text)}; }
  static RelayPipeError timeout() { return {Kind::timeout, {}}; }

  // "The relay closed the connection." for an empty reason; "The relay didn't answer in time."
  std::string description() const;
  Error error() const { return Error{description()}; }
  bool operator==(const RelayPipeError&) const = default;
};

// `closed(reason)` when the peer's close reason is non-empty UTF-8 text, otherwise nothing.
std::optional<RelayPipeError> closeError(const std::optional<std::string>& closeReason);

// The relay's keep-alive texts on a stream socket, skipped once a pipe runs: exactly
// {"t":"ping"} or {"t":"pong"}, written without any space.
bool isRelayControl(std::string_view text);

// A local read is at most this much, so a sealed frame is at most kMaxFrameBytes.
inline constexpr std::size_t kMaxLocalRead = 65536;
inline constexpr std::size_t kMaxFrameBytes = kMaxLocalRead + 16;
// Stream sockets on both ends accept messages up to 2 MiB.
inline constexpr std::size_t kMaxStreamMessage = 2097152;

}  // namespace nimbrel::relay
