/*
 * Checks the client side of the WebSocket code by feeding it bytes that the same library's
 * encoders build, so no socket is opened. Frames go from fragment() through frameOf() into a
 * MessageAssembler, which keeps state between feeds; the order of the feed calls is therefore part
 * of each expectation. The last test covers close payloads, the upgrade request text and the
 * judging of the server's answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "NimbrelBridge/Server/WebSocket.hpp"

namespace nimbrel::web_socket_client_test {
namespace {

namespace WebSocket = bridge::WebSocket;
using WebSocket::FrameError;
using WebSocket::MessageAssembler;
using WebSocket::Opcode;

std::string fragment(Opcode opcode, std::string_view payload, bool final) {
  std::string frame = WebSocket::encode(opcode, payload);
  // encode() sets the FIN bit, the top bit of the first byte; clearing it marks a frame that has
  // more to follow, e.g. text 0x81 becomes 0x01.
  if (!final) frame[0] = static_cast<char>(frame[0] & 0x7F);
  return frame;
}

WebSocket::Frame frameOf(const std::string& bytes) {
  // std::get throws if decoding gave an error or wants more bytes, so pass one complete unmasked
  // frame of at most 2 MiB.
  return std::get<WebSocket::Frame>(WebSocket::decodeFromServer(bytes, 1 << 21));
}

TEST(WebSocketClient, ReadsUnmaskedServerFramesWithinTheLimit) {
  const std::string big(70000, 'x');
  const auto frame = frameOf(WebSocket::encode(Opcode::binary, big));
  EXPECT_EQ(frame.payload, big);
  EXPECT_TRUE(frame.final);
  // 70000 does not fit a 16-bit length, so the header is 2 bytes plus an 8-byte length.
  EXPECT_EQ(frame.consumed, big.size() + 10);
  const std::string masked = WebSocket::encodeMasked(Opcode::text, "hi", {1, 2, 3, 4});
  EXPECT_EQ(std::get<FrameError>(WebSocket::decodeFromServer(masked, 100)), FrameError::masked);
  EXPECT_EQ(std::get<FrameError>(
                WebSocket::decodeFromServer(WebSocket::encode(Opcode::text, big), 65536)),
            FrameError::tooLarge);
  // The header is complete but only 90 of 70000 payload bytes are there: that means "wait for
  // more", not an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      WebSocket::decodeFromServer(WebSocket::encode(Opcode::text, big).substr(0, 100), 1 << 21)));
  // The server's own reading is unchanged: unmasked frames from a client are refused.
  EXPECT_EQ(std::get<FrameError>(WebSocket::decode(WebSocket::encode(Opcode::text, "x"))),
            FrameError::unmasked);
}

TEST(WebSocketClient, JoinsContinuationFramesUpToTheMessageLimit) {
  MessageAssembler assembler(10);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      assembler.feed(frameOf(fragment(Opcode::text, "abc", false)))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      assembler.feed(frameOf(fragment(Opcode::cont, "def", false)))));
  auto whole = assembler.feed(frameOf(fragment(Opcode::cont, "g", true)));
  const auto& message = std::get<MessageAssembler::Message>(whole);
  // The opcode comes from the first fragment, not from the continuations; 3 + 3 + 1 bytes stay
  // under the limit of 10.
  EXPECT_EQ(message.opcode, Opcode::text);
  EXPECT_EQ(message.payload, "abcdefg");

  // Delivering the message closed it, so a further continuation has nothing to continue.
  EXPECT_EQ(
      std::get<MessageAssembler::Error>(assembler.feed(frameOf(fragment(Opcode::cont, "x", true)))),
      MessageAssembler::Error::unexpectedContinuation);
  (void)assembler.feed(frameOf(fragment(Opcode::binary, "12345", false)));
  // The binary message is still open, and a new text frame may not start inside it.
  EXPECT_EQ(
      std::get<MessageAssembler::Error>(assembler.feed(frameOf(fragment(Opcode::text, "x", true)))),
      MessageAssembler::Error::interleaved);
  MessageAssembler small(4);
  (void)small.feed(frameOf(fragment(Opcode::binary, "123", false)));
  // The limit applies to the joined size: 3 + 2 exceeds 4 although each piece fits.
  EXPECT_EQ(
      std::get<MessageAssembler::Error>(small.feed(frameOf(fragment(Opcode::cont, "45", true)))),
      MessageAssembler::Error::tooLarge);
}

TEST(WebSocketClient, CloseCodesReasonsAndTheUpgrade) {
  const auto info = WebSocket::parseClosePayload(WebSocket::closePayload(4409, "replaced"));
  EXPECT_EQ(info.code, 4409);
  EXPECT_EQ(info.reason, "replaced");
  EXPECT_FALSE(WebSocket::parseClosePayload("").code);
  // A control frame carries at most 125 bytes, so after the 2-byte code only 123 of the 200 reason
  // bytes remain.
  EXPECT_EQ(WebSocket::closePayload(1000, std::string(200, 'r')).size(), 125u);

  const std::string request =
      WebSocket::upgradeRequest("relay.example:443", "/v1/mac/id",
                                "dGhlIHNhbXBsZSBub25jZQ==", {{"Authorization", "Bearer s"}});
  EXPECT_EQ(request.substr(0, 28), "GET /v1/mac/id HTTP/1.1\r\nHos");
  EXPECT_NE(request.find("\r\nAuthorization: Bearer s\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);

  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_TRUE(WebSocket::acceptsUpgrade(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: "
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
      key));
  // Header names match in any case, a trailing space is ignored, and the reason phrase does not
  // matter.
  EXPECT_TRUE(
      WebSocket::acceptsUpgrade("HTTP/1.1 101 OK\r\nsec-websocket-accept: "
                                "s3pPLMBiTxaQ9kYGzzhZRbK+xOo= ",
                                key));
  EXPECT_FALSE(WebSocket::acceptsUpgrade(
      "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAAPLMBiTxaQ9kYGzzhZRbK+xOo=", key));
  // The right accept value does not help when the status is not 101.
  EXPECT_FALSE(WebSocket::acceptsUpgrade(
      "HTTP/1.1 401 Unauthorized\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", key));
}

}  // namespace
}  // namespace nimbrel::web_socket_client_test
