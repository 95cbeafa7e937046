#include "NimbrelProtocol/Models/TakeOver.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/PromptMatch.hpp"

namespace nimbrel::take_over_test {
namespace {

using D = PromptDecision;

PendingPrompt prompt(std::string tool, PendingPrompt::Kind kind, std::string summary = {}) {
  PendingPrompt p;
  p.id = "p1";
  p.chatId = "chat";
  p.toolName = std::move(tool);
  p.kind = kind;
  p.summary = std::move(summary);
  return p;
}

std::string lead(const std::string& body) {
  return std::string(TakeOverMessage::lead) + " " + body;
}

TEST(TakeOverMessage, BodiesByPromptAndDecision) {
  using K = PendingPrompt::Kind;
  const PromptAnswers two{{"Zeta?", "z"}, {"Alpha?", "a"}};
  struct Row {
    PendingPrompt prompt;
    D decision;
    std::optional<PromptAnswers> answers;
    std::string body;
  };
  const Row rows[] = {
      {prompt("ExitPlanMode", K::question), D::deny, two,
       "Keep planning: don't start on the plan yet. Ask me what to change."},
      {prompt("ExitPlanMode", K::permission),
       D::allowAlways,
       {},
       "I approve the plan. Go ahead with it."},
      {prompt("AskUserQuestion", K::question), D::deny, two,
       "I'm skipping the question. Carry on without it."},
      {prompt("AskUserQuestion", K::question), D::allow, two,
       "My answers: Alpha? \u2192 a; Zeta? \u2192 z"},
      {prompt("AskUserQuestion", K::question), D::allow, PromptAnswers{}, "Carry on."},
      {prompt("AskUserQuestion", K::question), D::allow, std::nullopt, "Carry on."},
      {prompt("Bash", K::permission, " \n \n"), D::allow, {}, "Yes: run Bash now. I approve it."},
      {prompt("Bash", K::permission, "  ls -la\n"),
       D::deny,
       {},
       "No: don't run Bash (ls -la). Carry on without it, or ask me another way."},
      {prompt("Edit", K::permission, "a.txt"),
       D::allowAlways,
       {},
       "Yes: run Edit (a.txt) now. I approve it."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TakeOverMessage::text(row.prompt, row.decision, row.answers), lead(row.body));
  }
}

TEST(TakeOverPlan, Decisions) {
  using P = TakeOverPlan;
  const std::string notTerminal =
      "Only chats running in a terminal can be taken over. Reply to this chat instead: it goes "
      "in the background";
  const std::string background =
      "This chat already runs in the background from the phone. Answer or reply to it there";
  const std::string nothing = "claude isn't running in a terminal for this chat: nothing to end";
  EXPECT_EQ(P::decide(false, true, 12, "hi"), P{P::Refuse{notTerminal}});
  EXPECT_EQ(P::decide(true, true, 12, "hi"), P{P::Refuse{background}});
  EXPECT_EQ(P::decide(true, false, std::nullopt, " \n "), P{P::Refuse{nothing}});
  EXPECT_EQ(P::decide(true, false, 12, " \n "), (P{P::EndThenRun{12, std::nullopt}}));
  EXPECT_EQ(P::decide(true, false, std::nullopt, "  go on\n"),
            (P{P::EndThenRun{std::nullopt, "go on"}}));
}

TEST(PromptMatch, ResolvesByIdThenToolUse) {
  using M = PromptMatch;
  PendingPrompt a = prompt("Bash", PendingPrompt::Kind::permission);
  a.id = "other/tu1";
  a.chatId = "other";
  PendingPrompt b = a;
  b.id = "chat/tu9";
  b.chatId = "chat";
  PendingPrompt c = b;
  c.id = "chat/renamed";
  auto toolUse = [](const PendingPrompt& p) -> std::optional<std::string> {
    if (p.id == "chat/renamed") return "tu2";
    return std::nullopt;
  };
  EXPECT_EQ(M::resolve("chat/tu2", "chat", {}, toolUse, std::nullopt), M{M::AlreadyAnswered{}});
  EXPECT_EQ(M::resolve("chat/tu2", "chat", {a}, toolUse, std::nullopt), M{M::AlreadyAnswered{}});
  EXPECT_EQ(M::resolve("other/tu1", "chat", {b, a}, toolUse, std::nullopt), M{M::Found{a}});
  EXPECT_EQ(M::resolve("chat/tu2", "chat", {a, b, c}, toolUse, std::nullopt), M{M::Found{c}});
  EXPECT_EQ(M::resolve("chat-x", "chat", {b, c}, toolUse, std::string("tu2")), M{M::Found{c}});
  EXPECT_EQ(M::resolve("chat-x", "chat", {b, c}, toolUse, std::nullopt), M{M::Changed{}});
  EXPECT_EQ(M::resolve("chat/tu7", "chat", {b, c}, toolUse, std::nullopt), M{M::Changed{}});
}

TEST(PromptMatch, TranscriptToolUse) {
  EXPECT_EQ(PromptMatch::transcriptToolUse("chat/", "chat"), std::nullopt);
  EXPECT_EQ(PromptMatch::transcriptToolUse("chat:toolu_1", "chat"), "toolu_1");
  EXPECT_EQ(PromptMatch::transcriptToolUse("chat/a/b", "chat"), "a/b");
  EXPECT_EQ(PromptMatch::transcriptToolUse("chat-toolu_1", "chat"), std::nullopt);
  EXPECT_EQ(PromptMatch::transcriptToolUse("other/toolu_1", "chat"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::take_over_test
