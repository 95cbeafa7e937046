#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

constexpr int rawDeflateWindowBits = -15;
constexpr size_t inflatePassBytes = 65536;

}  // namespace

namespace LiveCompression {

std::optional<std::string> deflate(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, rawDeflateWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = ::deflate(&stream, Z_FINISH);
  const size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> inflate(std::string_view input, size_t maxBytes) {
  if (input.empty() || input.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  if (inflateInit2(&stream, rawDeflateWindowBits) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::array<unsigned char, inflatePassBytes> buffer;
  std::string out;
  std::optional<std::string> result;
  for (;;) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    const size_t produced = buffer.size() - stream.avail_out;
    if (produced > 0) {
      if (produced > maxBytes - out.size()) break;
      if (out.size() + produced > out.capacity()) {
        // Grow geometrically, but never past the cap.
        out.reserve(std::min(maxBytes, std::max(out.capacity() * 2, out.size() + produced)));
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    }
    if (status == Z_STREAM_END) {
      if (!out.empty()) result = std::move(out);
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    // Going on needs progress: bytes produced in this pass, or input still to read. A stream
    // that wants more input than it was given is cut short.
    if (produced == 0 && (stream.avail_in == 0 || status == Z_BUF_ERROR)) break;
  }
  inflateEnd(&stream);
  return result;
}

}  // namespace LiveCompression

namespace LiveCodec {

Expected<std::string> data(const LiveFrame& frame) {
  return json::encode(frame, json::Style::wire());
}

Expected<LiveWire> encode(const LiveFrame& frame, bool compress) {
  auto json = data(frame);
  if (!json) return json.error();
  return wire(*json, compress);
}

LiveWire wire(std::string_view json, bool compress) {
  if (compress && json.size() >= compressMinBytes) {
    if (auto body = LiveCompression::deflate(json); body && 1 + body->size() < json.size()) {
      std::string message;
      message.reserve(1 + body->size());
      message.push_back(static_cast<char>(deflateMarker));
      message += *body;
      return LiveWire::binary(std::move(message));
    }
  }
  if (!unicode::isValidUtf8(json)) return LiveWire::text(unicode::sanitizeUtf8(json));
  return LiveWire::text(std::string(json));
}

LiveDecoded decode(const LiveWire& wire) {
  return wire.kind == LiveWire::Kind::binary ? decodeBinary(wire.bytes) : decodeJson(wire.bytes);
}

LiveDecoded decodeJson(std::string_view json) {
  auto frame = json::decode<LiveFrame>(json);
  if (!frame) return LiveCodecError::badFrame(frame.error().message);
  return std::move(*frame);
}

LiveDecoded decodeBinary(std::string_view message) {
  if (message.empty()) return LiveCodecError::unknownBinaryMarker(std::nullopt);
  const auto marker = static_cast<std::uint8_t>(message.front());
  if (marker != deflateMarker) return LiveCodecError::unknownBinaryMarker(marker);
  auto json = LiveCompression::inflate(message.substr(1), maxInflatedBytes);
  if (!json) return LiveCodecError::badCompressedBody();
  return decodeJson(*json);
}

}  // namespace LiveCodec
}  // namespace nimbrel
