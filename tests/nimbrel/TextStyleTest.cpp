#include "nimbrel/TextStyle.hpp"

#include <gtest/gtest.h>

namespace nimbrel::cli::text_style_test {
namespace {

TEST(TextStyle, VisibleWidthCountsTerminalColumnsAndSkipsEscapeSequences) {
  const struct {
    std::string text;
    long width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u273b nimbrel", 9},
      {"\x1b[38;2;217;119;87m\u273b\x1b[0m", 1},
      {"\x1b[1mbold\x1b[0m and \x1b[2mdim\x1b[0m", 12},
      // Columns per character, as a terminal draws it.
      {"\u6f22\u5b57", 4},  // wide
      {"\uff21\uff22", 4},  // fullwidth
      {"e\u0301", 1},       // a combining mark
      {"\u2764", 1},        // text presentation
      {"\u2764\ufe0f", 2},  // emoji presentation
      {"\U0001F600", 2},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // one joined sequence
      {"\U0001F1E9\U0001F1EA", 2},                        // a flag
      {"a\u200Db", 2},                                    // a joiner alone takes nothing
      {"\x1b[1m\u6f22\x1b[0mx", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(A::visibleWidth(c.text), c.width) << c.text;
}

TEST(TextStyle, TruncCutsToTheLimitWithAnEllipsis) {
  const struct {
    std::string text;
    long limit;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abc\u2026"},
      {"abcdef", 1, "a\u2026"},
      {"abcdef", 0, "a\u2026"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 7, "abcdef"},
      {"", 0, ""},
      // Characters are what a reader sees as one.
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467xy", 4,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467xy"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467xy", 3,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467\u2026"},
      // The limit is in columns, and a wide character is never split.
      {"\u6f22\u5b57\u6f22\u5b57", 5, "\u6f22\u5b57\u2026"},
      {"\u6f22\u5b57\u6f22\u5b57", 4, "\u6f22\u2026"},
      {"a\u6f22\u5b57", 3, "a\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(A::trunc(c.text, c.limit), c.expected) << c.text;
}

TEST(TextStyle, FitCutsAStyledLineToTheColumnsKeepingItsSequences) {
  const std::string dim = "\x1b[2m";
  const std::string reset = "\x1b[0m";
  const struct {
    std::string line;
    long columns;
    std::string expected;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abc\u2026"},
      {"abcdef", 1, "\u2026"},
      // Sequences take no column; the ones before the cut stay, and a reset ends the line.
      {"ab" + dim + "cd" + reset, 4, "ab" + dim + "cd" + reset},
      {"ab" + dim + "cdef" + reset + "gh", 5, "ab" + dim + "cd\u2026" + reset},
      {dim + "ab" + reset + dim + "cd" + reset, 3, dim + "ab" + reset + dim + "\u2026" + reset},
      // User-perceived characters, never split, wide ones counted as two columns.
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
      {"a" + dim + "\u6f22\u5b57" + reset, 3, "a" + dim + "\u2026" + reset},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467xyz", 4,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467x\u2026"},
  };
  for (const auto& c : cases) {
    const std::string fitted = A::fit(c.line, c.columns);
    EXPECT_EQ(fitted, c.expected) << c.line;
    EXPECT_LE(A::visibleWidth(fitted), c.columns) << c.line;
  }
}

TEST(TextStyle, PaddedFillsVisibleColumnsOnly) {
  A::setColor(true);
  EXPECT_EQ(A::padded(A::bold("ab"), 5), "\x1b[1mab\x1b[0m   ");
  EXPECT_EQ(A::padded("\u2014", 5), "\u2014    ");
  // Text that fills its column, or is wider, still ends in one space before the next column.
  EXPECT_EQ(A::padded("abcde", 5), "abcde ");
  EXPECT_EQ(A::padded("abcdef", 3), "abcdef ");
  EXPECT_EQ(A::padded(A::bold("abcdef"), 3), "\x1b[1mabcdef\x1b[0m ");
  A::setColor(false);
  EXPECT_EQ(A::padded(A::bold("ab"), 5), "ab   ");
}

TEST(TextStyle, StylesAreSequencesOnlyWithColour) {
  A::setColor(true);
  EXPECT_EQ(A::green("x"), "\x1b[38;2;120;190;120mx\x1b[0m");
  EXPECT_EQ(A::clay("x"), "\x1b[38;2;217;119;87mx\x1b[0m");
  EXPECT_EQ(A::yellow("x"), "\x1b[38;2;220;180;90mx\x1b[0m");
  EXPECT_EQ(A::red("x"), "\x1b[38;2;230;100;100mx\x1b[0m");
  EXPECT_EQ(A::dim(""), "\x1b[2m\x1b[0m");
  EXPECT_EQ(A::bold("x"), "\x1b[1mx\x1b[0m");
  A::setColor(false);
  for (const auto& styled :
       {A::green("x"), A::clay("x"), A::yellow("x"), A::red("x"), A::dim("x"), A::bold("x")}) {
    EXPECT_EQ(styled, "x");
  }
}

TEST(TextStyle, SafeTextCannotStartEscapeSequencesOrBreakTheLine) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain title", "plain title"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"bell\x07 and \x1b]0;title\x07", "bell and ]0;title"},
      {"two\nlines\tand tab\r", "two lines and tab"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 31m"},
      {"bad \xff utf8", "bad \ufffd utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(A::safe(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nimbrel::cli::text_style_test
