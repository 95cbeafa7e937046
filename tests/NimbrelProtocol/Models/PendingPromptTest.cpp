/*
 * Checks when a PendingPrompt may be answered, when it can be reduced to a single choice, and how
 * it is written and read as JSON. Two helpers build prompts and questions, so each table row shows
 * just the values that decide its result. The answer rules hang on the kind, the three-way
 * viewOnly value and the tool name; singleChoice adds limits on the questions, options and byte
 * lengths. The view-only sentences are compared word for word, and the JSON tests cover both
 * accepted and refused input.
 */
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

#include <gtest/gtest.h>

namespace nimbrel::pending_prompt_test {
namespace {

using Kind = PendingPrompt::Kind;
using Source = PendingPrompt::Source;

// The braces fill the prompt by position, so this order must follow the fields of PendingPrompt;
// two swapped strings would still compile. viewOnly is optional because unset, false and true lead
// to different answers.
PendingPrompt prompt(Kind kind, std::optional<bool> viewOnly,
                     std::optional<std::vector<PromptQuestion>> questions = std::nullopt,
                     std::string toolName = "AskUserQuestion") {
  return {"chat-1/toolu_1",
          "chat-1",
          "default",
          "Fix the build",
          std::move(toolName),
          "Which branch?",
          std::nullopt,
          Source::desktop,
          kind,
          Date{1700000000.5},
          false,
          viewOnly,
          std::move(questions),
          std::nullopt};
}

// Options are added in the order of the labels and get no description, as does the question no
// header.
PromptQuestion question(std::string text, std::vector<std::string> labels, bool multi = false) {
  PromptQuestion q{std::move(text), std::nullopt, {}, multi};
  for (auto& label : labels) q.options.push_back({std::move(label), std::nullopt});
  return q;
}

// An unset viewOnly blocks a question but not a permission: a question needs an explicit false,
// while a permission is refused just for true. A plan is recognised by the exact tool name, so
// another case or a trailing space makes it an ordinary prompt.
TEST(PendingPrompt, AnswerableAndPlan) {
  struct Case {
    Kind kind;
    std::optional<bool> viewOnly;
    std::string toolName;
    bool answerable;
    bool plan;
  } cases[] = {
      {Kind::question, std::nullopt, "AskUserQuestion", false, false},
      {Kind::question, false, "AskUserQuestion", true, false},
      {Kind::question, true, "AskUserQuestion", false, false},
      {Kind::permission, std::nullopt, "Bash", true, false},
      {Kind::permission, false, "Bash", true, false},
      {Kind::permission, true, "Bash", false, false},
      {Kind::question, false, "ExitPlanMode", true, true},
      {Kind::question, false, "exitPlanMode", true, false},
      {Kind::question, false, "ExitPlanMode ", true, false},
  };
  for (const auto& c : cases) {
    auto p = prompt(c.kind, c.viewOnly, std::nullopt, c.toolName);
    EXPECT_EQ(p.isAnswerable(), c.answerable) << c.toolName << " " << static_cast<int>(c.kind);
    EXPECT_EQ(p.isPlan(), c.plan) << c.toolName;
  }
}

// A choice comes out when the kind is question, viewOnly is explicitly false, the tool is not the
// plan one, and there is exactly one single-select question with one to four options. The question
// may take 1000 bytes and a label 150; one byte more gives nothing, and nothing is shortened to
// fit.
TEST(PendingPrompt, SingleChoiceNeedsOneShortSingleSelectQuestionThePhoneMayAnswer) {
  const std::string threeByte = "\xE2\x82\xAC";  // one character, three bytes
  // 400 characters make 400 * 3 = 1200 bytes, over the limit of 1000. A limit counted in
  // characters would let this through. The first 153 bytes, used below as a label, are 51 whole
  // characters and exceed 150 in the same way.
  std::string fourHundredChars;
  for (int i = 0; i < 400; ++i) fourHundredChars += threeByte;
  const auto two = std::vector<std::string>{"main", "dev"};
  const auto one = std::vector<PromptQuestion>{question("Which branch?", two)};

  struct Case {
    const char* name;
    PendingPrompt prompt;
    bool yields;
  } cases[] = {
      {"explicit false", prompt(Kind::question, false, one), true},
      {"undecided", prompt(Kind::question, std::nullopt, one), false},
      {"view only", prompt(Kind::question, true, one), false},
      {"permission", prompt(Kind::permission, false, one, "Bash"), false},
      {"plan", prompt(Kind::question, false, one, "ExitPlanMode"), false},
      {"no questions", prompt(Kind::question, false, std::nullopt), false},
      {"empty questions", prompt(Kind::question, false, std::vector<PromptQuestion>{}), false},
      {"two questions",
       prompt(Kind::question, false, std::vector{question("a", two), question("b", two)}), false},
      {"multi select", prompt(Kind::question, false, std::vector{question("a", two, true)}), false},
      {"no option", prompt(Kind::question, false, std::vector{question("a", {})}), false},
      {"one option", prompt(Kind::question, false, std::vector{question("a", {"x"})}), true},
      {"four options",
       prompt(Kind::question, false, std::vector{question("a", {"1", "2", "3", "4"})}), true},
      {"five options",
       prompt(Kind::question, false, std::vector{question("a", {"1", "2", "3", "4", "5"})}), false},
      {"1000 bytes",
       prompt(Kind::question, false, std::vector{question(std::string(1000, 'q'), two)}), true},
      {"1001 bytes",
       prompt(Kind::question, false, std::vector{question(std::string(1001, 'q'), two)}), false},
      {"400 three-byte chars",
       prompt(Kind::question, false, std::vector{question(fourHundredChars, two)}), false},
      {"label 150 bytes",
       prompt(Kind::question, false, std::vector{question("a", {std::string(150, 'l'), "b"})}),
       true},
      {"label 151 bytes",
       prompt(Kind::question, false, std::vector{question("a", {"b", std::string(151, 'l')})}),
       false},
      {"label 51 three-byte chars",
       prompt(Kind::question, false, std::vector{question("a", {fourHundredChars.substr(0, 153)})}),
       false},
  };
  // Here just the presence of a choice matters; its contents are compared after the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(c.prompt.singleChoice().has_value(), c.yields) << c.name;
  }

  // The header and the option descriptions do not reach the choice, which keeps the question text
  // and the labels in their order.
  PromptQuestion withExtras{
      "Which branch?", "Branch", {{"main", "the trunk"}, {"dev", "d"}}, false};
  auto choice = prompt(Kind::question, false, std::vector{withExtras}).singleChoice();
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, (PendingPrompt::SingleChoice{"Which branch?", {"main", "dev"}}));
}

TEST(PendingPrompt, ViewOnlyReasonsAreTheExactSentences) {
  // Adjacent literals are joined without a separator, so a sentence split over two lines needs its
  // space inside the quotes. The views are compared by content, not by address.
  const std::pair<std::string_view, std::string_view> sentences[] = {
      {ViewOnlyReason::terminalClosed,
       "Nimbrel can't find this chat's terminal. Answer it on the Mac."},
      {ViewOnlyReason::terminalKeys,
       "A terminal takes only one single-choice question by key. Answer this one on the Mac."},
      {ViewOnlyReason::terminalPlan,
       "A terminal plan can only be approved from the phone through Nimbrel's prompt hook. Answer "
       "this one on the Mac."},
      {ViewOnlyReason::unreadQuestion,
       "Nimbrel couldn't read this question's options. Answer it on the Mac."},
      {ViewOnlyReason::noPhone,
       "No phone was connected when Claude asked, so the terminal kept it. Answer it on the Mac."},
      {ViewOnlyReason::timedOut,
       "Nobody answered on the phone in time, so the terminal took it back. Answer it on the "
       "Mac."},
      {ViewOnlyReason::hookOff,
       "Answering terminal prompts from iPhone is off. Turn it on with \"answerTerminalPrompts\": "
       "true in Nimbrel's config.json on the Mac."},
      {ViewOnlyReason::beforeHook,
       "This chat started before Nimbrel's prompt hook was set up. Restart it (claude --resume) "
       "to answer from the phone."},
  };
  for (const auto& [constant, sentence] : sentences) EXPECT_EQ(constant, sentence);
}

TEST(PendingPrompt, WireFormLeavesOutWhatIsMissing) {
  auto p =
      prompt(Kind::question, false,
             std::vector<PromptQuestion>{{"Go?", std::nullopt, {{"Yes", std::nullopt}}, false}});
  auto bytes = json::encode(p, json::Style::wire());
  ASSERT_TRUE(bytes);
  // A slash is written as \/, which the raw string shows as it stands. viewOnly appears although
  // it is false, because it is set; the unset detail, header and option description get no key at
  // all, not a null.
  EXPECT_EQ(
      *bytes,
      R"({"at":1700000000.5,"canAllowAlways":false,"chatId":"chat-1",)"
      R"("chatTitle":"Fix the build","id":"chat-1\/toolu_1","kind":"question",)"
      R"("profileId":"default","questions":[{"multiSelect":false,"options":[{"label":"Yes"}],)"
      R"("question":"Go?"}],"source":"desktop","summary":"Which branch?",)"
      R"("toolName":"AskUserQuestion","viewOnly":false})");
  EXPECT_EQ(json::decode<PendingPrompt>(*bytes).valueOr({}), p);

  PendingPrompt full = prompt(Kind::permission, true, std::nullopt, "Bash");
  full.source = Source::headless;
  full.detail = "rm -rf build";
  full.viewOnlyReason = std::string(ViewOnlyReason::timedOut);
  full.agent = "Explore";
  full.canAllowAlways = true;
  auto fullBytes = json::encode(full, json::Style::status());
  ASSERT_TRUE(fullBytes);
  // The sample time ends in .5 and the ISO form keeps whole seconds, so the whole record would not
  // compare equal here. One field is checked in this form, and the full record in the wire form
  // below.
  EXPECT_EQ(json::decode<PendingPrompt>(*fullBytes, json::DateForm::iso8601).valueOr({}).agent,
            "Explore");
  auto wire = json::encode(full, json::Style::wire());
  ASSERT_TRUE(wire);
  EXPECT_EQ(json::decode<PendingPrompt>(*wire).valueOr({}), full);
}

TEST(PendingPrompt, DecodeFailsOnMissingRequiredKeysAndUnknownTags) {
  const std::string base =
      R"({"id":"p","chatId":"c","profileId":"default","chatTitle":"t","toolName":"Bash",)"
      R"("summary":"s","source":"desktop","kind":"permission","at":5,"canAllowAlways":true)";
  // The base text has no closing brace, so a tail can add more keys before the object is closed.
  auto withTail = [&](const std::string& tail) { return base + tail + "}"; };
  // A null in an optional field reads like a missing key, and an unknown key is ignored instead of
  // failing the prompt.
  auto decoded = json::decode<PendingPrompt>(withTail(
      R"(,"detail":null,"viewOnly":null,"questions":null,"viewOnlyReason":null,"extra":1)"));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->agent);
  EXPECT_FALSE(decoded->viewOnly);
  EXPECT_FALSE(decoded->questions);

  // Works on the base closed without a tail. The searched text must be present, or replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = withTail("");
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each entry spoils one thing. Nothing is converted, so the texts "true" and "5" do not pass for
  // a flag or a time, and tags must match in case. An optional field of the wrong type fails the
  // prompt instead of counting as unset, and so does one question without multiSelect.
  const std::string failing[] = {
      replaced(R"(,"canAllowAlways":true)", ""),
      replaced(R"("canAllowAlways":true)", R"("canAllowAlways":"true")"),
      replaced(R"("source":"desktop")", R"("source":"hook")"),
      replaced(R"("source":"desktop")", R"("source":"Desktop")"),
      replaced(R"("kind":"permission")", R"("kind":"")"),
      replaced(R"("summary":"s")", R"("summary":null)"),
      replaced(R"("at":5)", R"("at":"5")"),
      withTail(R"(,"questions":[{"question":"Q","options":[]}])"),
      withTail(R"(,"viewOnly":"yes")"),
  };
  for (const auto& text : failing) EXPECT_FALSE(json::decode<PendingPrompt>(text)) << text;
}

}  // namespace
}  // namespace nimbrel::pending_prompt_test
