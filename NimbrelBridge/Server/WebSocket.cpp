#include "NimbrelBridge/Server/WebSocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <utility>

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
  const std::size_t start = frame.size();
  frame.resize(start + payload.size());
  char* out = frame.data() + start;
  const char* in = payload.data();
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ mask[i & 3]);
  }
  return frame;
}

namespace websocket_detail {

// One frame from the front of the buffer: masked frames from a client (the server's reading),
// unmasked ones from a server (the client's reading).
DecodeResult decodeFrame(std::string_view buffer, bool fromClient, std::uint64_t limit) {
  if (buffer.size() < 2) return std::monostate{};
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(buffer[at]); };
  const unsigned opcode = byte(0) & 0x0F;
  if (!isOpcode(opcode)) return FrameError::badOpcode;
  const bool masked = (byte(1) & 0x80) != 0;
  if (fromClient && !masked) return FrameError::unmasked;
  if (!fromClient && masked) return FrameError::masked;
  const unsigned form = byte(1) & 0x7F;
  std::uint64_t length = form;
  std::size_t header = 2;
  if (form == 127) {
    if (buffer.size() < 10) return std::monostate{};
    length = 0;
    for (std::size_t at = 2; at < 10; ++at) length = (length << 8) | byte(at);
    if (length > limit) return FrameError::tooLarge;
    header = 10;
  } else if (form == 126) {
    if (buffer.size() < 4) return std::monostate{};
    length = (static_cast<std::uint64_t>(byte(2)) << 8) | byte(3);
    header = 4;
  }
  if (length > limit) return FrameError::tooLarge;
  const std::size_t maskBytes = masked ? 4 : 0;
  const std::size_t total = header + maskBytes + static_cast<std::size_t>(length);
  if (buffer.size() < total) return std::monostate{};
  const std::size_t maskAt = header;
  Frame frame;
  frame.opcode = static_cast<Opcode>(opcode);
  frame.final = (byte(0) & 0x80) != 0;
  if (masked) {
    frame.payload.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(byte(maskAt + 4 + i) ^ byte(maskAt + i % 4));
    }
  } else {
    frame.payload.assign(buffer.substr(header, static_cast<std::size_t>(length)));
  }
  frame.consumed = total;
  return frame;
}

}  // namespace websocket_detail

DecodeResult decode(std::string_view buffer) {
  return websocket_detail::decodeFrame(buffer, true, maxPayload);
}

DecodeResult decodeFromServer(std::string_view buffer, std::uint64_t limit) {
  return websocket_detail::decodeFrame(buffer, false, limit);
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));  // a control frame carries at most 125 bytes
  return payload;
}

CloseInfo parseClosePayload(std::string_view payload) {
  CloseInfo info;
  if (payload.size() < 2) return info;
  info.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                         static_cast<unsigned char>(payload[1]));
  info.reason.assign(payload.substr(2));
  return info;
}

std::string upgradeRequest(std::string_view host, std::string_view target, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
      "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

bool acceptsUpgrade(std::string_view head, std::string_view key) {
  if (head.substr(0, 13) != "HTTP/1.1 101 " && head != "HTTP/1.1 101") return false;
  const std::string expected = "sec-websocket-accept: " + acceptKey(key);
  std::string lowered;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string line(head.substr(start, end - start));
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      for (std::size_t i = 0; i < colon; ++i) {
        if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
      }
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (line == expected) return true;
    }
    start = end + 2;
  }
  return false;
}

MessageAssembler::Result MessageAssembler::feed(Frame frame) {
  if (frame.opcode == Opcode::cont) {
    if (!open_) return Error::unexpectedContinuation;
  } else if (open_) {
    return Error::interleaved;
  } else {
    partial_ = Message{frame.opcode, {}};
  }
  if (partial_.payload.size() + frame.payload.size() > limit_) return Error::tooLarge;
  partial_.payload += frame.payload;
  open_ = !frame.final;
  if (open_) return std::monostate{};
  return std::exchange(partial_, Message{});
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
