/*
 * Checks how a quick answer to a prompt is named, grouped and turned into a decision body. An
 * answer has two text forms, an action identifier and a token, and each parser must refuse the
 * other's form. The body depends on both the answer and the prompt it is given to, and comes back
 * empty where the two don't fit, so callers have to handle an answer that leads to nothing.
 */
#include "NimbrelProtocol/LiveSync/QuickAnswer.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/SnapshotFixtures.hpp"

namespace nimbrel::quick_answer_test {
namespace {

using Body = QuickAnswer::Body;

TEST(QuickAnswer, IdentifiersAndTokens) {
  struct Case {
    std::string text;
    std::optional<QuickAnswer> asAction;
    std::optional<QuickAnswer> asToken;
  } cases[] = {
      {"ALLOW", QuickAnswer::allow(), std::nullopt},
      {"DENY", QuickAnswer::deny(), std::nullopt},
      {"allow", std::nullopt, QuickAnswer::allow()},
      {"deny", std::nullopt, QuickAnswer::deny()},
      {"OPTION_3", QuickAnswer::option(3), std::nullopt},
      {"OPTION_03", QuickAnswer::option(3), std::nullopt},
      {"OPTION_+2", QuickAnswer::option(2), std::nullopt},
      {"OPTION_4", std::nullopt, std::nullopt},
      {"OPTION_-1", std::nullopt, std::nullopt},
      {"OPTION_", std::nullopt, std::nullopt},
      {"OPTION_a", std::nullopt, std::nullopt},
      {"option_1", std::nullopt, std::nullopt},
      {"option:0", std::nullopt, QuickAnswer::option(0)},
      {"option:4", std::nullopt, std::nullopt},
      {"option:", std::nullopt, std::nullopt},
  };
  // Both parsers get each text. Option indexes run from 0 to 3, so 3 passes and 4 is refused. The
  // number is read as an integer, which is why 03 and +2 are accepted, while the words around it
  // must match in case.
  for (const auto& c : cases) {
    EXPECT_EQ(QuickAnswer::fromActionId(c.text), c.asAction) << c.text;
    EXPECT_EQ(QuickAnswer::fromToken(c.text), c.asToken) << c.text;
  }
  for (const auto& answer : {QuickAnswer::allow(), QuickAnswer::deny(), QuickAnswer::option(2)}) {
    EXPECT_EQ(QuickAnswer::fromActionId(answer.actionId()), answer);
    EXPECT_EQ(QuickAnswer::fromToken(answer.token()), answer);
  }
  EXPECT_EQ(QuickAnswer::option(1).actionId(), "OPTION_1");
  EXPECT_EQ(QuickAnswer::option(1).token(), "option:1");
}

TEST(QuickAnswer, ChoiceCategory) {
  // These exact strings pin the algorithm: a change in how labels are hashed or written out fails
  // here.
  EXPECT_EQ(QuickAnswer::choiceCategory({"abc"}), "PROMPT_CHOICE.3ij4032qvzk23");
  EXPECT_EQ(QuickAnswer::choiceCategory({}), "PROMPT_CHOICE.33niihzj4ux45");
  // Order, case and the borders between labels all count. Joining the labels without a separator
  // would make {"ab"} and {"a", "b"} the same.
  EXPECT_NE(QuickAnswer::choiceCategory({"a", "b"}), QuickAnswer::choiceCategory({"b", "a"}));
  EXPECT_NE(QuickAnswer::choiceCategory({"a"}), QuickAnswer::choiceCategory({"A"}));
  EXPECT_NE(QuickAnswer::choiceCategory({"ab"}), QuickAnswer::choiceCategory({"a", "b"}));
}

// Builds a prompt with one question, "Which?", whose options have labels but no descriptions. An
// empty list still gives a question, just without options.
PendingPrompt questionWith(std::vector<std::string> labels) {
  PendingPrompt prompt = testing::promptIn("p", "x", 0);
  prompt.kind = PendingPrompt::Kind::question;
  prompt.toolName = "AskUserQuestion";
  prompt.viewOnly = false;
  PromptQuestion question;
  question.question = "Which?";
  for (auto& label : labels) question.options.push_back({std::move(label), std::nullopt});
  prompt.questions = std::vector<PromptQuestion>{question};
  return prompt;
}

TEST(QuickAnswer, BodiesForPrompts) {
  PendingPrompt permission = testing::promptIn("p", "x", 0);
  PendingPrompt viewOnly = permission;
  viewOnly.viewOnly = true;
  // The kind stays question here; the tool name and the missing questions are what set a plan
  // apart, so it can be allowed or denied as a whole.
  PendingPrompt plan = questionWith({});
  plan.toolName = "ExitPlanMode";
  plan.questions.reset();
  const PendingPrompt twoOptions = questionWith({"Yes", "No"});
  const Body allow{PromptDecision::allow, std::nullopt};
  const Body deny{PromptDecision::deny, std::nullopt};
  struct Case {
    const char* name;
    QuickAnswer answer;
    PendingPrompt prompt;
    std::optional<Body> expected;
  } cases[] = {
      {"allow a permission", QuickAnswer::allow(), permission, allow},
      {"deny a view-only one", QuickAnswer::deny(), viewOnly, std::nullopt},
      {"allow a plan", QuickAnswer::allow(), plan, allow},
      {"allow a question", QuickAnswer::allow(), twoOptions, std::nullopt},
      {"second option", QuickAnswer::option(1), twoOptions,
       Body{PromptDecision::allow, std::map<std::string, std::string>{{"Which?", "No"}}}},
      {"third of two", QuickAnswer::option(2), twoOptions, std::nullopt},
      {"option of a permission", QuickAnswer::option(0), permission, std::nullopt},
  };
  // Options count from zero, so option(1) picks "No", and the body files it under the question's
  // text. Option(2) of two gives no body, as does a plain allow for a question, which would not
  // say what was chosen.
  for (const auto& c : cases) EXPECT_EQ(c.answer.body(c.prompt), c.expected) << c.name;
}

TEST(QuickAnswer, BodiesForAsks) {
  LiveAsk choice{
      "p",     "c", "t", "a", "s", LiveAsk::Kind::choice, std::vector<std::string>{"One", "Two"},
      "Which?"};
  EXPECT_EQ(QuickAnswer::option(0).body(choice)->answers,
            (std::map<std::string, std::string>{{"Which?", "One"}}));
  EXPECT_FALSE(QuickAnswer::allow().body(choice));
  LiveAsk shortened = choice;
  // One label ending in an ellipsis blocks the whole ask. Even option 0 is refused, though "One"
  // is intact.
  shortened.options = {"One", "A long label cut short\u2026"};
  EXPECT_FALSE(QuickAnswer::option(0).body(shortened));
  LiveAsk plan = choice;
  plan.kind = LiveAsk::Kind::plan;
  EXPECT_EQ(QuickAnswer::deny().body(plan), (Body{PromptDecision::deny, std::nullopt}));
  EXPECT_FALSE(QuickAnswer::option(0).body(plan));

  // An unknown kind doesn't fail decoding but falls back to open, and the options and question may
  // be absent.
  auto open = json::decode<LiveAsk>(
      R"({"id":"p","chat":"c","title":"t","account":"a","summary":"s","kind":"later"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, LiveAsk::Kind::open);
}

}  // namespace
}  // namespace nimbrel::quick_answer_test
