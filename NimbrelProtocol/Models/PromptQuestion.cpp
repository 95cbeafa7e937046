/*
 * Reads questions from JSON whose shape isn't guaranteed. The helpers turn a missing key and a
 * value of the wrong type into the same empty result, so `parse` can skip what it can't read
 * without throwing on a type mismatch.
 */
#include "NimbrelProtocol/Models/PromptQuestion.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

// The pointer leads into `object` and is valid only as long as that node lives unchanged.
const json::Node* member(const json::Node& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringAt(const json::Node& object, const char* key) {
  const json::Node* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const json::Node* arrayOfObjectsAt(const json::Node& object, const char* key) {
  const json::Node* value = member(object, key);
  if (!value || !value->is_array()) return nullptr;
  // One element that isn't an object rejects the whole array. An empty array passes and is
  // returned, not null.
  const bool allObjects =
      std::all_of(value->begin(), value->end(), [](const json::Node& e) { return e.is_object(); });
  return allObjects ? value : nullptr;
}

}  // namespace

std::optional<std::vector<PromptQuestion>> PromptQuestion::parse(const json::Node& input) {
  if (!input.is_object()) return std::nullopt;
  const json::Node* elements = arrayOfObjectsAt(input, "questions");
  if (!elements) return std::nullopt;

  std::vector<PromptQuestion> questions;
  for (const json::Node& element : *elements) {
    auto text = stringAt(element, "question");
    // A question without text is dropped and the rest are kept: of {"question":"A"} and
    // {"header":"H"} only "A" remains.
    if (!text) continue;
    PromptQuestion question;
    question.question = std::move(*text);
    // Missing or unreadable options leave the list empty; the question itself stays.
    if (const json::Node* options = arrayOfObjectsAt(element, "options")) {
      for (const json::Node& option : *options) {
        auto label = stringAt(option, "label");
        // An option needs a label, while its description may be missing.
        if (!label) continue;
        question.options.push_back({std::move(*label), stringAt(option, "description")});
      }
    }
    question.header = stringAt(element, "header");
    const json::Node* multiSelect = member(element, "multiSelect");
    // The type is checked before `get`, so the text "true" counts as false.
    question.multiSelect = multiSelect && multiSelect->is_boolean() && multiSelect->get<bool>();
    questions.push_back(std::move(question));
  }
  // An empty list is reported as nothing, so a returned list has at least one question.
  if (questions.empty()) return std::nullopt;
  return questions;
}

NIMBREL_JSON_DEFINE(PromptQuestion::Option)
NIMBREL_JSON_DEFINE(PromptQuestion)

}  // namespace nimbrel
