#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A stretch of inline text with one set of attributes.
struct InlineRun {
  std::string text;
  bool emphasis = false;
  bool strong = false;
  bool code = false;
  std::optional<std::string> link;  // the target address, as written

  bool operator==(const InlineRun&) const = default;
};

// Reads inline markdown only (emphasis with "*" or "_", strong with "**" or "__", `code`,
// [links](address), <address> and backslash escapes), keeping every space and line break as
// written. Nothing when the text is not valid UTF-8.
std::optional<std::vector<InlineRun>> readInlineMarkdown(std::string_view text);

}  // namespace nimbrel
