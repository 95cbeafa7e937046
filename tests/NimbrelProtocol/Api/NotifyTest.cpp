/*
 * Checks which push category a pending prompt gets and whether a device's choices let a
 * notification event through. The first test runs a table of prompts built by prompt(), and the
 * second walks allNotifyEvents, whose order it also pins down.
 */
#include "NimbrelProtocol/Api/Notify.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "WireTestSupport.hpp"

namespace nimbrel::notify_test {
namespace {

// With options above zero the prompt gets a single question with that many answers; with zero,
// questions stays unset. An unset viewOnly is a case of its own, apart from false.
PendingPrompt prompt(PendingPrompt::Kind kind, std::string tool, std::optional<bool> viewOnly,
                     bool canAllowAlways = false, size_t options = 0) {
  PendingPrompt p;
  p.id = "p";
  p.kind = kind;
  p.toolName = std::move(tool);
  p.viewOnly = viewOnly;
  p.canAllowAlways = canAllowAlways;
  if (options > 0) {
    PromptQuestion q{"Which?", std::nullopt, {}, false};
    for (size_t i = 0; i < options; ++i) q.options.push_back({"option " + std::to_string(i), {}});
    p.questions = std::vector<PromptQuestion>{q};
  }
  return p;
}

TEST(PushCategory, OfPrompt) {
  using K = PendingPrompt::Kind;
  // An unset viewOnly counts as false for a permission but as true for a question: Edit still gets
  // PROMPT_ALWAYS, while AskUserQuestion with two options falls to PROMPT_OPEN. Tool names are
  // matched by case, so bash gets the plain PROMPT. Two options fit PROMPT_CHOICE and five do not.
  struct Case {
    PendingPrompt p;
    std::string_view category;
  } cases[] = {
      {prompt(K::permission, "Bash", std::nullopt, true), "PROMPT_SHELL_ALWAYS"},
      {prompt(K::permission, "Bash", false, false), "PROMPT_SHELL"},
      {prompt(K::permission, "bash", false, false), "PROMPT"},
      {prompt(K::permission, "Edit", std::nullopt, true), "PROMPT_ALWAYS"},
      {prompt(K::permission, "Bash", true, true), "PROMPT_OPEN"},
      {prompt(K::permission, "Edit", true, false), "PROMPT_OPEN"},
      {prompt(K::question, "ExitPlanMode", std::nullopt), "PROMPT_OPEN"},
      {prompt(K::question, "ExitPlanMode", false), "PROMPT_PLAN"},
      {prompt(K::question, "ExitPlanMode", false, false, 2), "PROMPT_PLAN"},
      {prompt(K::question, "AskUserQuestion", false, false, 5), "PROMPT_OPEN"},
      {prompt(K::question, "AskUserQuestion", false, false, 2), "PROMPT_CHOICE"},
      {prompt(K::question, "AskUserQuestion", std::nullopt, false, 2), "PROMPT_OPEN"},
      {prompt(K::question, "AskUserQuestion", true, false, 2), "PROMPT_OPEN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PushCategory::of(c.p), c.category)
        << c.p.toolName << " viewOnly=" << (c.p.viewOnly ? int(*c.p.viewOnly) : -1);
  }
  // The table above reaches seven different categories, as many as this list holds.
  EXPECT_EQ(PushCategory::prompts.size(), 7u);
  EXPECT_EQ(PushCategory::prompts.back(), "PROMPT_OPEN");
}

TEST(NotifyEvent, StringsAndChoices) {
  std::vector<std::string_view> raw;
  for (auto event : allNotifyEvents) raw.push_back(json::rawValue(event));
  EXPECT_EQ(raw,
            (std::vector<std::string_view>{"prompt", "finished", "failed", "account", "system"}));
  // Raw values are matched by case.
  EXPECT_EQ(json::fromRaw<NotifyEvent>("System"), std::nullopt);

  for (auto event : allNotifyEvents) {
    // An event without an entry is wanted, so turning system off leaves the others on, and a true
    // entry for prompt changes nothing.
    EXPECT_TRUE(wants({}, event));
    EXPECT_EQ(wants({{"system", false}}, event), event != NotifyEvent::system);
    EXPECT_TRUE(wants({{"system", false}, {"prompt", true}}, event) ||
                event == NotifyEvent::system);
  }
}

}  // namespace
}  // namespace nimbrel::notify_test
