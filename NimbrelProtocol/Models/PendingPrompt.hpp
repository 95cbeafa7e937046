/*
 * Describes a prompt that holds up a chat, together with the rules for answering it.
 * `isAnswerable` and `singleChoice` derive their results from the stored fields on each call, so
 * there is no cached state to refresh. `fields` lists the members under their JSON names, and the
 * `EnumStrings` tables at the end give the texts for the two enums. `ViewOnlyReason` holds ready
 * sentences for prompts that have to be answered on the Mac.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/PromptQuestion.hpp"

namespace nimbrel {

// A permission request or a question on which a chat waits.
struct PendingPrompt {
  enum class Source { desktop, headless };
  enum class Kind { permission, question };

  // The one question and its option labels of a prompt answered by tapping one option.
  struct SingleChoice {
    std::string question;
    // In the order of the question's options, so an index here is also the index there.
    std::vector<std::string> options;
    bool operator==(const SingleChoice&) const = default;
  };

  // `singleChoice` accepts one to four options; with none or five it returns nothing.
  static constexpr int maxQuickOptions = 4;
  // Counted in bytes, so a question of 400 characters at three bytes each is 1200 and over the
  // limit.
  static constexpr size_t maxQuestionBytes = 1000;
  static constexpr size_t maxOptionLabelBytes = 150;

  std::string id;
  std::string chatId;
  std::string profileId;
  std::string chatTitle;
  std::string toolName;
  std::string summary;
  std::optional<std::string> detail;
  Source source = Source::desktop;
  Kind kind = Kind::permission;
  Date at;
  bool canAllowAlways = false;
  // Has three states: `true` blocks answering, `false` allows it, and missing means undecided,
  // which `isAnswerable` accepts for a permission but not for a question.
  std::optional<bool> viewOnly;
  // `singleChoice` needs exactly one entry here; a missing list and an empty one both rule it out.
  std::optional<std::vector<PromptQuestion>> questions;
  std::optional<std::string> viewOnlyReason;
  std::optional<std::string> agent;

  // Told by the tool name alone, whatever `kind` says. A plan never becomes a single choice.
  bool isPlan() const { return toolName == "ExitPlanMode"; }
  bool isAnswerable() const;
  std::optional<SingleChoice> singleChoice() const;

  // A new member has to be added here by hand, while the defaulted equality below picks it up by
  // itself.
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("chatId", chatId);
    v("profileId", profileId);
    v("chatTitle", chatTitle);
    v("toolName", toolName);
    v("summary", summary);
    v("detail", detail);
    v("source", source);
    v("kind", kind);
    v("at", at);
    v("canAllowAlways", canAllowAlways);
    v("viewOnly", viewOnly);
    v("questions", questions);
    v("viewOnlyReason", viewOnlyReason);
    v("agent", agent);
  }
  bool operator==(const PendingPrompt&) const = default;
};
NIMBREL_JSON(PendingPrompt)

// Why a prompt can only be viewed on the phone.
namespace ViewOnlyReason {
inline constexpr std::string_view terminalClosed =
    "Nimbrel can't find this chat's terminal. Answer it on the Mac.";
inline constexpr std::string_view terminalKeys =
    "A terminal takes only one single-choice question by key. Answer this one on the Mac.";
inline constexpr std::string_view terminalPlan =
    "A terminal plan can only be approved from the phone through Nimbrel's prompt hook. "
    "Answer this one on the Mac.";
inline constexpr std::string_view unreadQuestion =
    "Nimbrel couldn't read this question's options. Answer it on the Mac.";
inline constexpr std::string_view noPhone =
    "No phone was connected when Claude asked, so the terminal kept it. Answer it on the Mac.";
inline constexpr std::string_view timedOut =
    "Nobody answered on the phone in time, so the terminal took it back. Answer it on the Mac.";
inline constexpr std::string_view hookOff =
    "Answering terminal prompts from iPhone is off. Turn it on with \"answerTerminalPrompts\": "
    "true in Nimbrel's config.json on the Mac.";
inline constexpr std::string_view beforeHook =
    "This chat started before Nimbrel's prompt hook was set up. Restart it (claude --resume) to "
    "answer from the phone.";
}  // namespace ViewOnlyReason

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<PendingPrompt::Source> {
  // Each enumerator needs its own pair here, so a new one means a new entry.
  static constexpr std::pair<PendingPrompt::Source, std::string_view> cases[] = {
      {PendingPrompt::Source::desktop, "desktop"}, {PendingPrompt::Source::headless, "headless"}};
};
template <>
struct EnumStrings<PendingPrompt::Kind> {
  static constexpr std::pair<PendingPrompt::Kind, std::string_view> cases[] = {
      {PendingPrompt::Kind::permission, "permission"}, {PendingPrompt::Kind::question, "question"}};
};
}  // namespace nimbrel::json
