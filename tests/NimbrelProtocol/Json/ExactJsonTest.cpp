/*
 * Holds parseExact, followed by write in an exact style, to giving JSON back byte for byte, down
 * to the spelling of numbers and bytes that are not valid UTF-8. Escapes are the exception, since
 * they become the bytes they name. What cannot be kept is refused with a message and an
 * ExactRefusal, which separates text the tree cannot carry from text that is not JSON and from
 * nesting past the limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::json {
namespace {

constexpr Style kCompactExact{false, false, DateForm::seconds, true};

// Either failure comes back as text with its own prefix, so a failed comparison shows which half
// went wrong and why.
std::string writtenBack(const std::string& text) {
  auto tree = parseExact(text);
  if (!tree) return "refused: " + tree.error().message;
  auto written = write(*tree, kCompactExact);
  return written ? *written : "unwritable: " + written.error().message;
}

TEST(ExactJson, WritesBackEveryValueAsItWasWritten) {
  // These would change if read into ordinary numbers or cleaned strings: 1e400 is beyond a double,
  // the thirty-digit integers are beyond 64 bits, and ED A0 80 is a surrogate encoded as if it
  // were UTF-8.
  for (const std::string value : {"-0.0",
                                  "-0",
                                  "0",
                                  "7",
                                  "-7",
                                  "0.1",
                                  "1.50",
                                  "1e3",
                                  "1E+3",
                                  "2.0e-1",
                                  "100.0",
                                  "1e400",
                                  "123456789012345678901234567890",
                                  "-123456789012345678901234567890",
                                  "18446744073709551615",
                                  "-9223372036854775808",
                                  "\"\xff\xfe raw\"",
                                  "\"caf\xc3\xa9\"",
                                  "\"\xed\xa0\x80\"",
                                  "true",
                                  "null",
                                  "[]",
                                  "{}",
                                  "[1,[2.50,{\"a\":-0}]]"}) {
    const std::string text = "{\"k\":" + value + "}";
    EXPECT_EQ(writtenBack(text), text);
  }
  // Keys keep their bytes too.
  EXPECT_EQ(writtenBack("{\"\xc3\x28\":1}"), "{\"\xc3\x28\":1}");
  // Escapes are read into the bytes they stand for; the bytes are what is kept.
  EXPECT_EQ(writtenBack(R"(["\u00e9\/\ud83d\ude00\n\u0001"])"),
            "[\"\xc3\xa9/\xf0\x9f\x98\x80\\n\\u0001\"]");
}

TEST(ExactJson, NumbersTheWriterGivesBackStayNumbers) {
  auto tree = parseExact(R"([5, -3, 0.5, 1.50, -0.0, 123456789012345678901234567890])");
  ASSERT_TRUE(tree);
  const Node& list = *tree;
  EXPECT_EQ(list[0], 5);
  EXPECT_EQ(list[1], -3);
  EXPECT_EQ(list[2], 0.5);
  // The source spelling is kept where plain writing would lose it: 1.50 as a double would come
  // back as 1.5. For 5 there is nothing to lose, so numberTextOf has no text to give.
  EXPECT_EQ(numberTextOf(list[3]), "1.50");
  EXPECT_EQ(numberTextOf(list[4]), "-0.0");
  EXPECT_EQ(numberTextOf(list[5]), "123456789012345678901234567890");
  EXPECT_EQ(numberTextOf(list[0]), std::nullopt);
}

TEST(ExactJson, RefusesWhatATreeCannotCarryAndWhatIsNotJson) {
  constexpr auto carry = ExactRefusal::notCarried;
  constexpr auto notJson = ExactRefusal::notJson;
  // In "01" the 0 is already a whole value, so the complaint is about what follows it. The 600
  // brackets are never closed either, but the depth limit is met at the 513th, before the end of
  // the text.
  const std::tuple<std::string, std::string, ExactRefusal> cases[] = {
      {R"({"a":1,"a":1})", "the key \"a\" twice in one object", carry},
      {R"(["\ud800"])", "an escaped lone surrogate", carry},
      {R"(["\udc00"])", "an escaped lone surrogate", carry},
      {R"(["\ud800\u0041"])", "an escaped lone surrogate", carry},
      {"\xEF\xBB\xBF{}", "a byte-order mark", carry},
      {"{", "not valid JSON", notJson},
      {"01", "more after the JSON value", notJson},
      {"1.", "not valid JSON", notJson},
      {"-", "not valid JSON", notJson},
      {"[1,]", "not valid JSON", notJson},
      {"{\"a\" 1}", "not valid JSON", notJson},
      {"\"\x01\"", "not valid JSON", notJson},
      {"\"\\x\"", "not valid JSON", notJson},
      {"nul", "not valid JSON", notJson},
      {"{} {}", "more after the JSON value", notJson},
      {std::string(600, '['), "JSON nested more than 512 levels deep", ExactRefusal::pastBounds},
  };
  for (const auto& [text, reason, kind] : cases) {
    // Starts from a kind other than the expected one, so a reader that leaves it untouched fails
    // the check below.
    ExactRefusal refusal = kind == notJson ? carry : notJson;  // set by the reader
    auto tree = parseExact(text, &refusal);
    ASSERT_FALSE(tree) << text;
    EXPECT_EQ(tree.error().message, reason) << text;
    EXPECT_EQ(refusal, kind) << text;
  }
}

}  // namespace
}  // namespace nimbrel::json
