#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelBridge/Server/HTTPMessage.hpp"

// RFC 6455 framing for the bridge's WebSocket channels: the opening handshake, reading one
// masked client frame from the front of a buffer and writing unmasked server frames.
namespace nimbrel::bridge::WebSocket {

enum class Opcode : std::uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
enum class FrameError { unmasked, tooLarge, badOpcode };

inline constexpr std::uint64_t maxPayload = 1048576;

struct Frame {
  Opcode opcode = Opcode::text;
  std::string payload;
  std::size_t consumed = 0;
};

// Nothing yet (wait for more bytes), one frame, or an error.
using DecodeResult = std::variant<std::monostate, Frame, FrameError>;

std::string acceptKey(std::string_view clientKey);
std::string encode(Opcode opcode, std::string_view payload);
std::string encodeMasked(Opcode opcode, std::string_view payload,
                         const std::array<unsigned char, 4>& mask);
DecodeResult decode(std::string_view buffer);

// The close frame with status 1000, the only one the server sends.
inline constexpr std::string_view normalClose{"\x88\x02\x03\xE8", 4};

// The 101 answer to an upgrade request, or the 400 "Expected a WebSocket upgrade".
struct Handshake {
  HTTPResponse response;
  bool upgraded = false;
};
Handshake handshake(const HTTPRequest& request);

}  // namespace nimbrel::bridge::WebSocket
