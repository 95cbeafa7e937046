/*
 * Fills maps through TranscriptMap::Builder and checks what they give back. Files are added under
 * an id as pieces of text, finish turns them into a map, and the tests then read it by id or by
 * index. One test covers order and lookup on a few ids, the other growth, copying and equality on
 * thousands.
 */
#include "NimbrelCore/Transcripts/TranscriptMap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nimbrel::transcript_map_test {
namespace {

// The map's text as plain strings, for comparing.
std::vector<std::string> pathsOf(const TranscriptMap& map, std::string_view id) {
  std::vector<std::string> paths;
  for (const auto file : map.filesOf(id)) paths.emplace_back(file);
  return paths;
}

TEST(TranscriptMap, KeepsEachIdsFilesInOrderWithTheLeadingOnesFirst) {
  TranscriptMap::Builder builder;
  // The pieces are joined into one path, here "/p/a/subagents/one.jsonl".
  builder.add("a", {"/p/a/subagents/", "one.jsonl"});
  builder.add("b", {"/p/b.jsonl"}, true);
  builder.add("a", {"/p/a.jsonl"}, true);
  builder.add("a", {"/p/a/subagents/two.jsonl"});
  // A leading file goes before the leading ones added earlier, so "/q/a.jsonl" comes ahead of
  // "/p/a.jsonl"; the others follow in the order they were added.
  builder.add("a", {"/q/a.jsonl"}, true);
  builder.add("elsewhere", {"/p/c.jsonl"});  // an id that is no part of its path
  builder.add("", {"/p/.jsonl"}, true);
  const TranscriptMap map = builder.finish();

  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(pathsOf(map, "a"),
            (std::vector<std::string>{"/q/a.jsonl", "/p/a.jsonl", "/p/a/subagents/one.jsonl",
                                      "/p/a/subagents/two.jsonl"}));
  EXPECT_EQ(pathsOf(map, "b"), std::vector<std::string>{"/p/b.jsonl"});
  EXPECT_EQ(pathsOf(map, "elsewhere"), std::vector<std::string>{"/p/c.jsonl"});
  EXPECT_EQ(pathsOf(map, ""), std::vector<std::string>{"/p/.jsonl"});
  EXPECT_FALSE(map.contains("c"));
  // An id must match whole: "a/" occurs inside a stored path but is no id.
  EXPECT_EQ(map.indexOf("a/"), TranscriptMap::npos);
  EXPECT_TRUE(map.filesOf("missing").empty());
  // An iterator reads the map, not the list it came from.
  auto second = map.filesOf("a").begin();
  ++second;
  EXPECT_EQ(*second, "/p/a.jsonl");
  std::set<std::string> ids;
  for (std::size_t index = 0; index < map.size(); ++index) {
    const auto entry = map.entry(index);
    // Looking up the id of an entry must lead back to the same index.
    EXPECT_EQ(map.indexOf(entry.id), index);
    ids.emplace(entry.id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"", "a", "b", "elsewhere"}));
}

TEST(TranscriptMap, ManyIdsCopiesAndEquality) {
  // Enough ids for the table to grow several times, in two orders.
  TranscriptMap::Builder forward, backward;
  const int count = 5000;
  for (int i = 0; i < count; ++i) {
    // The second builder gets the ids in reverse, "4999" first, so equality must not depend on the
    // order of adding.
    const std::string id = std::to_string(i), other = std::to_string(count - 1 - i);
    forward.add(id, {"/root/", id, ".jsonl"}, true);
    backward.add(other, {"/root/", other, ".jsonl"}, true);
  }
  const TranscriptMap one = forward.finish();
  const TranscriptMap two = backward.finish();
  EXPECT_EQ(one, two);

  auto copy = std::make_unique<TranscriptMap>(one);
  const TranscriptMap kept = *copy;
  // The map that kept was copied from is destroyed here, so the reads below fail if kept relied on
  // that object being alive.
  copy.reset();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; i += 7) {
    const std::string id = std::to_string(i);
    EXPECT_EQ(pathsOf(kept, id), std::vector<std::string>{"/root/" + id + ".jsonl"});
  }

  TranscriptMap::Builder changed;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    // Only id 2500 differs, and only in letter case, so counts and lengths all agree and the text
    // itself must be compared.
    changed.add(id, {"/root/", id, i == count / 2 ? ".JSONL" : ".jsonl"}, true);
  }
  EXPECT_FALSE(changed.finish() == one);
  EXPECT_FALSE(TranscriptMap() == one);
}

}  // namespace
}  // namespace nimbrel::transcript_map_test
