/*
 * Turns a tool call's parsed input into an OpenToolUse, with takeQuestions as the step that adds
 * the questions of an "AskUserQuestion".
 */
#include "NimbrelCore/Prompts/OpenToolUse.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

OpenToolUse OpenToolUse::fromInput(std::string id, std::string name, const json::Node& input,
                                   Date at) {
  OpenToolUse tool{std::move(id), std::move(name), {}, at, std::nullopt};
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {
      if (value.is_string()) tool.fields[key] = value.get<std::string>();
    }
  }
  if (tool.name == "AskUserQuestion") tool.takeQuestions(PromptQuestion::parse(input));
  return tool;
}

void OpenToolUse::takeQuestions(std::optional<std::vector<PromptQuestion>> parsed) {
  // Leaving early on an empty list means `questions` is never set to an empty list here.
  if (!parsed || parsed->empty()) return;
  // The first question's text is copied before the next line moves the list away.
  fields["question"] = parsed->front().question;
  questions = std::move(parsed);
}

}  // namespace nimbrel
