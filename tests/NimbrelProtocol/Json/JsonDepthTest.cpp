/*
 * Checks two limits on JSON input, nesting depth and number of values, through json::parse,
 * json::Value::parse, the record decoder and LiveCodec frames. Small generators build text of an
 * exact depth or count, so that cases can sit at a cap and one step past it. An enclosing object
 * or array counts too, which is why a body inside a frame or record may only be cap - 1 deep.
 * Refusals are told apart by the word "nested" or "values" in the message. The last test covers
 * who keeps a free-form value after reading.
 */
#include <gtest/gtest.h>

#include <string>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

namespace nimbrel::json_depth_test {
namespace {

constexpr int cap = json::maxNestingDepth;

// `depth` arrays inside one another, the innermost holding `inner`.
std::string nestedArrays(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects inside one another, each under the key "k".
std::string nestedObjects(int depth) {
  // The innermost {} is a level itself, so the loop starts at 1: depth 3 gives {"k":{"k":{}}}. The
  // depth must be at least 1, as depth - 1 is used as a string length.
  std::string text;
  for (int i = 1; i < depth; ++i) text += R"({"k":)";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// Arrays and objects taking turns, `depth` levels in all.
std::string nestedMixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    // Closers go in at the front so that the innermost level closes first: depth 3 gives
    // [{"k":[1]}].
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// `count` arrays of depth two side by side in one array.
std::string wide(int count) {
  // The result is three levels deep whatever the count: wide(2) is [[[]],[[]]].
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i == 0 ? "[[]]" : ",[[]]";
  return text + "]";
}

// The body goes in as raw JSON, not as a quoted string, so its levels and values add to those of
// the frame.
std::string commandFrame(const std::string& body) {
  return R"({"t":"cmd","cid":"c","m":"POST","p":"/v1/x","b":)" + body + "}";
}

TEST(JsonDepth, ParsesUpToTheCapAndRefusesBeyond) {
  // The string cases catch a depth count that ignores quoting. Taking \" for the end of a string
  // would count the braces after it, and taking the quoted closers for real ones would make the
  // last document, cap + 1 deep, look shallow enough.
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"scalar", "7", true},
      {"one array", nestedArrays(1), true},
      {"arrays one under the cap", nestedArrays(cap - 1), true},
      {"arrays at the cap", nestedArrays(cap), true},
      {"arrays one over the cap", nestedArrays(cap + 1), false},
      {"objects one under the cap", nestedObjects(cap - 1), true},
      {"objects at the cap", nestedObjects(cap), true},
      {"objects one over the cap", nestedObjects(cap + 1), false},
      {"mixed at the cap", nestedMixed(cap), true},
      {"mixed one over the cap", nestedMixed(cap + 1), false},
      // Many containers side by side are not deep.
      {"wide", wide(2 * cap), true},
      // Brackets inside strings, escaped quotes included, do not count.
      {"brackets in a string", R"({"s":")" + std::string(2 * cap, '[') + R"("})", true},
      {"escaped quote then brackets", R"({"s":"\"\\)" + std::string(2 * cap, '{') + R"("})", true},
      {"brackets in a key", R"({"[[[[":)" + nestedArrays(cap - 1) + "}", true},
      {"deep array after a string holding closers",
       R"({"s":"]]]]]]]]","a":)" + nestedArrays(cap) + "}", false},
  };
  for (const auto& c : cases) {
    const auto node = json::parse(c.text);
    EXPECT_EQ(static_cast<bool>(node), c.parses) << c.name;
    const auto value = json::Value::parse(c.text);
    EXPECT_EQ(static_cast<bool>(value), c.parses) << c.name;
    // EXPECT_EQ does not stop the test, so node is checked again before its error is read.
    if (!c.parses && !node) {
      EXPECT_NE(node.error().message.find("nested"), std::string::npos)
          << c.name << ": " << node.error().message;
    }
    if (c.parses && value) {
      // What was read can be written and read back.
      auto written = json::write(value->node(), json::Style::wire());
      ASSERT_TRUE(written) << c.name;
      auto again = json::Value::parse(*written);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, *value) << c.name;
    }
  }
}

TEST(JsonDepth, VeryDeepDocumentsFailCleanly) {
  // Anything that recursed once per level would need stack in proportion to this depth. The
  // cut-off text and the one with a bad byte must still be reported as nested, so depth is judged
  // ahead of those other faults.
  constexpr int depth = 100'000;
  for (const std::string& text : {nestedArrays(depth), nestedObjects(depth), nestedMixed(depth),
                                  // Cut off, and holding bytes that are not UTF-8.
                                  std::string(depth, '['), nestedArrays(depth, "\"\xff\"")}) {
    const auto node = json::parse(text);
    ASSERT_FALSE(node);
    EXPECT_NE(node.error().message.find("nested"), std::string::npos) << node.error().message;
    EXPECT_FALSE(json::Value::parse(text));
  }
}

TEST(JsonDepth, LiveCommandWithADeepBodyIsABadFrame) {
  // The frame object is one level, so cap - 1 arrays bring the whole document exactly to the cap.
  const auto shallow = LiveCodec::decodeJson(commandFrame(nestedArrays(cap - 1)));
  ASSERT_TRUE(shallow) << shallow.error().message;
  const auto* command = shallow->as<LiveCommand>();
  ASSERT_NE(command, nullptr);
  ASSERT_TRUE(command->b);
  EXPECT_TRUE(command->bodyData());

  for (const int depth : {cap, 20'000, 100'000}) {
    const std::string json = commandFrame(nestedArrays(depth));
    // The same frame is sent as plain text and through LiveCodec::wire, so both ways in must
    // refuse it alike.
    for (const LiveWire& wire : {LiveWire::text(json), LiveCodec::wire(json, true)}) {
      const auto decoded = LiveCodec::decode(wire);
      ASSERT_FALSE(decoded) << depth;
      EXPECT_EQ(decoded.error().kind, LiveCodecError::Kind::badFrame) << depth;
      EXPECT_NE(decoded.error().message.find("nested"), std::string::npos)
          << decoded.error().message;
    }
  }
}

TEST(JsonDepth, RecordDecoderRefusesADeepDocument) {
  // Left open on purpose: each use appends a value and the closing brace. This object is the first
  // level, so cap arrays inside it are one too many.
  const std::string plain = R"({"requestId":"r","text":"hi","extra":)";
  EXPECT_TRUE(json::decode<ReplyBody>(plain + nestedArrays(cap - 1) + "}"));
  for (const int depth : {cap, 20'000}) {
    const auto decoded = json::decode<ReplyBody>(plain + nestedArrays(depth) + "}");
    ASSERT_FALSE(decoded) << depth;
    EXPECT_NE(decoded.error().message.find("nested"), std::string::npos) << decoded.error().message;
  }
  const auto deepAnswers = json::decode<PromptAnswerBody>(
      R"({"requestId":"r","promptId":"p","decision":"allow","answers":)" + nestedObjects(20'000) +
      "}");
  EXPECT_FALSE(deepAnswers);
}

// An array of `count` zeros.
std::string zeros(size_t count) {
  std::string text = "[";
  // Room for count digits, count - 1 commas and two brackets, so the loop need not reallocate.
  text.reserve(2 * count + 2);
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(JsonValueCap, CountsValuesNotKeysOrStringsAndRefusesBeyondTheCap) {
  constexpr size_t valueCap = json::maxValueCount;
  std::string manyPairs = "{";
  for (size_t i = 0; i < 1000; ++i)
    manyPairs += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":1";
  manyPairs += "}";
  // A count that looked for commas without following strings would take the third case for twice
  // the cap.
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      // The array and its elements: one value more than it holds.
      {"array at the cap", zeros(valueCap - 1), true},
      {"array one over the cap", zeros(valueCap), false},
      {"commas in strings", "[\"" + std::string(2 * valueCap, ',') + "\"]", true},
      {"keys", manyPairs, true},
  };
  for (const auto& c : cases) {
    const auto node = json::parse(c.text);
    EXPECT_EQ(static_cast<bool>(node), c.parses) << c.name;
    if (!c.parses && !node) {
      EXPECT_NE(node.error().message.find("values"), std::string::npos)
          << c.name << ": " << node.error().message;
    }
  }
}

TEST(JsonValueCap, ASmallCompressedFrameOfManyValuesIsRefusedBeforeItIsBuilt) {
  // Some 8 million values in 16 MiB of JSON that compress to about 16 KiB.
  const std::string json = commandFrame(zeros(LiveCodec::maxInflatedBytes / 2 - 64));
  // Keeps the size limit out of play, so the refusal below can only come from the number of
  // values.
  ASSERT_LE(json.size(), LiveCodec::maxInflatedBytes);
  const LiveWire wire = LiveCodec::wire(json, true);
  ASSERT_EQ(wire.kind, LiveWire::Kind::binary);
  EXPECT_LT(wire.byteCount(), 20u * 1024);
  const auto decoded = LiveCodec::decode(wire);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, LiveCodecError::Kind::badFrame);
  EXPECT_NE(decoded.error().message.find("values"), std::string::npos) << decoded.error().message;

  // A frame of many values, fewer than the cap, is read whole.
  const size_t under = 100'000;
  const auto read = LiveCodec::decode(LiveCodec::wire(commandFrame(zeros(under)), true));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->as<LiveCommand>()->b);
  EXPECT_EQ(read->as<LiveCommand>()->b->node().size(), under);
}

TEST(JsonValueCap, AReaderThatOwnsTheTreeMovesFreeFormValuesOutOfIt) {
  for (const bool owns : {false, true}) {
    // Parsed afresh on each pass, because the owning pass empties "b".
    json::Node tree = json::Node::parse(R"({"b":[1,2,3]})");
    json::Value value;
    // The second part of the context lets the reader take the tree apart. A caller that still
    // needs the tree afterwards has to pass false, or it finds null where the value was.
    json::readValue(tree["b"], value, json::Context{json::DateForm::seconds, owns});
    EXPECT_EQ(value.node(), json::Node::parse("[1,2,3]"));
    // Moved: nothing left behind. Copied: the tree is as it was.
    EXPECT_EQ(tree["b"].is_null(), owns);
  }
}

}  // namespace
}  // namespace nimbrel::json_depth_test
