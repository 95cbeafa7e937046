/*
 * Looks arguments up by exact word and writes the program's sentences, with warnings on standard
 * error and the sentence of `fail` on standard output.
 */
#include "nimbrel/Args.hpp"

#include <algorithm>
#include <cstdio>

#include "nimbrel/TextStyle.hpp"
#include "nimbrel/Usage.hpp"

namespace nimbrel::cli {

bool Args::has(std::string_view name) const {
  return std::find(words.begin(), words.end(), name) != words.end();
}

std::optional<std::string> Args::flag(std::string_view name) const {
  const auto found = std::find(words.begin(), words.end(), name);
  // The next word is taken whatever it looks like: with `--from --to`, the flag `--from` gives
  // "--to".
  if (found == words.end() || found + 1 == words.end()) return std::nullopt;
  return *(found + 1);
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void warn(std::string_view sentence) {
  const std::string line = A::safe(sentence) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int fail(std::string_view sentence) {
  printLine(sentence);
  return 1;
}

int usage() {
  printLine(usageText(A::color()));
  return 0;
}

}  // namespace nimbrel::cli
