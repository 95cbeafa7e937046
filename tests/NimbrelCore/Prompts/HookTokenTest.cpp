#include "NimbrelCore/Prompts/HookToken.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"

namespace nimbrel::hook_token_test {
namespace {

using prompt_test::ShortFolder;

// The file is read as UTF-8 text, trimmed of Unicode white space and line breaks, and its
// length counted in characters, not bytes.
TEST(HookToken, ReadTakesUtf8TextTrimmedAndCountsCharacters) {
  ShortFolder folder;
  const auto file = folder.path() / "hook-token";
  const std::string sixteen = "0123456789abcdef";
  std::string fifteenAccents;
  for (int i = 0; i < 15; ++i) fifteenAccents += "\u00e9";
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> token;
  } cases[] = {
      {"a line feed after it", sixteen + "\n", sixteen},
      {"15 characters", sixteen.substr(1), std::nullopt},
      {"wide white space around it", "\u00a0\u3000" + sixteen + "\u2028\u0085", sixteen},
      {"15 characters in 30 bytes", fifteenAccents, std::nullopt},
      {"16 characters beyond ASCII", fifteenAccents + "x", fifteenAccents + "x"},
      {"a byte that is not UTF-8", sixteen + "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(HookToken::read(file), c.token) << c.name;
  }

  // A file that is not UTF-8 holds no token, so it gets a new one.
  std::ofstream(file, std::ios::trunc) << sixteen << "\xff";
  const auto made = HookToken::loadOrCreate(file);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 48u);
  EXPECT_EQ(HookToken::read(file), made);
}

}  // namespace
}  // namespace nimbrel::hook_token_test
