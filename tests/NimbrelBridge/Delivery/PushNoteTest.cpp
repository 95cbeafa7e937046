#include "NimbrelBridge/Delivery/PushNote.hpp"

#include <gtest/gtest.h>

#include "NimbrelBridge/Delivery/PromptPushLedger.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

namespace nimbrel::push_note_test {
namespace {

using bridge::PromptPushLedger;
using bridge::PushNote;

PendingPrompt permission(const std::string& id = "c1/t1") {
  PendingPrompt prompt;
  prompt.id = id;
  prompt.chatId = "c1";
  prompt.profileId = "work";
  prompt.chatTitle = "Fix the bug";
  prompt.toolName = "Bash";
  prompt.summary = "ls -la";
  prompt.viewOnly = false;
  prompt.at = Date{100};
  return prompt;
}

PendingPrompt choicePrompt() {
  PendingPrompt prompt = permission();
  prompt.kind = PendingPrompt::Kind::question;
  prompt.toolName = "AskUserQuestion";
  prompt.summary = "Pick a colour";
  PromptQuestion question;
  question.question = "Which colour?";
  question.options = {{"Red", std::nullopt}, {"Blue", std::nullopt}};
  prompt.questions = std::vector<PromptQuestion>{question};
  return prompt;
}

TEST(PushNotePayload, GoldenBytes) {
  const PushNote plain =
      PushNote::make("CHAT", "Done", "a/b", std::nullopt, std::nullopt, {{"chatId", "c1"}});
  EXPECT_EQ(plain.payload({{"chatId", "extra"}, {"deviceId", "d1"}, {"macId", "m1"}}),
            R"({"aps":{"alert":{"body":"a\/b","title":"Done"},"category":"CHAT",)"
            R"("sound":"default"},"chatId":"c1","deviceId":"d1","macId":"m1"})");

  const PushNote choice = PushNote::prompt(choicePrompt(), "Work");
  EXPECT_EQ(choice.payload(),
            R"({"aps":{"alert":{"body":"Pick a colour","title":"Work )"
            "\u00b7"
            R"( Fix the bug"},)"
            R"("category":"PROMPT_CHOICE","mutable-content":1,"sound":"default",)"
            R"("thread-id":"c1"},"chatId":"c1","option0":"Red","option1":"Blue",)"
            R"("profileId":"work","promptId":"c1\/t1","question":"Which colour?"})");
  EXPECT_EQ(choice.collapseId, "prompt-c1");
  EXPECT_TRUE(choice.mutableContent);
}

TEST(PushNotePrompt, BodiesByKind) {
  PendingPrompt prompt = permission();
  EXPECT_EQ(PushNote::prompt(prompt, "W").body, "Bash: ls -la");
  EXPECT_EQ(PushNote::prompt(prompt, "W").category, "PROMPT_SHELL");
  prompt.viewOnly = true;
  EXPECT_EQ(PushNote::prompt(prompt, "W").body, "Bash: ls -la \u00b7 answer in the terminal");

  PendingPrompt plan = choicePrompt();
  plan.toolName = "ExitPlanMode";
  plan.questions.reset();
  EXPECT_EQ(PushNote::prompt(plan, "W").body, "Plan ready. Approve it or keep planning.");
  plan.viewOnly = true;
  plan.agent = "Explorer";
  EXPECT_EQ(PushNote::prompt(plan, "W").body,
            "Explorer asks \u00b7 Plan ready. Review it on the Mac.");
  EXPECT_FALSE(PushNote::prompt(plan, "W").mutableContent);
}

TEST(PushNoteMake, CutsByCharacters) {
  const std::string accent = "e\u0301";
  std::string title;
  for (int i = 0; i < 130; ++i) title += accent;
  const PushNote note = PushNote::make("CHAT", title, "b", std::nullopt, std::string(64, 'x'));
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += accent;
  EXPECT_EQ(note.title, expected);
  EXPECT_EQ(note.collapseId, std::string(64, 'x'));
  EXPECT_EQ(PushNote::make("C", "t", "b", std::nullopt, std::string(65, 'x')).collapseId,
            std::string(64, 'x'));
}

// Whether a live prompt note carries the prompt, and with which detail.
std::optional<std::string> carriedDetail(const PushNote& note) {
  const auto found = note.userInfo.find("livePrompt");
  if (found == note.userInfo.end()) return std::nullopt;
  const auto prompt = json::decode<PendingPrompt>(found->second).value();
  return prompt.detail.value_or("<none>");
}

TEST(PushNoteFitting, DetailCutByTwoThirdsUntilItFits) {
  PendingPrompt prompt = permission();
  prompt.detail = "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9";  // 2 bytes each
  const PushNote::Live live{"epoch-1", 42};
  const PushNote fits = PushNote::prompt(prompt, "Work", live);
  EXPECT_EQ(fits.userInfo.at("liveEpoch"), "epoch-1");
  EXPECT_EQ(fits.userInfo.at("liveSeq"), "42");
  EXPECT_EQ(carriedDetail(fits), prompt.detail);

  // As the rest of the note grows, the carried detail steps down through every try.
  const size_t carriedSize = fits.payload().size();
  ASSERT_LT(carriedSize, PushNote::maxPromptPayloadBytes);
  auto detailsAsTheNoteGrows = [&](const PendingPrompt& carried) {
    PushNote note = fits;
    std::string filler(PushNote::maxPromptPayloadBytes - carriedSize - 20, 'y');
    std::vector<std::string> seen;
    for (int step = 0; step < 200; ++step, filler += 'y') {
      note.userInfo["filler"] = filler;
      const auto text = note.fittingPromptJSON(carried);
      const std::string detail =
          text ? json::decode<PendingPrompt>(*text)->detail.value_or("<none>") : "<absent>";
      if (seen.empty() || seen.back() != detail) seen.push_back(detail);
      if (!text) break;
    }
    return seen;
  };
  EXPECT_EQ(detailsAsTheNoteGrows(prompt),
            (std::vector<std::string>{*prompt.detail, "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u2026",
                                      "\u03b1\u03b2\u03b3\u03b4\u2026", "\u03b1\u03b2\u2026",
                                      "\u03b1\u2026", "<none>", "<absent>"}));
  prompt.detail = "z";  // a single character goes straight to the try without detail
  EXPECT_EQ(detailsAsTheNoteGrows(prompt), (std::vector<std::string>{"z", "<none>", "<absent>"}));
}

TEST(PushNoteFitting, AMegabyteDetailIsCutToTheLimitAndNothingElseChanges) {
  PendingPrompt prompt = permission();
  prompt.detail = std::string(1 << 20, 'd');
  const PushNote note = PushNote::prompt(prompt, "Work", PushNote::Live{"e", 1});
  ASSERT_TRUE(note.userInfo.contains("livePrompt"));
  EXPECT_LE(note.payload().size(), PushNote::maxPromptPayloadBytes);
  auto carried = json::decode<PendingPrompt>(note.userInfo.at("livePrompt")).value();
  EXPECT_TRUE(carried.detail->ends_with("\u2026"));
  carried.detail = prompt.detail;
  EXPECT_EQ(carried, prompt);

  PendingPrompt huge = permission();
  huge.summary = std::string(5000, 's');  // never fits, even without a detail
  huge.detail = "d";
  const PushNote without = PushNote::prompt(huge, "Work", PushNote::Live{"e", 1});
  EXPECT_FALSE(without.userInfo.contains("livePrompt"));
  EXPECT_TRUE(without.userInfo.contains("liveSeq"));
}

TEST(PromptPushLedger, AnnouncesOnceADayAndClearsSorted) {
  PromptPushLedger ledger;
  const std::vector<PendingPrompt> both{permission("b"), permission("a")};
  auto first = ledger.update(both, Date{1000});
  ASSERT_EQ(first.push.size(), 2u);
  EXPECT_EQ(first.push[0].id, "b");
  EXPECT_TRUE(first.cleared.empty());
  auto again = ledger.update(both, Date{1001});
  EXPECT_TRUE(again.push.empty());
  EXPECT_TRUE(again.cleared.empty());
  auto gone = ledger.update({}, Date{1002});
  EXPECT_EQ(gone.cleared, (std::vector<std::string>{"a", "b"}));
  auto back = ledger.update({permission("a")}, Date{1003});
  EXPECT_TRUE(back.push.empty());  // seen within the day

  EXPECT_TRUE(ledger.update({permission("a")}, Date{1000 + 86399}).push.empty());
  EXPECT_EQ(ledger.update({permission("a")}, Date{1000 + 86400}).push.size(), 1u);
}

}  // namespace
}  // namespace nimbrel::push_note_test
