/*
 * Finds the waiting prompt an answer belongs to, even if its id has changed since. An exact id
 * match comes first; after that, prompts of the same chat are compared by tool-use id.
 */
#include "NimbrelProtocol/Models/PromptMatch.hpp"

namespace nimbrel {

PromptMatch PromptMatch::resolve(
    const std::string& promptId, const std::string& chatId,
    const std::vector<PendingPrompt>& prompts,
    const std::function<std::optional<std::string>(const PendingPrompt&)>& toolUse,
    const std::optional<std::string>& answeredToolUse) {
  for (const auto& prompt : prompts) {
    if (prompt.id == promptId) return {Found{prompt}};
  }
  // The pointers refer into `prompts`, and `Found` copies the prompt, so the result doesn't depend
  // on that list.
  std::vector<const PendingPrompt*> ofChat;
  for (const auto& prompt : prompts) {
    if (prompt.chatId == chatId) ofChat.push_back(&prompt);
  }
  if (ofChat.empty()) return {AlreadyAnswered{}};
  // A tool-use id given by the caller takes precedence over one cut from the prompt id.
  const auto wanted = answeredToolUse ? answeredToolUse : transcriptToolUse(promptId, chatId);
  if (!wanted) return {Changed{}};
  for (const PendingPrompt* prompt : ofChat) {
    // `wanted` holds a value here, so a prompt without a tool-use id can't match.
    if (toolUse(*prompt) == wanted) return {Found{*prompt}};
  }
  return {Changed{}};
}

std::optional<std::string> PromptMatch::transcriptToolUse(std::string_view promptId,
                                                          std::string_view chatId) {
  for (char separator : {'/', ':'}) {
    // Something must follow the separator: for chat "c1", "c1/t9" gives "t9" and "c1/" gives
    // nothing.
    if (promptId.size() > chatId.size() + 1 && promptId.starts_with(chatId) &&
        promptId[chatId.size()] == separator) {
      return std::string(promptId.substr(chatId.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
