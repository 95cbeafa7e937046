#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// One question of an "AskUserQuestion" prompt.
struct PromptQuestion {
  struct Option {
    std::string label;
    std::optional<std::string> description;

    template <class V>
    void fields(V& v) {
      v("label", label);
      v("description", description);
    }
    bool operator==(const Option&) const = default;
  };

  std::string question;
  std::optional<std::string> header;
  std::vector<Option> options;
  bool multiSelect = false;

  // Reads the questions out of the tool's input object. Values of an unexpected type count as
  // missing; nothing when no question can be read.
  static std::optional<std::vector<PromptQuestion>> parse(const json::Node& input);

  template <class V>
  void fields(V& v) {
    v("question", question);
    v("header", header);
    v("options", options);
    v("multiSelect", multiSelect);
  }
  bool operator==(const PromptQuestion&) const = default;
};
NIMBREL_JSON(PromptQuestion::Option)
NIMBREL_JSON(PromptQuestion)

}  // namespace nimbrel
