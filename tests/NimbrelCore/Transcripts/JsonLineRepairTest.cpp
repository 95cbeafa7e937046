/*
 * Checks the repair of JSON lines that hold half a surrogate pair, first as a plain text
 * replacement, then through parseObject(), which gets such a line past simdjson. A line with
 * nothing to repair gives no value, and faults of other kinds must still come out as errors.
 */
#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::json_line_repair_test {
namespace {

TEST(JsonLineRepair, ReplacesOnlyLoneSurrogateEscapes) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> repaired;
  };
  const Case cases[] = {
      {"lone high at the end", R"({"t":"cut \ud83d"})", R"({"t":"cut \uFFFD"})"},
      {"lone low", R"({"t":"\ude00 rest"})", R"({"t":"\uFFFD rest"})"},
      {"upper-case hex", R"({"t":"\uD800\uDBFF"})", R"({"t":"\uFFFD\uFFFD"})"},
      {"high before a plain escape", R"({"t":"\ud83d\u0041"})", R"({"t":"\uFFFD\u0041"})"},
      {"high before a pair", R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"\uFFFD\ud83d\ude00"})"},
      {"in a key and twice", R"({"\udfff":"\ud800","b":"\ud800"})",
       R"({"\uFFFD":"\uFFFD","b":"\uFFFD"})"},
      {"a pair", R"({"t":"\ud83d\ude00"})", std::nullopt},
      {"other escapes", R"({"t":"\u00e9\n\"\/\u20AC"})", std::nullopt},
      {"an escaped backslash before u", R"({"t":"\\ud800"})", std::nullopt},
      {"two escaped backslashes, then a lone one", R"({"t":"\\\\\ud800"})",
       R"({"t":"\\\\\uFFFD"})"},
      {"a short escape at the end", R"({"t":"\ud8)", std::nullopt},
      {"a backslash at the end", "{\"t\":\"\\", std::nullopt},
      {"no escapes", R"({"t":"plain"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonLineRepair::replaceLoneSurrogates(c.line), c.repaired) << c.name;
  }
}

TEST(JsonLineRepair, ParsesTheRepairedLineOnlyWhenNeeded) {
  // simdjson reuses a parser's memory for the next parse, so `text` has to be checked before
  // parsing again.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  std::string_view text;

  ASSERT_EQ(JsonLineRepair::parseObject(parser, R"({"t":"cut \ud83d","n":1})", false, object),
            simdjson::SUCCESS);
  ASSERT_EQ(object["t"].get_string().get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, "cut \xEF\xBF\xBD");
  EXPECT_EQ(int64_t(object["n"]), 1);

  // A line in a buffer with padding behind it.
  std::string padded = R"({"t":"\ude00!"})";
  // Taken before the padding is added, so that the view covers the line alone while simdjson may
  // read past its end.
  const std::size_t size = padded.size();
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  ASSERT_EQ(
      JsonLineRepair::parseObject(parser, std::string_view(padded).substr(0, size), true, object),
      simdjson::SUCCESS);
  ASSERT_EQ(object["t"].get_string().get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, "\xEF\xBF\xBD!");

  // A good pair must stay whole: 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600, the four bytes
  // expected below.
  ASSERT_EQ(JsonLineRepair::parseObject(parser, R"({"t":"\ud83d\ude00"})", false, object),
            simdjson::SUCCESS);
  ASSERT_EQ(object["t"].get_string().get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, "\xF0\x9F\x98\x80");

  // Other faults stay faults.
  EXPECT_EQ(JsonLineRepair::parseObject(parser, R"({"t":"\x"})", false, object),
            simdjson::STRING_ERROR);
  EXPECT_NE(JsonLineRepair::parseObject(parser, R"({"t":"\ud83d" )", false, object),
            simdjson::SUCCESS);
  EXPECT_EQ(JsonLineRepair::parseObject(parser, R"(["\ud83d"])", false, object),
            simdjson::INCORRECT_TYPE);
}

}  // namespace
}  // namespace nimbrel::json_line_repair_test
