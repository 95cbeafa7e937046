/*
 * Checks how a pending prompt becomes a LiveAsk, the short form that can be answered or only
 * opened. Helpers build a prompt and a question with harmless defaults, and each test then changes
 * just the fields its case depends on. The tests go from clipping text, through mapping one prompt
 * with LiveAsk::from, to choosing and ordering asks across a whole snapshot with LiveAsk::list.
 * The last test reads asks from JSON, where a kind may be unfamiliar or of the wrong type.
 */
#include <gtest/gtest.h>

#include "NimbrelProtocol/LiveSync/LiveAsk.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::live_asks_test {
namespace {

// The default viewOnly of false makes a prompt answerable, while nullopt means the sender did not
// say. The time `at` matters only to the list test, which sorts by it.
PendingPrompt promptOf(const std::string& id, const std::string& chat, double at,
                       PendingPrompt::Kind kind = PendingPrompt::Kind::permission,
                       std::optional<bool> viewOnly = false) {
  PendingPrompt prompt;
  prompt.id = id;
  prompt.chatId = chat;
  prompt.profileId = "work";
  prompt.chatTitle = "Fix the bug";
  prompt.toolName = kind == PendingPrompt::Kind::permission ? "Bash" : "AskUserQuestion";
  prompt.summary = "ls -la";
  prompt.kind = kind;
  prompt.viewOnly = viewOnly;
  prompt.at = Date{at};
  return prompt;
}

// Labels differ only in their final number, so clipping them to 24 characters makes them equal.
PromptQuestion questionWith(size_t options, bool multiSelect = false) {
  PromptQuestion question;
  question.question = "Which colour?";
  question.multiSelect = multiSelect;
  for (size_t i = 0; i < options; ++i) {
    question.options.push_back({"A rather long option label " + std::to_string(i), std::nullopt});
  }
  return question;
}

TEST(LiveAskClip, OneTrimmedLineOfAtMostNCharacters) {
  const std::string forty(40, 'x');
  // The limit n counts the ellipsis too: 41 characters clipped to 40 become 39 and the ellipsis. A
  // run of line breaks becomes one space, yet spaces inside a line are kept as they are.
  const std::vector<std::tuple<std::string, size_t, std::string>> cases{
      {forty, 40, forty},
      {forty + "y", 40, std::string(39, 'x') + "\u2026"},
      {"one\n\ntwo\r\nthree\u2028four\u0085five\vsix", 40, "one two three four five six"},
      {"  \n \r\n\t ", 40, ""},
      {"  keep  inner  ", 40, "keep  inner"},
      {"A rather long option label", 24, "A rather long option la\u2026"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},  // characters, not code points
  };
  for (const auto& [text, n, clipped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LiveAsk::clip(text, n), clipped);
  }
}

TEST(LiveAskFrom, KindsAndSummaries) {
  // A view-only permission cannot be answered from the ask, so its kind is open, but its summary
  // still has the tool name in front.
  auto viewOnlyPermission = promptOf("p", "c", 1, PendingPrompt::Kind::permission, true);
  EXPECT_EQ(LiveAsk::from(viewOnlyPermission, "Work").kind, LiveAsk::Kind::open);
  EXPECT_EQ(LiveAsk::from(viewOnlyPermission, "Work").summary, "Bash: ls -la");
  EXPECT_EQ(LiveAsk::from(promptOf("p", "c", 1), "Work").kind, LiveAsk::Kind::permission);

  // The tool name alone turns a question into a plan. Making it view-only changes the kind to open
  // and leaves the summary "Plan ready".
  auto plan = promptOf("p", "c", 1, PendingPrompt::Kind::question);
  plan.toolName = "ExitPlanMode";
  EXPECT_EQ(LiveAsk::from(plan, "").kind, LiveAsk::Kind::plan);
  EXPECT_EQ(LiveAsk::from(plan, "").summary, "Plan ready");
  plan.viewOnly = true;
  EXPECT_EQ(LiveAsk::from(plan, "").kind, LiveAsk::Kind::open);
  EXPECT_EQ(LiveAsk::from(plan, "").summary, "Plan ready");

  // An unset viewOnly counts as not answerable, even though the single two-option question would
  // otherwise make a choice.
  auto unknown = promptOf("p", "c", 1, PendingPrompt::Kind::question, std::nullopt);
  unknown.questions = std::vector<PromptQuestion>{questionWith(2)};
  EXPECT_EQ(LiveAsk::from(unknown, "").kind, LiveAsk::Kind::open);
  EXPECT_EQ(LiveAsk::from(unknown, "").summary, "ls -la");

  auto choice = promptOf("p", "c", 1, PendingPrompt::Kind::question);
  choice.questions = std::vector<PromptQuestion>{questionWith(2)};
  const LiveAsk ask = LiveAsk::from(choice, "An account title that is long");
  EXPECT_EQ(ask.kind, LiveAsk::Kind::choice);
  EXPECT_EQ(ask.question, "Which colour?");
  // Both labels lose their number here: 23 characters and the ellipsis fill the limit of 24. The
  // account title below is cut to the same length.
  EXPECT_EQ(ask.options, (std::vector<std::string>{"A rather long option la\u2026",
                                                   "A rather long option la\u2026"}));
  EXPECT_EQ(ask.account, "An account title that i\u2026");

  // Each set breaks one condition for a choice: a second question, multiple selection, or five
  // options. The ask then falls back to open and must carry neither question nor options.
  for (auto questions : {std::vector<PromptQuestion>{questionWith(2), questionWith(2)},
                         std::vector<PromptQuestion>{questionWith(2, true)},
                         std::vector<PromptQuestion>{questionWith(5)}}) {
    choice.questions = questions;
    const LiveAsk other = LiveAsk::from(choice, "");
    EXPECT_EQ(other.kind, LiveAsk::Kind::open);
    EXPECT_FALSE(other.options);
    EXPECT_FALSE(other.question);
  }
}

TEST(LiveAskList, OnePerChatAnswerableFirstThreeAtMost) {
  Snapshot snapshot;
  AccountStatus account;
  account.profile = {"work", "me@Acme (Team)", {}, {}};
  account.memberProfileIds = {"work"};
  snapshot.accounts = {account};
  // Chat c1 has an older view-only prompt and a later answerable one, and c2 has two answerable
  // ones. This separates the rule "answerable before view-only" from the rule "earliest first".
  snapshot.prompts = {promptOf("late", "c1", 50),
                      promptOf("viewOnly", "c1", 10, PendingPrompt::Kind::permission, true),
                      promptOf("older", "c2", 5),
                      promptOf("newer", "c2", 6),
                      promptOf("c3", "c3", 30),
                      promptOf("c4", "c4", 40),
                      promptOf("lonely", "c5", 1, PendingPrompt::Kind::permission, true)};
  auto ids = [](const std::vector<LiveAsk>& asks) {
    std::vector<std::string> out;
    for (const auto& ask : asks) out.push_back(ask.id);
    return out;
  };
  const auto asks = LiveAsk::list(snapshot, LiveAsk::maxCount);
  // In c1 the answerable prompt at 50 beats the view-only one at 10, and in c2 time 5 beats 6. The
  // answerable asks then sort as 5, 30, 40, 50, so the limit of three drops "late".
  EXPECT_EQ(ids(asks), (std::vector<std::string>{"older", "c3", "c4"}));
  EXPECT_EQ(asks[0].account, "Acme");
  // With room for all five chats, "lonely" still comes last despite having the earliest time,
  // because it can only be viewed.
  EXPECT_EQ(ids(LiveAsk::list(snapshot, 10)),
            (std::vector<std::string>{"older", "c3", "c4", "late", "lonely"}));

  // A prompt whose profile matches no account is still listed, with an empty account name.
  snapshot.prompts = {promptOf("noAccount", "c9", 1)};
  snapshot.prompts[0].profileId = "elsewhere";
  EXPECT_EQ(LiveAsk::list(snapshot, 3).at(0).account, "");
}

TEST(LiveAskJson, AnUnknownKindReadsAsOpen) {
  const auto ask = json::decode<LiveAsk>(
      R"({"id":"p","chat":"c","title":"t","account":"a","summary":"s","kind":"poll"})");
  ASSERT_TRUE(ask.ok());
  EXPECT_EQ(ask->kind, LiveAsk::Kind::open);
  // Only an unfamiliar string is tolerated. A kind that is not a string fails the whole decode.
  EXPECT_FALSE(json::decode<LiveAsk>(
                   R"({"id":"p","chat":"c","title":"t","account":"a","summary":"s","kind":3})")
                   .ok());
}

}  // namespace
}  // namespace nimbrel::live_asks_test
