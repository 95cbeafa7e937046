#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/PromptQuestion.hpp"

namespace nimbrel {

// A tool use that has no tool result yet.
struct OpenToolUse {
  std::string id;
  std::string name;
  // The text-valued entries of the tool's input. For "AskUserQuestion", "question" holds the
  // text of its first question.
  std::map<std::string, std::string> fields;
  Date at;
  // The parsed questions of an "AskUserQuestion"; absent for every other tool.
  std::optional<std::vector<PromptQuestion>> questions;

  // From a tool's input object: its text entries become `fields`, and an "AskUserQuestion"
  // gets its questions. An input that is not an object has no entries.
  static OpenToolUse fromInput(std::string id, std::string name, const json::Node& input, Date at);

  // Sets `questions` and `fields["question"]` when `parsed` holds a question; otherwise leaves
  // the tool use as it is.
  void takeQuestions(std::optional<std::vector<PromptQuestion>> parsed);

  bool operator==(const OpenToolUse&) const = default;
};

}  // namespace nimbrel
