/*
 * Checks how LiveCodec turns frames into text or compressed binary messages and back, and how it
 * refuses bad input. A binary message is one marker byte, 0x01, followed by a deflated body, and
 * the helpers here build such messages by hand so that tests can damage them or bypass the
 * encoder's size threshold. Failures fall into three groups: a wrong marker, a body that does not
 * inflate within the cap, and inflated text that is no frame. The last test decodes in a forked
 * child to measure memory and time in isolation.
 */
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "tests/Platform/SanitizerSupport.hpp"

namespace nimbrel::live_codec_test {
namespace {

using Error = LiveCodecError;

// The JSON of an unknown frame padded to exactly `size` bytes.
std::string frameJsonOfSize(size_t size) {
  const std::string head = R"({"pad":")";
  const std::string tail = R"(","t":"pad"})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// Compresses whatever the size, unlike LiveCodec::wire, so even a body of a few bytes can be
// tested as binary. If deflating fails, the test is marked failed and the message is the marker
// alone.
std::string binaryOf(std::string_view json) {
  auto body = LiveCompression::deflate(json);
  EXPECT_TRUE(body);
  return std::string(1, '\x01') + body.value_or("");
}

TEST(LiveCodec, WhenFramesAreCompressed) {
  const std::string incompressible = randomBytes(4096, 1);
  struct Case {
    const char* name;
    std::string json;
    bool compress;
    LiveWire::Kind expected;
  } cases[] = {
      {"peer without the capability", frameJsonOfSize(100'000), false, LiveWire::Kind::text},
      {"one byte under the threshold", frameJsonOfSize(2047), true, LiveWire::Kind::text},
      {"at the threshold", frameJsonOfSize(2048), true, LiveWire::Kind::binary},
      {"no smaller when compressed", incompressible, true, LiveWire::Kind::text},
  };
  for (const auto& c : cases) {
    const LiveWire wire = LiveCodec::wire(c.json, c.compress);
    EXPECT_EQ(wire.kind, c.expected) << c.name;
    if (wire.kind == LiveWire::Kind::binary) {
      EXPECT_EQ(wire.bytes[0], '\x01') << c.name;
      EXPECT_LT(wire.byteCount(), c.json.size()) << c.name;
    }
  }
  // The count is in UTF-8 bytes, not characters: one accented letter takes two.
  EXPECT_EQ(LiveWire::text("\u00e9").byteCount(), 2u);
}

TEST(LiveCodec, LargeRepetitiveFrameTravelsCompressedAndComesBack) {
  LiveMessages page{
      "chat-1",
      {ChatMessage{"m1", ChatMessage::Kind::user, Date{1}, std::string(100'000, 'x')}},
      true,
      std::nullopt,
      std::nullopt};
  const LiveFrame frame{page};
  auto wire = LiveCodec::encode(frame, true);
  ASSERT_TRUE(wire);
  // This must be an ASSERT: if the frame went as text, the rest would pass or fail without testing
  // compression.
  ASSERT_EQ(wire->kind, LiveWire::Kind::binary);
  EXPECT_LT(wire->byteCount(), 2'000u);
  auto decoded = LiveCodec::decode(*wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, frame);
  // The same frame as text reads the same.
  auto text = LiveCodec::encode(frame, false);
  ASSERT_TRUE(text);
  auto fromText = LiveCodec::decode(*text);
  ASSERT_TRUE(fromText);
  EXPECT_EQ(*fromText, frame);
}

TEST(LiveCodec, BadMessagesFailCleanly) {
  const std::string good = binaryOf(frameJsonOfSize(5000));
  std::string corrupt = good;
  // Starts at 1 to leave the marker intact, so the error has to come from the body and not from
  // the marker check.
  for (size_t i = 1; i < corrupt.size(); i += 3) corrupt[i] = static_cast<char>(~corrupt[i]);
  struct Case {
    const char* name;
    std::string message;
    Error expected;
  } cases[] = {
      {"empty", "", Error::unknownBinaryMarker(std::nullopt)},
      {"zero marker", std::string("\0abc", 4), Error::unknownBinaryMarker(0)},
      {"plain JSON", R"({"t":"hb"})", Error::unknownBinaryMarker('{')},
      {"marker alone", "\x01", Error::badCompressedBody()},
      {"cut before the final block", good.substr(0, good.size() / 2), Error::badCompressedBody()},
      {"cut by one byte", good.substr(0, good.size() - 1), Error::badCompressedBody()},
      {"corrupt body", corrupt, Error::badCompressedBody()},
      {"random body", "\x01" + randomBytes(300, 7), Error::badCompressedBody()},
  };
  for (const auto& c : cases) {
    const auto decoded = LiveCodec::decodeBinary(c.message);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.expected) << c.name;
  }

  // A body that inflates well but holds no frame, and text that holds none.
  for (const std::string json : {"[1,2]", R"({"t":7})", R"({"s":1})", "not json"}) {
    auto fromBinary = LiveCodec::decodeBinary(binaryOf(json));
    ASSERT_FALSE(fromBinary) << json;
    EXPECT_EQ(fromBinary.error().kind, Error::Kind::badFrame) << json;
    auto fromText = LiveCodec::decode(LiveWire::text(json));
    ASSERT_FALSE(fromText) << json;
    EXPECT_EQ(fromText.error().kind, Error::Kind::badFrame) << json;
  }
}

TEST(LiveCodec, InflationStopsAtTheCap) {
  const std::string json = frameJsonOfSize(100'000);
  const auto body = LiveCompression::deflate(json);
  ASSERT_TRUE(body);
  // The limit is inclusive: a body that inflates to exactly 100,000 bytes passes at that limit and
  // fails at 99,999.
  EXPECT_EQ(LiveCompression::inflate(*body, json.size()), json);
  EXPECT_FALSE(LiveCompression::inflate(*body, json.size() - 1));
  EXPECT_FALSE(LiveCompression::inflate("", 10));
  EXPECT_FALSE(LiveCompression::deflate(""));

  // At the real cap: exactly 16 MiB of frame reads, one byte more is refused.
  const std::string atCap = frameJsonOfSize(LiveCodec::maxInflatedBytes);
  const auto decoded = LiveCodec::decodeBinary(binaryOf(atCap));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type(), "pad");
  // The text would be a valid frame, so badCompressedBody shows that the size stopped it before
  // any parsing.
  const auto over = LiveCodec::decodeBinary(binaryOf(frameJsonOfSize(atCap.size() + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::badCompressedBody());
}

using sanitizer_test::addressSanitizer;

// What a child process saw while decoding one binary message.
struct ChildDecode {
  bool refused = false;
  bool badCompressedBody = false;
  long peakGrowthKiB = 0;  // ru_maxrss after the decode less ru_maxrss before it
  double seconds = 0;
};

// Decodes `message` in a forked child, so the peak it reports is the decode's own and not
// something this process allocated earlier.
std::optional<ChildDecode> decodeInChild(const std::string& message) {
  // Returns nullopt if the pipe or fork fails, the child dies, or its report is incomplete, so
  // callers can tell a broken measurement from a refused message.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    ChildDecode seen;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    {
      const auto decoded = LiveCodec::decodeBinary(message);
      seen.refused = !decoded;
      seen.badCompressedBody = !decoded && decoded.error() == Error::badCompressedBody();
    }
    seen.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    seen.peakGrowthKiB = after.ru_maxrss - before.ru_maxrss;
    // The child leaves through _exit, so it does not go on to run the remaining tests or the
    // parent's exit handlers.
    const bool written = ::write(fds[1], &seen, sizeof seen) == sizeof seen;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  ChildDecode seen;
  // The parent has closed its own write end by now. Otherwise a child that died without writing
  // would leave this read waiting for ever instead of seeing end of file.
  const bool read = ::read(fds[0], &seen, sizeof seen) == sizeof seen;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

TEST(LiveCodec, CompressionBombIsRefusedWithinTheCap) {
  // Four times the 16 MiB cap, so stopping at the cap and inflating everything give clearly
  // different peaks.
  constexpr size_t bombBytes = 64 * 1024 * 1024;
  std::string bomb;
  {
    const auto body = LiveCompression::deflate(std::string(bombBytes, '\0'));
    ASSERT_TRUE(body);
    ASSERT_LT(body->size(), 128u * 1024);  // a few dozen KB that claim 64 MiB
    bomb = std::string(1, '\x01') + *body;
  }

  const auto seen = decodeInChild(bomb);
  ASSERT_TRUE(seen) << "the child that decoded the bomb did not report back";
  EXPECT_TRUE(seen->refused);
  // Zero bytes are no JSON either, so a decoder that inflated everything would report badFrame.
  // This error shows that inflation itself stopped.
  EXPECT_TRUE(seen->badCompressedBody);
  EXPECT_LT(seen->seconds, 10.0);
  // Inflating stops at the 16 MiB cap; following the bomb would take 64 MiB and more. The
  // address sanitizer keeps freed blocks and adds its shadow, so its figures say nothing here.
  if (!addressSanitizer) {
    const long capKiB = static_cast<long>(LiveCodec::maxInflatedBytes / 1024);
    // The bound is 3 * 16,384 = 49,152 KiB. It leaves room for buffers that grow by copying, yet
    // stays below the 65,536 KiB of the full output.
    EXPECT_LT(seen->peakGrowthKiB, 3 * capKiB)
        << "decoding grew the peak by " << seen->peakGrowthKiB << " KiB";
  }
}

}  // namespace
}  // namespace nimbrel::live_codec_test
