#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelBridge/Server/HTTPMessage.hpp"

// RFC 6455 framing for the bridge's WebSocket channels: the opening handshake, reading one
// masked client frame from the front of a buffer and writing unmasked server frames; and the
// client role the relay connector speaks: the upgrade request, reading unmasked server frames,
// whole messages from continuation frames, and close codes with reasons.
namespace nimbrel::bridge::WebSocket {

enum class Opcode : std::uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
enum class FrameError { unmasked, tooLarge, badOpcode, masked };

inline constexpr std::uint64_t maxPayload = 1048576;

struct Frame {
  Opcode opcode = Opcode::text;
  std::string payload;
  std::size_t consumed = 0;
  bool final = true;  // the FIN bit: the last frame of its message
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

// Client role ------------------------------------------------------------------------------

// One unmasked server frame of at most `limit` payload bytes from the front of the buffer.
DecodeResult decodeFromServer(std::string_view buffer, std::uint64_t limit);

// A close frame's payload: the status code (big-endian) then the UTF-8 reason.
std::string closePayload(std::uint16_t code, std::string_view reason);
struct CloseInfo {
  std::optional<std::uint16_t> code;  // none when the peer sent no code
  std::string reason;
};
CloseInfo parseClosePayload(std::string_view payload);

// The GET that asks a server to upgrade; `target` is the path with its query.
std::string upgradeRequest(std::string_view host, std::string_view target, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers);
// True when the response head (up to the blank line) is a 101 that accepts `key`.
bool acceptsUpgrade(std::string_view head, std::string_view key);

// Joins data frames (a first frame, then continuation frames) into whole messages.
class MessageAssembler {
 public:
  struct Message {
    Opcode opcode = Opcode::binary;  // text or binary
    std::string payload;
  };
  enum class Error { tooLarge, unexpectedContinuation, interleaved };
  using Result = std::variant<std::monostate, Message, Error>;

  explicit MessageAssembler(std::uint64_t limit) : limit_(limit) {}
  // Feeds one data frame (text, binary or continuation): a whole message once its last frame
  // arrives, nothing while it is still open, or an error.
  Result feed(Frame frame);

 private:
  std::uint64_t limit_;
  bool open_ = false;
  Message partial_;
};

}  // namespace nimbrel::bridge::WebSocket
