#include "Platform/InlineText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::inline_text_test {
namespace {

// Texts kept in place and on the heap, at the edge between them, and with zero bytes.
std::vector<std::string> texts() {
  return {"",
          "m",
          "msg_01XFDUDYJgAACzvnptvVoYEL",
          std::string(InlineText::kInline, 'a'),
          std::string(InlineText::kInline + 1, 'b'),
          std::string("a\0b", 3),
          std::string(300, 'c') + std::string(1, '\0')};
}

TEST(InlineText, CopiesMovesAndAssignsKeepTheText) {
  for (const auto& text : texts()) {
    InlineText kept(text);
    EXPECT_EQ(kept, text);
    EXPECT_EQ(kept.view(), text);

    InlineText copy(kept);
    EXPECT_EQ(copy, kept);
    InlineText moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_EQ(copy, "") << "moved from: empty";  // NOLINT(bugprone-use-after-move)

    // Assigned over every other kind of text, from itself and from a view of itself.
    for (const auto& other : texts()) {
      InlineText target(other);
      target = kept;
      EXPECT_EQ(target, text);
      target = InlineText(other);
      EXPECT_EQ(target, other);
      target = std::as_const(target);
      EXPECT_EQ(target, other);
      target = target.view().substr(target.view().size() / 2);
      EXPECT_EQ(target, other.substr(other.size() / 2));
    }
  }
  EXPECT_FALSE(InlineText("a") == InlineText("b"));
  EXPECT_FALSE(InlineText(std::string(40, 'a')) == std::string(41, 'a'));
}

TEST(InlineText, AnOptionalOneTakesAByteMore) {
  static_assert(sizeof(std::optional<InlineText>) == InlineText::kInline + 2);
  static_assert(alignof(std::optional<InlineText>) == 1);
  std::optional<InlineText> id;
  id = "msg_1";
  EXPECT_EQ(id, "msg_1");
  id.emplace(std::string(50, 'x'));
  EXPECT_EQ(id->view().size(), 50u);
}

}  // namespace
}  // namespace nimbrel::inline_text_test
