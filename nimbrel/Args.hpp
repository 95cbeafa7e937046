#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cli {

// The process's arguments without the program path: the command word, then operands and
// options, each known only by its place.
struct Args {
  std::vector<std::string> words;

  size_t size() const { return words.size(); }
  const std::string& operator[](size_t index) const { return words[index]; }
  // Some argument equals `name` exactly.
  bool has(std::string_view name) const;
  // The argument after the first one equal to `name`; nothing when there is none or the name
  // is the last argument.
  std::optional<std::string> flag(std::string_view name) const;
};

// One line on standard output.
void printLine(std::string_view text);
// Prints the sentence on standard error, where it never mixes with what a command prints.
void warn(std::string_view sentence);
// Prints the sentence and gives the exit status of a failure.
int fail(std::string_view sentence);
// Prints the usage text and gives its exit status.
int usage();

}  // namespace nimbrel::cli
