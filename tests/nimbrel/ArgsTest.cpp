/*
 * Checks how a flag's value is found in a list of command words, by running one table of word
 * lists and expected results.
 */
#include "nimbrel/Args.hpp"

#include <gtest/gtest.h>

namespace nimbrel::cli::args_test {
namespace {

TEST(Args, FlagTakesTheValueAfterTheFirstOccurrenceOnly) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> value;
  };
  // The name must match a whole word, case included. An empty word still counts as a value, so ""
  // and nullopt are different answers.
  const Case cases[] = {
      {{"retry", "--item", "local_a"}, "local_a"},
      {{"retry", "--item", "local_a", "--item", "local_b"}, "local_a"},
      {{"retry", "--item"}, std::nullopt},
      {{"status", "--json", "--item"}, std::nullopt},
      // Whatever follows the first occurrence is its value; later ones are never looked at.
      {{"retry", "--item", "--item", "local_b"}, "--item"},
      {{"retry", "local_a"}, std::nullopt},
      {{"retry", "--Item", "local_a"}, std::nullopt},
      {{"retry", "--item=local_a"}, std::nullopt},
      {{"retry", "--item", ""}, ""},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Args{c.words}.flag("--item"), c.value) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace nimbrel::cli::args_test
