#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// One message of the live socket: a text message holding a frame's JSON, or a binary one
// holding the deflate marker and the JSON compressed as raw DEFLATE. Bytes are held in a
// std::string either way.
struct LiveWire {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string bytes;

  static LiveWire text(std::string json) { return {Kind::text, std::move(json)}; }
  static LiveWire binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }

  size_t byteCount() const { return bytes.size(); }
  bool operator==(const LiveWire&) const = default;
};

// Why a received message gave no frame.
struct LiveCodecError {
  enum class Kind {
    unknownBinaryMarker,  // `marker` holds the first byte, absent for an empty message
    badCompressedBody,    // the body would not inflate within the cap
    badFrame,             // the JSON is no frame; `message` says why
  };
  Kind kind = Kind::badFrame;
  std::optional<std::uint8_t> marker;
  std::string message;

  static LiveCodecError unknownBinaryMarker(std::optional<std::uint8_t> marker) {
    return {Kind::unknownBinaryMarker, marker, "the binary message has no deflate marker"};
  }
  static LiveCodecError badCompressedBody() {
    return {Kind::badCompressedBody, std::nullopt, "the compressed body could not be read"};
  }
  static LiveCodecError badFrame(std::string message) {
    return {Kind::badFrame, std::nullopt, std::move(message)};
  }
  bool operator==(const LiveCodecError&) const = default;
};

// A frame, or why there is none.
class LiveDecoded {
 public:
  LiveDecoded(LiveFrame frame) : state_(std::move(frame)) {}
  LiveDecoded(LiveCodecError error) : state_(std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  const LiveFrame& frame() const { return std::get<0>(state_); }
  const LiveFrame& operator*() const { return frame(); }
  const LiveFrame* operator->() const { return &frame(); }
  const LiveCodecError& error() const { return std::get<1>(state_); }

 private:
  std::variant<LiveFrame, LiveCodecError> state_;
};

// Turns frames into messages and back. Stateless.
namespace LiveCodec {

inline constexpr size_t compressMinBytes = 2048;
inline constexpr std::uint8_t deflateMarker = 0x01;
inline constexpr size_t maxInflatedBytes = 16 * 1024 * 1024;

// The frame's JSON, written by the wire coder.
Expected<std::string> data(const LiveFrame& frame);
// `data` then `wire`.
Expected<LiveWire> encode(const LiveFrame& frame, bool compress);
// Binary only when the peer accepts it, the JSON has at least `compressMinBytes` and the
// marker plus the compressed body come out shorter than the JSON; text otherwise.
LiveWire wire(std::string_view json, bool compress);

LiveDecoded decode(const LiveWire& wire);
LiveDecoded decodeJson(std::string_view json);
// `maxBytes`: the most the body may inflate to.
LiveDecoded decodeBinary(std::string_view message, size_t maxBytes = maxInflatedBytes);

}  // namespace LiveCodec

// Raw DEFLATE (no zlib header or trailer).
namespace LiveCompression {
// Nothing for empty input or a compressor error.
std::optional<std::string> deflate(std::string_view bytes);
// Nothing for empty input, a damaged or cut-off stream, an empty result, or a result longer
// than `maxBytes`; never holds more than `maxBytes` of output.
std::optional<std::string> inflate(std::string_view stream, size_t maxBytes);

// `inflate` a pass at a time (at most 65,536 bytes of output a step), so that a reader can
// share its time between many streams. The input must outlive it.
class Inflater {
 public:
  Inflater(std::string_view stream, size_t maxBytes);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // One pass; true once the stream has ended, failed or passed the cap.
  bool step();
  // Once `step` has returned true: what `inflate` gives.
  std::optional<std::string> take();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};
}  // namespace LiveCompression

// One received message read a step at a time: a compressed body inflates one pass a step,
// and the frame's JSON is read in the last step. The message must outlive it.
class LiveReading {
 public:
  LiveReading(LiveWire::Kind kind, std::string_view message,
              size_t maxInflatedBytes = LiveCodec::maxInflatedBytes);

  // One step; true once the result is there.
  bool step();
  // Once `step` has returned true.
  LiveDecoded take();

 private:
  LiveWire::Kind kind_;
  std::string_view message_;
  size_t maxInflatedBytes_;
  std::unique_ptr<LiveCompression::Inflater> inflater_;
  std::optional<LiveDecoded> result_;
};

}  // namespace nimbrel
