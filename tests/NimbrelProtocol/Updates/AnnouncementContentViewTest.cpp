#include "NimbrelProtocol/Updates/AnnouncementContentView.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::announcement_content_view_test {
namespace {

using Kind = ContentBlock::Kind;

InlineRun run(std::string text, std::optional<std::string> link = std::nullopt) {
  InlineRun r{std::move(text)};
  r.link = std::move(link);
  return r;
}

TEST(AnnouncementContentView, InlineTextKeepsOnlyHttpsLinks) {
  struct Case {
    const char* text;
    std::vector<InlineRun> runs;
  } cases[] = {
      {"see [docs](https://x.example/d) now",
       {run("see "), run("docs", "https://x.example/d"), run(" now")}},
      {"see [docs](HTTPS://x.example/d)", {run("see "), run("docs", "HTTPS://x.example/d")}},
      {"see [docs](http://x.example/d) now", {run("see docs now")}},
      {"[mail](mailto:a@x.example)", {run("mail")}},
      {"[rel](/path/page)", {run("rel")}},
      {"[app](nimbrel://open)", {run("app")}},
      {"<https://x.example>", {run("https://x.example", "https://x.example")}},
      {"line one\nline  two", {run("line one\nline  two")}},
      {"a \\*b\\* c", {run("a *b* c")}},
      {"[unclosed](https://x.example", {run("[unclosed](https://x.example")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnnouncementContentView::inlineText(std::string(c.text)), c.runs) << c.text;
  }
  EXPECT_TRUE(AnnouncementContentView::inlineText(std::nullopt).empty());
}

TEST(AnnouncementContentView, InlineStylesNestAndUnreadableTextShowsAsWritten) {
  const auto runs = AnnouncementContentView::inlineText(
      std::string("**bold _both_** and `co*de*` [*x*](https://x.example)"));
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_TRUE(runs[0].strong && !runs[0].emphasis);
  EXPECT_EQ(runs[0].text, "bold ");
  EXPECT_TRUE(runs[1].strong && runs[1].emphasis);
  EXPECT_EQ(runs[1].text, "both");
  EXPECT_EQ(runs[3].text, "co*de*");
  EXPECT_TRUE(runs[3].code);
  EXPECT_TRUE(runs[5].emphasis);
  EXPECT_EQ(runs[5].link, "https://x.example");

  const std::string invalid = "caf\xe9 *not styled*";
  EXPECT_EQ(AnnouncementContentView::inlineText(invalid), std::vector<InlineRun>{run(invalid)});

  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "*_";
  deep += "x";
  for (int i = 0; i < 5000; ++i) deep += "_*";
  std::string shown;
  for (const auto& r : AnnouncementContentView::inlineText(deep)) shown += r.text;
  EXPECT_NE(shown.find('x'), std::string::npos);  // read without exhausting the stack
}

TEST(AnnouncementContentView, LayoutOfBlocks) {
  const AnnouncementContentView view{{
                                         {Kind::heading, "Hello", std::nullopt},
                                         {Kind::image, std::nullopt, "https://x.example/p.png"},
                                         {Kind::image, "Chart", "http://x.example/p.png"},
                                         {Kind::image, "No address", std::nullopt},
                                         {Kind::link, std::nullopt, "https://x.example/more"},
                                         {Kind::link, "Plain", "http://x.example/more"},
                                         {Kind::link, std::nullopt, "javascript:alert(1)"},
                                         {Kind::link, "Go", "https://x.example/go"},
                                         {Kind::divider, std::nullopt, std::nullopt},
                                         {Kind::divider, std::nullopt, std::nullopt},
                                         {Kind::quote, "q", std::nullopt},
                                         {Kind::bullet, std::nullopt, std::nullopt},
                                     },
                                     "rounded"};
  const ContentLayout layout = view.body();
  EXPECT_EQ(layout.spacing, 10);
  EXPECT_TRUE(layout.selectable);
  EXPECT_EQ(layout.design, "rounded");
  std::vector<std::size_t> indices;
  for (const auto& item : layout.items) indices.push_back(item.blockIndex);
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 4, 5, 7, 8, 9, 10, 11}));

  const auto& heading = layout.items[0];
  EXPECT_EQ(heading.style, TextStyle::title2);
  EXPECT_TRUE(heading.semibold && heading.header);
  EXPECT_EQ(heading.spaceAbove, 4);

  const auto& image = layout.items[1];
  EXPECT_EQ(image.address->absolute, "https://x.example/p.png");
  EXPECT_EQ(image.placeholderHeight, 120);
  EXPECT_EQ(image.accessibilityLabel, "Image");

  const auto& hostTitled = layout.items[2];
  EXPECT_EQ(hostTitled.text, std::vector<InlineRun>{run("x.example")});
  EXPECT_EQ(hostTitled.symbol, "arrow.up.right.square");
  const auto& plain = layout.items[3];
  EXPECT_FALSE(plain.address);
  EXPECT_EQ(plain.text, std::vector<InlineRun>{run("Plain")});
  EXPECT_EQ(layout.items[4].text, std::vector<InlineRun>{run("Go")});
  EXPECT_EQ(layout.items[4].address->absolute, "https://x.example/go");

  const auto& quote = layout.items[7];
  EXPECT_TRUE(quote.italic && quote.secondary);
  EXPECT_EQ(quote.leadingInset, 12);
  EXPECT_EQ(quote.barWidth, 2);
  EXPECT_EQ(layout.items[8].marker, "\u2022");
  EXPECT_TRUE(layout.items[8].text.empty());
}

}  // namespace
}  // namespace nimbrel::announcement_content_view_test
