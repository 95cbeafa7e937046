#include "NimbrelProtocol/LiveSync/QuickAnswer.hpp"

#include <algorithm>
#include <cstdint>

#include "NimbrelProtocol/Api/Notify.hpp"

namespace nimbrel {
namespace {

constexpr int maxOptionIndex = 3;
constexpr std::string_view shortenedMark = "\u2026";

// A decimal whole number, sign allowed, from 0 to 3.
std::optional<int> optionIndex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > maxOptionIndex) return std::nullopt;  // leading zeros keep it small
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<QuickAnswer> read(std::string_view text, std::string_view allow,
                                std::string_view deny, std::string_view optionPrefix) {
  if (text == allow) return QuickAnswer::allow();
  if (text == deny) return QuickAnswer::deny();
  if (!text.starts_with(optionPrefix)) return std::nullopt;
  const auto index = optionIndex(text.substr(optionPrefix.size()));
  if (!index) return std::nullopt;
  return QuickAnswer::option(*index);
}

std::string base36(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  do {
    text.push_back(digits[value % 36]);
    value /= 36;
  } while (value != 0);
  std::reverse(text.begin(), text.end());
  return text;
}

}  // namespace

std::string QuickAnswer::actionId() const {
  switch (kind) {
    case Kind::allow:
      return "ALLOW";
    case Kind::deny:
      return "DENY";
    case Kind::option:
      break;
  }
  return "OPTION_" + std::to_string(index);
}

std::optional<QuickAnswer> QuickAnswer::fromActionId(std::string_view actionId) {
  return read(actionId, "ALLOW", "DENY", "OPTION_");
}

std::string QuickAnswer::token() const {
  switch (kind) {
    case Kind::allow:
      return "allow";
    case Kind::deny:
      return "deny";
    case Kind::option:
      break;
  }
  return "option:" + std::to_string(index);
}

std::optional<QuickAnswer> QuickAnswer::fromToken(std::string_view token) {
  return read(token, "allow", "deny", "option:");
}

std::string QuickAnswer::choiceCategory(const std::vector<std::string>& options) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](std::string_view bytes) {
    for (unsigned char byte : bytes) {
      hash ^= byte;
      hash *= 0x100000001b3ULL;
    }
  };
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) mix("\x1f");
    mix(options[i]);
  }
  return std::string(PushCategory::choice) + "." + base36(hash);
}

std::optional<QuickAnswer::Body> QuickAnswer::body(
    const std::optional<std::string>& question,
    const std::optional<std::vector<std::string>>& options) const {
  switch (kind) {
    case Kind::allow:
      return Body{PromptDecision::allow, std::nullopt};
    case Kind::deny:
      return Body{PromptDecision::deny, std::nullopt};
    case Kind::option:
      break;
  }
  if (!question || question->empty() || !options || index < 0 ||
      static_cast<size_t>(index) >= options->size()) {
    return std::nullopt;
  }
  return Body{PromptDecision::allow,
              std::map<std::string, std::string>{{*question, (*options)[index]}}};
}

std::optional<QuickAnswer::Body> QuickAnswer::body(const PendingPrompt& prompt) const {
  if (!prompt.isAnswerable()) return std::nullopt;
  if (kind != Kind::option) {
    if (prompt.kind == PendingPrompt::Kind::question && !prompt.isPlan()) return std::nullopt;
    return body(std::nullopt, std::nullopt);
  }
  const auto choice = prompt.singleChoice();
  if (!choice) return std::nullopt;
  return body(choice->question, choice->options);
}

std::optional<QuickAnswer::Body> QuickAnswer::body(const LiveAsk& ask) const {
  if (kind != Kind::option) {
    if (ask.kind != LiveAsk::Kind::permission && ask.kind != LiveAsk::Kind::plan)
      return std::nullopt;
    return body(std::nullopt, std::nullopt);
  }
  if (ask.kind != LiveAsk::Kind::choice || !ask.options) return std::nullopt;
  const bool shortened =
      std::any_of(ask.options->begin(), ask.options->end(),
                  [](const std::string& l) { return l.ends_with(shortenedMark); });
  if (shortened) return std::nullopt;
  return body(ask.question, ask.options);
}

}  // namespace nimbrel
