/*
 * Pins down the server side of the WebSocket code: the accept key, decoding of masked client
 * frames, encoding of unmasked server frames, and the HTTP handshake. decode() has three outcomes,
 * a frame, an error or a request for more bytes, and the tests separate them by the variant's
 * alternative. Frames are built either with encodeMasked() or byte by byte through bytes() where a
 * malformed or cut-off header is wanted.
 */
#include "NimbrelBridge/Server/WebSocket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace nimbrel::web_socket_test {
namespace {

namespace WebSocket = bridge::WebSocket;
using WebSocket::FrameError;
using WebSocket::Opcode;

constexpr std::array<unsigned char, 4> kMask{0x12, 0x34, 0x56, 0x78};

// Keeps the low 8 bits of each value; zero bytes are kept too, which a C string literal would
// lose.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Both a decoded frame and "more bytes needed" give nullopt, so this tells only whether decoding
// was refused, and why.
std::optional<FrameError> failure(const WebSocket::DecodeResult& result) {
  if (const auto* error = std::get_if<FrameError>(&result)) return *error;
  return std::nullopt;
}

TEST(WebSocket, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(WebSocket::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, DecodesMaskedFramesOneAtATime) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(WebSocket::decode(bytes({0x81}))));
  // Length 0 with the mask bit set still needs the four mask bytes, hence 2 + 4 = 6 consumed
  // below.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(WebSocket::decode(bytes({0x81, 0x80}))));
  const auto empty = std::get<WebSocket::Frame>(WebSocket::decode(bytes({0x81, 0x80, 1, 2, 3, 4})));
  EXPECT_EQ(empty.payload, "");
  EXPECT_EQ(empty.consumed, 6u);

  const std::string two = WebSocket::encodeMasked(Opcode::text, "hello", kMask) +
                          WebSocket::encodeMasked(Opcode::ping, "p", kMask);
  const auto first = std::get<WebSocket::Frame>(WebSocket::decode(two));
  EXPECT_EQ(first.opcode, Opcode::text);
  EXPECT_EQ(first.payload, "hello");
  // consumed is where the next frame starts: 2 + 4 + 5 = 11 bytes for "hello", leaving 7 for the
  // ping.
  const auto second = std::get<WebSocket::Frame>(WebSocket::decode(two.substr(first.consumed)));
  EXPECT_EQ(second.opcode, Opcode::ping);
  EXPECT_EQ(second.consumed, two.size() - first.consumed);

  std::string noFin = WebSocket::encodeMasked(Opcode::text, "x", kMask);
  // Text opcode with FIN clear: decode() hands out the fragment and leaves joining to its caller.
  noFin[0] = 0x01;
  EXPECT_EQ(std::get<WebSocket::Frame>(WebSocket::decode(noFin)).payload, "x");

  // 126 is the smallest payload that needs the 16-bit length, making the header 4 bytes, followed
  // by 4 mask bytes.
  const std::string medium(126, 'm');
  const auto sixteen = std::get<WebSocket::Frame>(
      WebSocket::decode(WebSocket::encodeMasked(Opcode::binary, medium, kMask)));
  EXPECT_EQ(sixteen.consumed, 4u + 4u + 126u);
  EXPECT_EQ(sixteen.payload, medium);
}

TEST(WebSocket, RefusesBadFramesBeforeTheirPayload) {
  EXPECT_EQ(failure(WebSocket::decode(bytes({0x81, 0x00}))), FrameError::unmasked);
  EXPECT_EQ(failure(WebSocket::decode(bytes({0x83, 0x80}))), FrameError::badOpcode);
  // This frame is also unmasked; the opcode error takes precedence.
  EXPECT_EQ(failure(WebSocket::decode(bytes({0x83, 0x00}))), FrameError::badOpcode);
  const auto withLength = [](std::uint64_t length) {
    // 0xFF is the mask bit plus 127, which announces an 8-byte length, written below with the
    // highest byte first.
    std::string frame = bytes({0x82, 0xFF});
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
    return frame;
  };
  EXPECT_EQ(failure(WebSocket::decode(withLength(std::uint64_t{1} << 63))), FrameError::tooLarge);
  // Ten header bytes are enough for the refusal, so a caller need not buffer a payload that is too
  // large.
  EXPECT_EQ(failure(WebSocket::decode(withLength(WebSocket::maxPayload + 1))),
            FrameError::tooLarge);
  // Exactly the maximum is allowed; "abcd" serves as the mask, and decoding then waits for the
  // payload.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      WebSocket::decode(withLength(WebSocket::maxPayload) + "abcd")));
  const std::string whole =
      withLength(WebSocket::maxPayload) + "abcd" + std::string(WebSocket::maxPayload, 'z');
  EXPECT_EQ(std::get<WebSocket::Frame>(WebSocket::decode(whole)).consumed, whole.size());
}

TEST(WebSocket, EncodesServerFrames) {
  // 0x03E8 is 1000, the normal close code, so the constant must be a whole frame and not just a
  // payload.
  EXPECT_EQ(WebSocket::encode(Opcode::close, bytes({0x03, 0xE8})), WebSocket::normalClose);
  EXPECT_EQ(WebSocket::encode(Opcode::ping, ""), bytes({0x89, 0x00}));
  EXPECT_EQ(WebSocket::encode(Opcode::text, std::string(125, 'a')).size(), 2u + 125u);
  // The length field changes form at 126 and again at 65536, so both sides of each boundary are
  // checked: headers of 2, 4, 4 and 10 bytes.
  EXPECT_EQ(WebSocket::encode(Opcode::text, std::string(126, 'a')).substr(0, 4),
            bytes({0x81, 0x7E, 0x00, 0x7E}));
  EXPECT_EQ(WebSocket::encode(Opcode::text, std::string(65535, 'a')).size(), 4u + 65535u);
  EXPECT_EQ(WebSocket::encode(Opcode::text, std::string(65536, 'a')).size(), 10u + 65536u);
}

TEST(WebSocket, Handshake) {
  bridge::HTTPRequest request;
  // Header names are given in lower case, while the upgrade value is matched regardless of case.
  request.headers = {{"upgrade", "WebSocket"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto accepted = WebSocket::handshake(request);
  EXPECT_TRUE(accepted.upgraded);
  EXPECT_EQ(accepted.response.serialize(),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  // Without the key no accept value can be computed; the refusal is an ordinary 400 response with
  // a JSON body.
  request.headers.erase("sec-websocket-key");
  const auto refused = WebSocket::handshake(request);
  EXPECT_FALSE(refused.upgraded);
  EXPECT_EQ(refused.response.status, 400);
  EXPECT_EQ(refused.response.body, "{\"error\":\"Expected a WebSocket upgrade\"}");
}

}  // namespace
}  // namespace nimbrel::web_socket_test
