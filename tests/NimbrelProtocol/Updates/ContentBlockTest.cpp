/*
 * Checks how Markdown text becomes a list of ContentBlock values, which link addresses a block
 * gives out, and which source an Announcement draws its content from. The Markdown is read line by
 * line, and plain lines gather into one paragraph until a blank line or another kind of block ends
 * it.
 */
#include "NimbrelProtocol/Updates/ContentBlock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Updates/AppManifest.hpp"

namespace nimbrel::content_block_test {
namespace {

using Kind = ContentBlock::Kind;

ContentBlock block(Kind kind, std::optional<std::string> text = std::nullopt,
                   std::optional<std::string> url = std::nullopt) {
  return ContentBlock{kind, std::move(text), std::move(url)};
}

TEST(ContentBlock, MarkdownLines) {
  // A marker needs a space after it, and just one space is taken, so "#  Spaced" keeps a leading
  // blank. Levels two and three both give a subheading, and four stays text. A divider must be
  // exactly three signs: "----" is text, and "* * *" is a bullet holding "* *". An image has to
  // fill its line; after "- " it stays bullet text.
  struct Case {
    const char* markdown;
    std::vector<ContentBlock> blocks;
  } cases[] = {
      {"one\ntwo\n\nthree", {block(Kind::text, "one two"), block(Kind::text, "three")}},
      {"# Title", {block(Kind::heading, "Title")}},
      {"#  Spaced", {block(Kind::heading, " Spaced")}},
      {"## Sub", {block(Kind::subheading, "Sub")}},
      {"### Sub  ", {block(Kind::subheading, "Sub")}},
      {"#### Four", {block(Kind::text, "#### Four")}},
      {"#", {block(Kind::text, "#")}},
      {"a\n---\nb", {block(Kind::text, "a"), block(Kind::divider), block(Kind::text, "b")}},
      {"***", {block(Kind::divider)}},
      {"----", {block(Kind::text, "----")}},
      {"* * *", {block(Kind::bullet, "* *")}},
      {"para\n- item", {block(Kind::text, "para"), block(Kind::bullet, "item")}},
      {"\u2022  dot ", {block(Kind::bullet, "dot")}},
      {"> said", {block(Kind::quote, "said")}},
      {"![Chart](https://x.example/c.png)",
       {block(Kind::image, "Chart", "https://x.example/c.png")}},
      {"![](https://x.example/c.png)",
       {block(Kind::image, std::nullopt, "https://x.example/c.png")}},
      {"![Chart]()", {block(Kind::image, "Chart", "")}},
      {"![Chart](https://x.example/c.png", {block(Kind::text, "![Chart](https://x.example/c.png")}},
      {"- ![a](https://x.example/a.png)", {block(Kind::bullet, "![a](https://x.example/a.png)")}},
      {"\n\n  \n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentBlock::parseMarkdown(c.markdown), c.blocks) << c.markdown;
  }
  const std::string lines = "# A\nb\nc\n\n- d\n> e\n";
  // The same lines with CRLF endings must give equal blocks, with no carriage return left in a
  // text.
  std::string crlf;
  for (char ch : lines) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(ContentBlock::parseMarkdown(crlf), ContentBlock::parseMarkdown(lines));
}

TEST(ContentBlock, SafeUrlIsHttpsWithAHost) {
  // The scheme matches in any case, but the address is not trimmed: a leading blank refuses it,
  // whereas UpdatePolicy::link accepts one.
  struct Case {
    std::optional<std::string> url;
    bool safe;
  } cases[] = {
      {"https://x.example/a", true},    {"HTTPS://x.example/a", true},
      {"http://x.example/a", false},    {"javascript:alert(1)", false},
      {"/relative/path", false},        {"https:///no-host", false},
      {" https://x.example", false},    {std::nullopt, false},
      {"itms-apps://x.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block(Kind::link, "t", c.url).safeURL().has_value(), c.safe)
        << c.url.value_or("(none)");
  }
}

TEST(ContentBlock, AnnouncementContentFallsBackFromBlocksToBodyToSummary) {
  // The steps build on one object, so their order matters: each adds a source that ranks higher or
  // shows that an empty one is passed over.
  Announcement a{"a", "t"};
  a.summary = "Short";
  EXPECT_EQ(a.content(), std::vector<ContentBlock>{block(Kind::text, "Short")});
  EXPECT_FALSE(a.hasOwnContent());
  a.body = "";
  EXPECT_EQ(a.content(), std::vector<ContentBlock>{block(Kind::text, "Short")});
  // Only an empty string counts as no body. Two line breaks are a body, so the summary is not used
  // although no block results.
  a.body = "\n\n";
  EXPECT_TRUE(a.content().empty());  // a body of blank lines still wins
  EXPECT_TRUE(a.hasOwnContent());
  a.body = "# Big";
  EXPECT_EQ(a.content(), std::vector<ContentBlock>{block(Kind::heading, "Big")});
  // An empty block list falls through to the body, unlike a body of blank lines.
  a.blocks = std::vector<ContentBlock>{};
  EXPECT_EQ(a.content(), std::vector<ContentBlock>{block(Kind::heading, "Big")});
  a.blocks = std::vector<ContentBlock>{block(Kind::divider)};
  EXPECT_EQ(a.content(), std::vector<ContentBlock>{block(Kind::divider)});
}

}  // namespace
}  // namespace nimbrel::content_block_test
