/*
 * Decides from a prompt's kind, `viewOnly` and questions whether it can be answered and whether
 * one tap is enough.
 */
#include "NimbrelProtocol/Models/PendingPrompt.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

bool PendingPrompt::isAnswerable() const {
  // Without a decision a permission may be answered, a question may not.
  if (kind == Kind::question && !viewOnly) return false;
  // A missing value differs from `true`, so an undecided permission passes.
  return viewOnly != true;
}

std::optional<PendingPrompt::SingleChoice> PendingPrompt::singleChoice() const {
  // `viewOnly` must be explicitly `false` here; a missing value also differs from `false` and ends
  // the search.
  if (kind != Kind::question || isPlan() || viewOnly != false) return std::nullopt;
  if (!questions || questions->size() != 1) return std::nullopt;
  const PromptQuestion& only = questions->front();
  if (only.multiSelect) return std::nullopt;
  if (only.options.empty() || only.options.size() > static_cast<size_t>(maxQuickOptions))
    return std::nullopt;
  // Both limits count UTF-8 bytes.
  if (only.question.size() > maxQuestionBytes) return std::nullopt;
  SingleChoice choice{only.question, {}};
  for (const auto& option : only.options) {
    // One label that is too long rejects the whole prompt, so a choice never comes back with
    // options left out.
    if (option.label.size() > maxOptionLabelBytes) return std::nullopt;
    choice.options.push_back(option.label);
  }
  return choice;
}

NIMBREL_JSON_DEFINE(PendingPrompt)

}  // namespace nimbrel
