/*
 * Words a phone answer as a chat message and decides whether a chat can be taken over. The
 * decision checks refusals first, and a plan that passes them has a process to end, a message to
 * run, or both.
 */
#include "NimbrelProtocol/Models/TakeOver.hpp"

#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

std::string takeOverBody(const PendingPrompt& prompt, PromptDecision decision,
                         const std::optional<PromptAnswers>& answers) {
  const bool deny = decision == PromptDecision::deny;
  // The plan tool is tested before the prompt's kind, so it gets plan wording whatever its kind.
  if (prompt.toolName == "ExitPlanMode") {
    return deny ? "Keep planning: don't start on the plan yet. Ask me what to change."
                : "I approve the plan. Go ahead with it.";
  }
  if (prompt.kind == PendingPrompt::Kind::question) {
    if (deny) return "I'm skipping the question. Carry on without it.";
    if (!answers || answers->empty()) return "Carry on.";
    // UTF-8 byte order is code point order, so the map's order is the one wanted.
    std::string body = "My answers: ";
    // Separators go before each pair but the first: answers A to x and B to y give "My answers: A
    // → x; B → y".
    bool first = true;
    for (const auto& [question, answer] : *answers) {
      if (!first) body += "; ";
      first = false;
      body += question + " → " + answer;
    }
    return body;
  }
  std::string tool = prompt.toolName;
  const std::string summary = unicode::trimmed(prompt.summary);
  // A blank summary adds no empty brackets; tool "Bash" with summary " ls " reads "Bash (ls)".
  if (!summary.empty()) tool += " (" + summary + ")";
  return deny ? "No: don't run " + tool + ". Carry on without it, or ask me another way."
              : "Yes: run " + tool + " now. I approve it.";
}

}  // namespace

std::string TakeOverMessage::text(const PendingPrompt& prompt, PromptDecision decision,
                                  const std::optional<PromptAnswers>& answers) {
  return std::string(lead) + " " + takeOverBody(prompt, decision, answers);
}

TakeOverPlan TakeOverPlan::decide(bool isTerminalChat, bool runningInBackground,
                                  std::optional<std::int32_t> terminalPid,
                                  const std::optional<std::string>& text) {
  if (!isTerminalChat) {
    return {
        Refuse{"Only chats running in a terminal can be taken over. Reply to this chat "
               "instead: it goes in the background"}};
  }
  // Text that is only whitespace counts as no message, so it can't by itself justify a takeover
  // below.
  std::optional<std::string> message;
  if (text) {
    std::string cut = unicode::trimmed(*text);
    if (!cut.empty()) message = std::move(cut);
  }
  if (runningInBackground) {
    return {
        Refuse{"This chat already runs in the background from the phone. Answer or reply "
               "to it there"}};
  }
  // Refuses only when both are missing. A message without a process can still be run, and a
  // process without a message can still be ended.
  if (!terminalPid && !message) {
    return {Refuse{"claude isn't running in a terminal for this chat: nothing to end"}};
  }
  return {EndThenRun{terminalPid, std::move(message)}};
}

}  // namespace nimbrel
