/*
 * Compares the two ways to get a PromptQuestion from JSON. PromptQuestion::parse is lenient: it
 * reads a list of questions, fills in defaults and skips parts it cannot use. The record decoder
 * is strict and wants its required keys with the right types. Keeping both sets of cases side by
 * side shows where the same input is accepted by one and refused by the other.
 */
#include "NimbrelProtocol/Models/PromptQuestion.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::prompt_question_test {
namespace {

using Option = PromptQuestion::Option;

// Bad JSON in a test case is reported with EXPECT_TRUE, because ASSERT_TRUE returns without a
// value and cannot be used in a function that returns one. The check before parse is therefore
// still needed.
std::optional<std::vector<PromptQuestion>> parseText(const char* text) {
  auto input = json::parse(text);
  EXPECT_TRUE(input) << text;
  return input ? PromptQuestion::parse(*input) : std::nullopt;
}

// An element that is not an object voids the whole list: Q is readable, yet "stray" beside it
// leaves nothing. An object without a usable question text is merely skipped, and the result is
// empty here because no other question remains. Callers never get an empty list in these cases,
// but no value.
TEST(PromptQuestion, ParseGivesNothingWhenNoQuestionCanBeRead) {
  const char* inputs[] = {
      R"({})",
      R"([])",
      R"({"questions":null})",
      R"({"questions":{"question":"Q"}})",
      R"({"questions":[]})",
      R"({"questions":[{"question":"Q","options":[]},"stray"]})",
      R"({"questions":[{"header":"no text"}]})",
      R"({"questions":[{"question":7}]})",
      R"({"questions":[{"question":null,"options":[{"label":"a"}]}]})",
  };
  for (const char* input : inputs) EXPECT_FALSE(parseText(input)) << input;
}

TEST(PromptQuestion, ParseReadsWhatItCanAndSkipsTheRest) {
  struct Case {
    const char* input;
    std::vector<PromptQuestion> expected;
  } cases[] = {
      {R"({"questions":[{"question":"Which?","header":"Pick","multiSelect":true,
           "options":[{"label":"A","description":"first"},{"label":"B"}]}]})",
       {{"Which?", "Pick", {{"A", "first"}, {"B", std::nullopt}}, true}}},
      // No options, or options with a stray element: the question stays, without options.
      {R"({"questions":[{"question":"Q1"},{"question":"Q2","options":[{"label":"x"},"y"]}]})",
       {{"Q1", std::nullopt, {}, false}, {"Q2", std::nullopt, {}, false}}},
      // Options without a string label are dropped; the others remain in order.
      {R"({"questions":[{"question":"Q","options":[{"description":"d"},{"label":"b"},
           {"label":3},{"label":"c","description":5}]}]})",
       {{"Q", std::nullopt, {{"b", std::nullopt}, {"c", std::nullopt}}, false}}},
      // Nothing is converted: a mistyped header or multiSelect counts as missing.
      {R"({"questions":[{"question":"Q","header":1,"multiSelect":"true"}]})",
       {{"Q", std::nullopt, {}, false}}},
      // Skipped elements do not stop the others; empty texts are accepted.
      {R"({"questions":[{"question":5},{"question":""},{"question":"last","options":{}}]})",
       {{"", std::nullopt, {}, false}, {"last", std::nullopt, {}, false}}},
  };
  for (const auto& c : cases) {
    auto parsed = parseText(c.input);
    // Stops the test before the result is dereferenced below.
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
}

// Where parse falls back to no options or to single select, the decoder fails if options or
// multiSelect is missing, and a null multiSelect is refused too. An option without a label fails
// the question instead of being dropped. Just the header and the description may be absent or
// null.
TEST(PromptQuestion, RecordJsonRequiresWhatParseWouldDefault) {
  PromptQuestion question{"Go?", std::nullopt, {{"Yes", std::nullopt}, {"No", "stop"}}, false};
  auto bytes = json::encode(question, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"multiSelect":false,"options":[{"label":"Yes"},{"description":"stop","label":"No"}],)"
      R"("question":"Go?"})");
  EXPECT_EQ(json::decode<PromptQuestion>(*bytes).valueOr({}), question);

  EXPECT_FALSE(json::decode<PromptQuestion>(R"({"question":"Q","options":[]})"));
  EXPECT_FALSE(json::decode<PromptQuestion>(R"({"question":"Q","options":[],"multiSelect":null})"));
  EXPECT_FALSE(json::decode<PromptQuestion>(R"({"question":"Q","multiSelect":false})"));
  EXPECT_FALSE(json::decode<PromptQuestion>(
      R"({"question":"Q","options":[{"description":"d"}],"multiSelect":false})"));
  auto nulls = json::decode<PromptQuestion>(
      R"({"question":"Q","header":null,"options":[{"label":"a","description":null}],)"
      R"("multiSelect":true})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (PromptQuestion{"Q", std::nullopt, {{"a", std::nullopt}}, true}));
}

}  // namespace
}  // namespace nimbrel::prompt_question_test
