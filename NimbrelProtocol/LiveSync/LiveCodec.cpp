/*
 * Turns live frames into wire messages and back: JSON as text, or a marker byte followed by a
 * deflated body when that is shorter. Encoding runs from data() to wire(). Binary decoding goes
 * through LiveReading, which drives an Inflater pass by pass under a size cap and parses the JSON
 * once the body is complete, so a caller can spread the work over several steps.
 */
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

// Negative window bits make zlib use raw deflate, without header or checksum; both directions have
// to agree on it.
constexpr int rawDeflateWindowBits = -15;
constexpr size_t inflatePassBytes = 65536;

}  // namespace

namespace LiveCompression {

std::optional<std::string> deflate(std::string_view bytes) {
  // zlib counts input in a uInt, so a longer text would have its size cut.
  if (bytes.empty() || bytes.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, rawDeflateWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // With room for deflateBound() bytes a single Z_FINISH call can complete, so any result but
  // Z_STREAM_END below is a failure.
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

struct Inflater::Stream {
  z_stream z{};
  // True while inflateEnd() is still owed, so that step() and the destructor do not both release
  // the zlib state.
  bool open = false;
  size_t maxBytes = 0;
  std::array<unsigned char, inflatePassBytes> buffer;
  std::string out;
  std::optional<std::string> result;
  bool done = false;
};

Inflater::Inflater(std::string_view input, size_t maxBytes) : stream_(std::make_unique<Stream>()) {
  Stream& s = *stream_;
  s.maxBytes = maxBytes;
  if (input.empty() || input.size() > UINT_MAX ||
      inflateInit2(&s.z, rawDeflateWindowBits) != Z_OK) {
    // Refused input counts as finished without a result: step() returns true at once and take()
    // gives nothing.
    s.done = true;
    return;
  }
  s.open = true;
  // The input is not copied, so its bytes have to outlive the Inflater.
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.z.avail_in = static_cast<uInt>(input.size());
}

Inflater::~Inflater() {
  if (stream_->open) inflateEnd(&stream_->z);
}

// Each call inflates at most one buffer of 65536 bytes. True means finished, whether it succeeded
// or failed; only take() tells which.
bool Inflater::step() {
  Stream& s = *stream_;
  if (s.done) return true;
  s.z.next_out = s.buffer.data();
  s.z.avail_out = static_cast<uInt>(s.buffer.size());
  const int status = ::inflate(&s.z, Z_NO_FLUSH);
  const size_t produced = s.buffer.size() - s.z.avail_out;
  // The subtraction cannot wrap, as `out` never grows past the cap. With a cap of 100000 and 65536
  // bytes held, a pass producing more than 34464 is over.
  const bool overCap = produced > s.maxBytes - s.out.size();
  if (produced > 0 && !overCap) {
    if (s.out.size() + produced > s.out.capacity()) {
      // Grow geometrically, but never past the cap.
      s.out.reserve(std::min(s.maxBytes, std::max(s.out.capacity() * 2, s.out.size() + produced)));
    }
    s.out.append(reinterpret_cast<const char*>(s.buffer.data()), produced);
  }
  if (!overCap && status == Z_STREAM_END) {
    // A stream that inflates to nothing leaves no result, so it reads as a failure.
    if (!s.out.empty()) s.result = std::move(s.out);
    s.done = true;
  } else {
    // Going on needs progress: bytes produced in this pass, or input still to read. A stream
    // that wants more input than it was given is cut short.
    const bool stuck = produced == 0 && (s.z.avail_in == 0 || status == Z_BUF_ERROR);
    // Z_BUF_ERROR alone is not fatal in zlib. A cut stream may still deliver its last bytes in one
    // pass; the next produces none and ends it.
    s.done = overCap || (status != Z_OK && status != Z_BUF_ERROR) || stuck;
  }
  if (s.done) {
    std::string().swap(s.out);
    inflateEnd(&s.z);
    s.open = false;
  }
  return s.done;
}

std::optional<std::string> Inflater::take() {
  // Moves the text out, so call it once, after step() has returned true.
  return std::move(stream_->result);
}

std::optional<std::string> inflate(std::string_view input, size_t maxBytes) {
  Inflater inflater(input, maxBytes);
  while (!inflater.step()) {
  }
  return inflater.take();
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
    // The marker byte counts: a 999-byte body for 1000 bytes of JSON saves nothing and goes as
    // text, as does JSON that deflate() gives nothing for.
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

LiveDecoded decodeBinary(std::string_view message, size_t maxBytes) {
  LiveReading reading(LiveWire::Kind::binary, message, maxBytes);
  while (!reading.step()) {
  }
  return reading.take();
}

}  // namespace LiveCodec

LiveReading::LiveReading(LiveWire::Kind kind, std::string_view message, size_t maxInflatedBytes)
    : kind_(kind), message_(message), maxInflatedBytes_(maxInflatedBytes) {}

bool LiveReading::step() {
  // Once there is a result, further calls do no work.
  if (result_) return true;
  if (kind_ == LiveWire::Kind::text) {
    result_ = LiveCodec::decodeJson(message_);
    return true;
  }
  if (!inflater_) {
    // An empty message has no marker to report, and front() needs at least one byte.
    if (message_.empty()) {
      result_ = LiveCodecError::unknownBinaryMarker(std::nullopt);
      return true;
    }
    const auto marker = static_cast<std::uint8_t>(message_.front());
    if (marker != LiveCodec::deflateMarker) {
      result_ = LiveCodecError::unknownBinaryMarker(marker);
      return true;
    }
    inflater_ = std::make_unique<LiveCompression::Inflater>(message_.substr(1), maxInflatedBytes_);
  }
  if (!inflater_->step()) return false;
  auto json = inflater_->take();
  // Frees the inflater and its buffer before the JSON is parsed.
  inflater_.reset();
  // Corrupt, cut short, over the cap or empty: the inflater gives nothing for each, so they share
  // one error.
  result_ = json ? LiveCodec::decodeJson(*json) : LiveDecoded(LiveCodecError::badCompressedBody());
  return true;
}

LiveDecoded LiveReading::take() {
  // Needs a step() that returned true, since `result_` is empty until then.
  return std::move(*result_);
}
}  // namespace nimbrel
