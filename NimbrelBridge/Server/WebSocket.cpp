#include "NimbrelBridge/Server/WebSocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace nimbrel::bridge::WebSocket {

namespace {

std::string frameHeader(Opcode opcode, std::size_t length, bool masked) {
  std::string header;
  header.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const unsigned char maskBit = masked ? 0x80 : 0x00;
  if (length <= 125) {
    header.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 65535) {
    header.push_back(static_cast<char>(maskBit | 126));
    header.push_back(static_cast<char>((length >> 8) & 0xFF));
    header.push_back(static_cast<char>(length & 0xFF));
  } else {
    header.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      header.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
    }
  }
  return header;
}

bool isOpcode(unsigned value) {
  return value <= 2 || (value >= 8 && value <= 10);
}

}  // namespace

std::string acceptKey(std::string_view clientKey) {
  const std::string input = std::string(clientKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string encode(Opcode opcode, std::string_view payload) {
  std::string frame = frameHeader(opcode, payload.size(), false);
  frame.append(payload);
  return frame;
}

std::string encodeMasked(Opcode opcode, std::string_view payload,
                         const std::array<unsigned char, 4>& mask) {
  std::string frame = frameHeader(opcode, payload.size(), true);
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

DecodeResult decode(std::string_view buffer) {
  if (buffer.size() < 2) return std::monostate{};
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(buffer[at]); };
  const unsigned opcode = byte(0) & 0x0F;
  if (!isOpcode(opcode)) return FrameError::badOpcode;
  if ((byte(1) & 0x80) == 0) return FrameError::unmasked;
  const unsigned form = byte(1) & 0x7F;
  std::uint64_t length = form;
  std::size_t header = 2;
  if (form == 127) {
    if (buffer.size() < 10) return std::monostate{};
    length = 0;
    for (std::size_t at = 2; at < 10; ++at) length = (length << 8) | byte(at);
    if (length > maxPayload) return FrameError::tooLarge;
    header = 10;
  } else if (form == 126) {
    if (buffer.size() < 4) return std::monostate{};
    length = (static_cast<std::uint64_t>(byte(2)) << 8) | byte(3);
    header = 4;
  }
  const std::size_t total = header + 4 + static_cast<std::size_t>(length);
  if (buffer.size() < total) return std::monostate{};
  const std::size_t maskAt = header;
  Frame frame;
  frame.opcode = static_cast<Opcode>(opcode);
  frame.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < frame.payload.size(); ++i) {
    frame.payload[i] = static_cast<char>(byte(maskAt + 4 + i) ^ byte(maskAt + i % 4));
  }
  frame.consumed = total;
  return frame;
}

Handshake handshake(const HTTPRequest& request) {
  auto upgrade = request.header("upgrade");
  auto key = request.header("sec-websocket-key");
  std::string lowered = upgrade.value_or("");
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!upgrade || lowered != "websocket" || !key) {
    return {HTTPResponse::error(400, "Expected a WebSocket upgrade"), false};
  }
  HTTPResponse response{101,
                        {{"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Accept", acceptKey(*key)}},
                        {}};
  return {std::move(response), true};
}

}  // namespace nimbrel::bridge::WebSocket
