/*
 * Checks the helpers that work on a transcript's raw bytes without parsing JSON: splitting into
 * lines, searching for a pattern, and picking out a timestamp or tool use id. The extractors look
 * for a fixed byte pattern and then for the closing quote within a limited distance, so they
 * depend on the exact spacing of the text. Text that does not fit gives an empty optional.
 */
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace nimbrel::transcript_bytes_test {
namespace {

TEST(TranscriptBytes, ForEachLineSkipsEmptyLinesAndKeepsOffsets) {
  std::vector<std::pair<std::string, std::size_t>> seen;
  auto collect = [&](std::string_view line, std::size_t offset) {
    seen.emplace_back(std::string(line), offset);
  };
  // The offset is that of the line's first byte in the whole buffer: the empty line at 2 is passed
  // over but still moves "b" to 3. A last line without a line feed is handed out too.
  TranscriptBytes::forEachLine(std::string_view("a\n\nb", 4), collect);
  EXPECT_EQ(seen, (decltype(seen){{"a", 0}, {"b", 3}}));

  seen.clear();
  TranscriptBytes::forEachLine("\nfirst\nsecond\n", collect);
  EXPECT_EQ(seen, (decltype(seen){{"first", 1}, {"second", 7}}));
  seen.clear();
  TranscriptBytes::forEachLine("", collect);
  EXPECT_TRUE(seen.empty());
}

TEST(TranscriptBytes, NewlinesAndSearch) {
  EXPECT_EQ(TranscriptBytes::newlines("a\nbc\n\n"), (std::vector<std::size_t>{1, 4, 5}));
  EXPECT_TRUE(TranscriptBytes::newlines("").empty());

  EXPECT_EQ(TranscriptBytes::fastRange(R"(x"type":"user")", R"("type":"user")"), 1u);
  EXPECT_FALSE(TranscriptBytes::fastRange("", "a"));
  EXPECT_FALSE(TranscriptBytes::fastRange("ab", "abc"));
  EXPECT_FALSE(TranscriptBytes::fastRange("ab", "")) << "an empty pattern is found nowhere";
  EXPECT_FALSE(TranscriptBytes::fastRange("", ""));
  // The explicit length keeps the bytes after the NUL in the string; the search must not stop
  // there.
  const std::string withNul("a\0b\"type\"", 10);
  EXPECT_EQ(TranscriptBytes::fastRange(withNul, R"("type")"), 3u);
}

TEST(TranscriptBytes, SearchAgreesWithAPlainFind) {
  // The fixed seed makes each run try the same buffers, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string alphabet = "\"type:asirn ,{}";
  const std::string patterns[] = {R"("type":"assistant")",
                                  R"("type":"user")",
                                  R"("type":")",
                                  "ty",
                                  "\"",
                                  R"("is_error":true)",
                                  "zzzz"};
  for (int round = 0; round < 3000; ++round) {
    std::string buffer(static_cast<std::size_t>(random() % 90), ' ');
    for (auto& c : buffer) c = alphabet[random() % alphabet.size()];
    const auto& pattern = patterns[random() % std::size(patterns)];
    // Plant the pattern now and then, near the end too.
    if (random() % 2 && pattern.size() <= buffer.size()) {
      // The + 1 lets the pattern end on the buffer's last byte, where a search that reads in
      // blocks could miss it. "zzzz" has no letter in the alphabet, so it is found only where it
      // was planted.
      buffer.replace(random() % (buffer.size() - pattern.size() + 1), pattern.size(), pattern);
    }
    const auto expected = std::string_view(buffer).find(pattern);
    const auto found = TranscriptBytes::fastRange(buffer, pattern);
    if (expected == std::string_view::npos || buffer.empty()) {
      EXPECT_FALSE(found) << buffer << " / " << pattern;
    } else {
      EXPECT_EQ(found, expected) << buffer << " / " << pattern;
    }
  }
}

TEST(TranscriptBytes, ParseISO) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T12:00:00.250Z", 1740830400.25},
      {"2025-03-01T12:00:00.5+02:00", 1740830400.5},  // the zone is not read
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2025-03-01T12:00:00", std::nullopt},  // 19 characters
      {"2025/03/01T12:00:00Z", std::nullopt},
      {"2025-03-01 12:00:00Z", std::nullopt},
      {"2025-0x-01T12:00:00Z", std::nullopt},
      {"2025-13-01T12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto date = TranscriptBytes::parseISO(c.text);
    // This asks whether a date is expected, not whether it is nonzero: the 1970 case expects 0
    // seconds and still takes this branch.
    if (c.seconds) {
      ASSERT_TRUE(date) << c.text;
      EXPECT_DOUBLE_EQ(date->seconds, *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(date) << c.text;
    }
  }
}

TEST(TranscriptBytes, RawTimestampAndToolUseId) {
  EXPECT_EQ(TranscriptBytes::timestamp(R"({"a":1,"timestamp":"2025-03-01T12:00:00.000Z","b":2})"),
            Date{1740830400});
  // The space after the colon breaks the byte pattern, although the JSON means the same.
  EXPECT_FALSE(TranscriptBytes::timestamp(R"({"timestamp": "2025-03-01T12:00:00.000Z"})"));
  EXPECT_FALSE(TranscriptBytes::timestamp(
      R"({"timestamp":"2025-03-01T12:00:00.0000000000000000000000000Z"})"))
      << "no quote within 40 bytes";

  EXPECT_EQ(TranscriptBytes::toolUseId(R"({"tool_use_id":"toolu_01ABC","x":1})"), "toolu_01ABC");
  // 79 characters put the closing quote on the 80th byte, the last one looked at; one more
  // character moves it out of reach.
  EXPECT_EQ(TranscriptBytes::toolUseId(R"("tool_use_id":")" + std::string(79, 'i') + "\""),
            std::string(79, 'i'));
  EXPECT_FALSE(TranscriptBytes::toolUseId(R"("tool_use_id":")" + std::string(80, 'i') + "\""))
      << "the quote must lie within the next 80 bytes";
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, instead of failing the id.
  EXPECT_EQ(TranscriptBytes::toolUseId("\"tool_use_id\":\"a\xff\""), "a\xEF\xBF\xBD");
  EXPECT_FALSE(TranscriptBytes::toolUseId(R"({"tool_use_id": "x"})"));
}

}  // namespace
}  // namespace nimbrel::transcript_bytes_test
